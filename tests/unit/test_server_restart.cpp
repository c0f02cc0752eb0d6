// A restart of the rendezvous service (Stop, then Start on the same port): the registry stays,
// and the sites logged in before it keep working without logging in again: their keep-alives
// are taken, their connect requests forwarded, the lists still reach them, and a site that
// stays silent still times out. A restart of the whole program: the relay device chosen
// before it is chosen and programmed again when it announces itself, and relays again.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "server/console/headless_console.h"
#include "server/relay_choice_file.h"
#include "server_test_support.h"

namespace brisel {
namespace {

using namespace brisel::test;

std::string at(const Site& s) {
    return formatIpv4(s.address()) + ":" + std::to_string(s.port());
}

TEST(ServerRestart, SitesLoggedInBeforeAStopAndStartKeepWorking) {
    DialogBed bed;
    ASSERT_TRUE(bed.dialog->OnInitDialog());
    const std::uint16_t port = freePortRange(1);
    bed.dialog->setServicePortText(std::to_string(port));
    bed.dialog->onStartStop();
    ASSERT_TRUE(bed.dialog->service().isRunning());
    Site alpha(loopback(2)), beta(loopback(3)), gamma(loopback(4));
    bed.login(alpha, port, "alpha");  // all three at tick 1000
    bed.login(beta, port, "beta");
    bed.login(gamma, port, "gamma");
    alpha.expect('h');
    alpha.expect('h');
    beta.expect('h');
    ASSERT_TRUE(bed.pumpUntil([&] { return bed.dialog->clientsList().size() == 3; }));

    bed.dialog->onStartStop();  // Stop
    ASSERT_FALSE(bed.dialog->service().isRunning());
    alpha.send(port, build(Opcode::KeepAlive, 0, sitePeer("alpha")));  // lost: nobody listens
    bed.clock.advance(20000);                                          // stopped for 20 s
    bed.dialog->onStartStop();                                         // Start, the same port
    ASSERT_TRUE(bed.dialog->service().isRunning());
    ASSERT_EQ(bed.dialog->service().boundPort(), port);
    ASSERT_TRUE(bed.clock.waitForWaiters(1));  // the new timeout watcher waits for its period
    EXPECT_EQ(bed.dialog->registry().count(), 3u);

    // Keep-alives of alpha and beta at tick 21000, each with a new direct-link port so that
    // the log shows it was taken.
    for (auto [site, name, peerPort] :
         {std::tuple{&alpha, "alpha", 41001}, std::tuple{&beta, "beta", 41002}}) {
        PeerInfo k = sitePeer(name);
        k.peerAddress = site->address();
        k.peerPort = static_cast<std::uint16_t>(peerPort);
        site->send(port, build(Opcode::KeepAlive, 0, k));
        ASSERT_TRUE(bed.pumpUntilLogged(std::string(name) +
                                        "  p2p_port : " + std::to_string(peerPort) + ".\r\n"));
    }

    // One watcher pass at 31000: gamma is 30 s old and goes, alpha and beta are 10 s old.
    bed.clock.advance(10000);
    ASSERT_TRUE(bed.pumpUntilLogged("gamma(" + at(gamma) + ") timeout.\r\n"));
    EXPECT_EQ(bed.dialog->clientsList(), (std::vector<std::string>{"alpha", "beta"}));
    for (Site* s : {&alpha, &beta}) {
        const std::vector<std::uint8_t> h = s->expect('h');  // the shortened list
        ASSERT_EQ(h.size(), 240u);
        EXPECT_EQ(readClientListEntry(h, 0)->name.str(), "alpha");
        EXPECT_EQ(readClientListEntry(h, 1)->name.str(), "beta");
    }
    EXPECT_TRUE(gamma.quiet());

    // alpha's connect request reaches beta.
    alpha.send(port, build(Opcode::ConnectRequest, 0, sitePeer("alpha"), SiteName("beta")));
    const std::vector<std::uint8_t> p = beta.expect('p');
    ASSERT_EQ(p.size(), 120u);
    EXPECT_EQ(readPeerInfo(p)->name.str(), "alpha");
    ASSERT_TRUE(bed.pumpUntilLogged("Foward p2p_connect.\r\n"));

    // A login after the restart is listed to the sites from before it.
    Site delta(loopback(5));
    bed.login(delta, port, "delta");
    for (Site* s : {&alpha, &beta}) EXPECT_EQ(s->expect('h').size(), 360u);
}

std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A folder that goes with the test, whatever way the test ends.
struct KeptFolder {
    std::filesystem::path path;
    ~KeptFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

TEST(ServerRestart, TheRelayDeviceChosenBeforeTheProgramsRestartRelaysAgainAfterIt) {
    FakeDevice device;
    KeptFolder kept;
    {
        DialogBed before;
        std::ofstream(before.settingsFile(), std::ios::binary) << "203.0.113.7\r\n7002\r\n";
        ASSERT_TRUE(before.dialog->OnInitDialog());
        before.announce(device.address(), "Relay", kRelayMac);
        before.dialog->onDeviceDoubleClick(0);
        ASSERT_TRUE(device.collect(17));
        // The bed's folder goes with it: keep its two files for the program started again.
        kept.path = before.dir().string() + "-kept";
        std::filesystem::copy(before.dir(), kept.path);
    }
    const std::filesystem::path settings = kept.path / kSettingsFileName;
    EXPECT_EQ(fileBytes(settings), "203.0.113.7\r\n7002\r\n");  // server.txt as it was
    device.frames.clear();

    std::ostringstream out;
    std::unique_ptr<server_console::HeadlessConsole> console;
    DialogBed after([&](ServerDialogOptions& o) { o.settingsPath = settings; },
                    [&](MessageQueue& q) {
                        console = std::make_unique<server_console::HeadlessConsole>(out, q);
                        return console.get();
                    });
    console->attach(*after.dialog);
    const std::uint16_t port = after.initAndStart();
    EXPECT_EQ(after.dialog->relayDeviceAddressNet(), 0u);  // not before it announces itself
    after.announce(device.address(), "Relay", kRelayMac);
    ASSERT_TRUE(device.collect(17));  // the set-up frame and the sixteen clears
    EXPECT_EQ(device.registers[0x0006], 0x0020);
    EXPECT_EQ(after.dialog->deviceRows()[0].columns[5], "O");
    EXPECT_EQ(out.str(), "public address: 203.0.113.7\nrelay device: " +
                             formatIpv4(device.address()) + " Relay\n");
    device.frames.clear();

    // A relay request is served by it: its receive side is programmed and both sites answered
    // with a relay port.
    Site alpha(loopback(2)), beta(loopback(3));
    after.login(alpha, port, "alpha");
    after.login(beta, port, "beta");
    alpha.expect('h');
    CRouteInfo r;
    r.role = kRouteRoleRelayRequest;
    r.setClockMode(ClockMode::Interpolation);
    r.txAddress = alpha.address();
    r.txPort = alpha.port();
    r.txChannelCount = 1;
    r.txChannels[0] = 1;
    r.rxAddress = beta.address();
    r.rxPort = beta.port();
    r.rxChannelCount = 1;
    r.rxChannels[0] = 1;
    r.txName = SiteName("alpha");
    r.rxName = SiteName("beta");
    alpha.send(port, build(Opcode::RelayRequest, 0, sitePeer("alpha"), r));
    const std::vector<std::uint8_t> u = alpha.expect('u');
    ASSERT_EQ(u.size(), 228u);
    EXPECT_EQ(readRouteInfo(u)->rxPort, after.relayBase);
    beta.expect('v');
    EXPECT_TRUE(device.collect(2));  // receive descriptor and binding of slot 0
}

}  // namespace
}  // namespace brisel
