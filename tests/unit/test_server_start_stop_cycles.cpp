// The server's Start/Stop button pressed 100 times over: every Stop leaves exactly the threads
// and file descriptors there were before the first Start, the registry survives each Stop, and
// the sites logged in before keep working after the last Start.
#include <gtest/gtest.h>

#include "process_resources.h"
#include "server_test_support.h"

namespace brisel {
namespace {

using namespace brisel::test;

TEST(ServerStartStopCycles, HundredCyclesLeaveNothingBehindAndKeepTheRegistry) {
    DialogBed bed;
    ASSERT_TRUE(bed.dialog->OnInitDialog());
    bed.dialog->setServicePortText("0");
    Site alpha(loopback(2));
    Site beta(loopback(3));
    const std::size_t threads = threadCount();
    const std::size_t files = openFileCount();

    bed.dialog->onStartStop();
    ASSERT_EQ(bed.dialog->startStopCaption(), "Stop");
    bed.login(alpha, bed.dialog->service().boundPort(), "alpha");

    for (int cycle = 0; cycle < 100; ++cycle) {
        bed.dialog->onStartStop();  // Stop
        ASSERT_EQ(bed.dialog->startStopCaption(), "Start") << "cycle " << cycle;
        ASSERT_FALSE(bed.dialog->service().isRunning());
        ASSERT_EQ(threadCountOnceAt(threads), threads) << "cycle " << cycle;
        ASSERT_EQ(openFileCount(), files) << "cycle " << cycle;
        ASSERT_TRUE(bed.dialog->registry().find(SiteName("alpha"))) << "cycle " << cycle;
        bed.dialog->onStartStop();  // Start
        ASSERT_EQ(bed.dialog->startStopCaption(), "Stop") << "cycle " << cycle;
        ASSERT_TRUE(bed.dialog->service().isRunning());
    }

    // After the last Start: a new site logs in and both are listed; alpha, still registered,
    // is served from its registered address.
    const std::uint16_t port = bed.dialog->service().boundPort();
    beta.send(port, build(Opcode::Login, 0, sitePeer("beta")));
    beta.expect('g');
    const std::vector<std::uint8_t> list = beta.expect('h');
    ASSERT_EQ(list.size(), 240u);
    EXPECT_EQ(readClientListEntry(list, 0)->name, SiteName("alpha"));
    EXPECT_EQ(readClientListEntry(list, 1)->name, SiteName("beta"));
    EXPECT_EQ(alpha.expect('h').size(), 240u);

    bed.dialog->onStartStop();  // Stop
    EXPECT_EQ(threadCountOnceAt(threads), threads);
    EXPECT_EQ(openFileCount(), files);
}

}  // namespace
}  // namespace brisel
