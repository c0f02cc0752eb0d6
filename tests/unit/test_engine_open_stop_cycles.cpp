// The link engine opened, logged in and stopped 100 times over: every stop leaves exactly the
// threads and file descriptors there were before the first open, and the engine still logs in
// and takes the server's answer after the last open.
#include <gtest/gtest.h>

#include "link_engine_harness.h"
#include "process_resources.h"

namespace brisel {
namespace {

using namespace brisel::test;

TEST(EngineOpenStopCycles, HundredCyclesLeaveNothingBehind) {
    TestOwner owner;
    Endpoint server(kServerAddress);
    LinkEngine engine;
    const LoginDevice device{"SiteA", kDeviceAddress, 8, 4};
    const std::size_t threads = threadCount();
    const std::size_t files = openFileCount();

    for (int cycle = 0; cycle < 100; ++cycle) {
        ASSERT_TRUE(engine.open(owner.site(), kEngineAddress, 0)) << "cycle " << cycle;
        engine.login(device, UdpEndpoint{server.address(), server.port()});  // the login thread waits
        if (cycle % 2 == 1) {
            // Every other cycle the login is answered: the keep-alive thread runs too.
            PeerInfo own = engine.ownRecord();
            own.publicAddress = kEngineAddress;
            own.publicPort = engine.port();
            server.sendTo(engine.port(), build(Opcode::LoginAccepted, 0, own));
            ASSERT_EQ(owner.waitForMessages(WM_LOGIN_ADDRESS, (cycle + 1) / 2).size(),
                      static_cast<std::size_t>((cycle + 1) / 2));
        }
        engine.stop();
        ASSERT_FALSE(engine.isOpen());
        ASSERT_FALSE(engine.loggedIn());
        ASSERT_EQ(threadCountOnceAt(threads), threads) << "cycle " << cycle;
        ASSERT_EQ(openFileCount(), files) << "cycle " << cycle;
    }

    ASSERT_TRUE(engine.open(owner.site(), kEngineAddress, 0));
    engine.login(device, UdpEndpoint{server.address(), server.port()});
    PeerInfo own = engine.ownRecord();
    own.publicAddress = kEngineAddress;
    own.publicPort = engine.port();
    server.sendTo(engine.port(), build(Opcode::LoginAccepted, 0, own));
    EXPECT_EQ(owner.waitForMessages(WM_LOGIN_ADDRESS, 51).size(), 51u);
    EXPECT_TRUE(engine.loggedIn());
    engine.destroy();
    EXPECT_EQ(threadCountOnceAt(threads), threads);
    EXPECT_EQ(openFileCount(), files);
}

}  // namespace
}  // namespace brisel
