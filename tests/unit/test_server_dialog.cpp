// The server dialog: start-up (settings file, network set-up), the port field, the buttons
// and leaving.
#include <gtest/gtest.h>

#include <fstream>

#include "common/platform/settings_file.h"
#include "server_test_support.h"

namespace brisel {
namespace {

using namespace brisel::test;

// Initialising fills the fields and binds the dialog's own socket, hence the port other than 0,
// but leaves the service stopped until Start is pressed.
TEST(ServerDialog, StartsWithDefaultsWithoutASettingsFile) {
    DialogBed bed;
    ASSERT_TRUE(bed.dialog->OnInitDialog());
    EXPECT_EQ(bed.dialog->servicePortText(), "7002");
    EXPECT_EQ(bed.dialog->publicAddressText(), "");
    EXPECT_EQ(bed.dialog->stunServerText(), bed.dialog->stunPresets().front());
    EXPECT_EQ(bed.dialog->stunPresets().size(), 2u);
    EXPECT_EQ(bed.dialog->startStopCaption(), "Start");
    EXPECT_FALSE(bed.dialog->service().isRunning());
    EXPECT_NE(bed.dialog->dialogSocket().localPort(), 0);
}

TEST(ServerDialog, ReadsTheSettingsFile) {
    // The address is taken as it stands, even "x", and without its line ending. The port is an
    // unsigned 32-bit number, so -1 wraps around to 4294967295.
    struct Case {
        std::string contents;
        std::string address;
        std::string portText;
    } cases[] = {
        {"203.0.113.9\r\n7010\r\n", "203.0.113.9", "7010"},
        {"203.0.113.9\r\n", "203.0.113.9", "0"},  // a single line: port 0
        {"x\r\n-1\r\n", "x", "4294967295"},
    };
    for (const Case& c : cases) {
        DialogBed bed;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before OnInitDialog reads it.
        std::ofstream(bed.settingsFile(), std::ios::binary | std::ios::trunc) << c.contents;
        ASSERT_TRUE(bed.dialog->OnInitDialog());
        EXPECT_EQ(bed.dialog->publicAddressText(), c.address) << c.contents;
        EXPECT_EQ(bed.dialog->servicePortText(), c.portText) << c.contents;
    }
}

// The list is built so that each rule decides something. eth2 comes last but has no address, wlan0
// and tun0 have one but are not Ethernet, and eth1 wins over eth0 because it comes later.
TEST(ServerDialog, NetworkSetUpTakesTheLastEthernetAdapterWithAnAddress) {
    DialogBed bed;
    const MacAddress other{0x02, 0, 0, 0, 0, 0x07};
    bed.network.list = {
        adapter("lo", AdapterKind::Loopback, ipv4FromOctets(127, 0, 0, 1), 0, other),
        adapter("eth0", AdapterKind::Ethernet, ipv4FromOctets(10, 0, 0, 5),
                ipv4FromOctets(10, 0, 0, 1), other),
        adapter("eth1", AdapterKind::Ethernet, ipv4FromOctets(192, 168, 7, 20),
                ipv4FromOctets(192, 168, 7, 1), kAdapterMac),
        adapter("wlan0", AdapterKind::Wireless, ipv4FromOctets(172, 16, 0, 9),
                ipv4FromOctets(172, 16, 0, 1), other),
        adapter("tun0", AdapterKind::Tunnel, ipv4FromOctets(10, 8, 0, 2), 0, other),
        adapter("eth2", AdapterKind::Ethernet, 0, 0, other),
    };
    ASSERT_TRUE(bed.dialog->OnInitDialog());
    EXPECT_EQ(bed.dialog->adapterName(), "eth1");
    EXPECT_EQ(bed.dialog->lanAddressNet(), ipv4FromOctets(192, 168, 7, 20));
    EXPECT_EQ(bed.dialog->gatewayText(), "192.168.7.1");
    EXPECT_EQ(bed.dialog->adapterMac(), kAdapterMac);
    EXPECT_EQ(bed.dialog->gatewayMac(), kGatewayMac);
    // The gateway's MAC is asked for once, for the chosen adapter only; the entry pairs the
    // gateway address with the adapter name.
    ASSERT_EQ(bed.network.asked.size(), 1u);
    EXPECT_EQ(bed.network.asked[0].first, ipv4FromOctets(192, 168, 7, 1));
    EXPECT_EQ(bed.network.asked[0].second, "eth1");
}

TEST(ServerDialog, NetworkSetUpWithoutAdapterOrGatewayAnswer) {
    {
        DialogBed bed;
        bed.network.list = {adapter("wlan0", AdapterKind::Wireless, ipv4FromOctets(172, 16, 0, 9),
                                    ipv4FromOctets(172, 16, 0, 1), kAdapterMac)};
        ASSERT_TRUE(bed.dialog->OnInitDialog());  // the dialog runs all the same
        EXPECT_EQ(bed.dialog->lanAddressNet(), 0u);
        EXPECT_EQ(bed.dialog->gatewayText(), "");
        EXPECT_EQ(bed.dialog->adapterMac(), MacAddress{});
        // Without a chosen adapter there is no gateway to ask about, so no request may go out.
        EXPECT_TRUE(bed.network.asked.empty());
    }
    {
        DialogBed bed;
        // The adapter is still found here, but its gateway gives no MAC. The field then stays all
        // zeros, and the user sees no message box.
        bed.network.gatewayMac.reset();
        ASSERT_TRUE(bed.dialog->OnInitDialog());
        EXPECT_EQ(bed.dialog->gatewayMac(), MacAddress{});
        EXPECT_TRUE(bed.view.boxes().empty());
    }
}

TEST(ServerDialog, DialogSocketThatCannotBeBound) {
    // Holds the port for the whole test. It is declared before the bed, so it is also released
    // after it, and the dialog meets a port in use when it tries to bind.
    Site holder(0, 0);
    DialogBed bed([&](ServerDialogOptions& o) { o.dialogPort = holder.port(); });
    EXPECT_FALSE(bed.dialog->OnInitDialog());
    EXPECT_EQ(bed.view.boxes(), std::vector<std::string>{"binding ip failure."});
}

TEST(ServerDialog, PortFieldRefusesWhatIsNoUnsigned32BitNumber) {
    DialogBed bed;
    // Starts the port at 0 instead of the default, so the loop can tell that a refused text left
    // the value alone. It also lets Start pick any free port later.
    writeSettingsFile(bed.settingsFile(), "", 0);
    ASSERT_TRUE(bed.dialog->OnInitDialog());
    // An empty text, 2^32 as the first number too large, and a longer one. Each refusal shows one
    // box, which gives the three boxes counted below.
    for (const char* bad : {"", "4294967296", "99999999999"}) {
        bed.dialog->setServicePortText(bad);
        EXPECT_FALSE(bed.dialog->readControls()) << bad;
        EXPECT_EQ(bed.dialog->servicePort(), 0u) << bad;
    }
    EXPECT_EQ(bed.view.boxes(), std::vector<std::string>(3, "Enter a positive integer."));
    // 2^32 - 1 is the largest number the field accepts.
    bed.dialog->setServicePortText("4294967295");
    EXPECT_TRUE(bed.dialog->readControls());
    EXPECT_EQ(bed.dialog->servicePort(), 4294967295u);

    // Start reads the field: a refused text keeps the port it had (0: any port).
    bed.dialog->setServicePortText("0");
    // This accepted 0 replaces 4294967295 as the port that the refused text below falls back to.
    ASSERT_TRUE(bed.dialog->readControls());
    bed.dialog->setServicePortText("123456789012");
    bed.dialog->onStartStop();
    EXPECT_EQ(bed.dialog->startStopCaption(), "Stop");
    EXPECT_NE(bed.dialog->service().boundPort(), 0);
    EXPECT_EQ(bed.dialog->servicePortText(), "123456789012");  // until the next refresh
    // Refreshing writes the stored port back into the field and so discards the refused text.
    bed.dialog->refreshControls();
    EXPECT_EQ(bed.dialog->servicePortText(), "0");
}

// The clients list keeps its lines sorted without regard to case; a logout or time-out takes
// out the line that equals the name exactly.
TEST(ServerDialog, ClientsListIsSortedAndLosesExactNames) {
    DialogBed bed;
    ASSERT_TRUE(bed.dialog->OnInitDialog());
    // The names arrive out of order. "Alpha" and "alpha" are equal without regard to case, and the
    // expected list has them in the order in which they came.
    for (const char* name : {"beta", "alpha2", "Alpha", "alpha"}) {
        bed.queue.post(WM_CLIENT_LOGIN, 0, 0, sitePeer(name));
    }
    // Posting only queues a message; the list changes when the queue is dispatched.
    bed.queue.dispatchPending();
    EXPECT_EQ(bed.dialog->clientsList(),
              (std::vector<std::string>{"Alpha", "alpha", "alpha2", "beta"}));
    bed.queue.post(WM_CLIENT_LOGOUT, 0, kLogoutByClient, sitePeer("alpha"));
    // "gamma" never logged in, so no line is taken out, but the logout is logged all the same.
    // Removing "alpha" must spare both "Alpha" and "alpha2".
    bed.queue.post(WM_CLIENT_LOGOUT, 0, kLogoutByClient, sitePeer("gamma"));
    bed.queue.dispatchPending();
    EXPECT_EQ(bed.dialog->clientsList(), (std::vector<std::string>{"Alpha", "alpha2", "beta"}));
    EXPECT_EQ(bed.view.lines().back(), "gamma(0.0.0.0:0 ) logout.\r\n");
}

TEST(ServerDialog, ButtonsThroughTheQueue) {
    DialogBed bed;
    const std::uint16_t port = bed.initAndStart();
    Site alpha(loopback(2));
    bed.login(alpha, port, "alpha");
    // Waits until the log has text, so that the clear button below has something to remove.
    ASSERT_TRUE(bed.pumpUntil([&] { return !bed.dialog->logText().empty(); }));

    bed.queue.send(WM_COMMAND, IDC_CLEAR_MESSAGES);
    EXPECT_EQ(bed.dialog->logText(), "");
    // Clearing the messages must leave the clients alone.
    EXPECT_EQ(bed.dialog->clientsList().size(), 1u);

    bed.queue.send(WM_COMMAND, IDC_CLEAR_CLIENTS);  // nothing sent, nothing logged
    EXPECT_TRUE(bed.dialog->clientsList().empty());
    // The button empties the registry as well as the visible list; the two have to stay in step.
    EXPECT_EQ(bed.dialog->registry().count(), 0u);
    EXPECT_EQ(bed.dialog->logText(), "");
    expectNothingBeforeALogin(alpha, port, "barrier");

    // The same command starts and stops the service. It is running here, so this stops it and the
    // caption goes back to "Start".
    bed.queue.send(WM_COMMAND, IDC_START_STOP);
    EXPECT_EQ(bed.dialog->startStopCaption(), "Start");
}

// The service tells the forwarded connect requests of one round in one message with their
// count: the log takes one "Foward p2p_connect." line for each (its repeats folded).
TEST(ServerDialog, ForwardedRequestsAreLoggedOneLineEach) {
    DialogBed bed;
    bed.initAndStart();
    bed.queue.send(WM_CONNECT_FORWARDED, 3);
    bed.queue.send(WM_CONNECT_FORWARDED);  // no count: one
    // The two messages stand for 3 + 1 = 4 equal lines. The first is written and the other three
    // are held back as pending repeats.
    EXPECT_EQ(bed.logCount("Foward p2p_connect.\r\n"), 1u);
    EXPECT_EQ(bed.dialog->messageLog().pendingRepeats(), 3u);
}

// Leaving has to stop a running service as well as end the dialog and its view.
TEST(ServerDialog, ExitStopsTheServiceAndEndsTheDialog) {
    DialogBed bed;
    bed.initAndStart();
    bed.queue.send(WM_COMMAND, IDCANCEL);
    EXPECT_TRUE(bed.dialog->ended());
    EXPECT_TRUE(bed.view.ended());
    EXPECT_FALSE(bed.dialog->service().isRunning());
    EXPECT_EQ(bed.dialog->startStopCaption(), "Stop");  // the caption is not changed any more
    // A message that arrives afterwards finds no window.
    bed.queue.send(WM_CONNECT_FORWARDED);
    EXPECT_EQ(bed.dialog->logText(), "");
}

TEST(ServerDialog, WindowCloseStopsTheDiscoveryListenerAndLeaves) {
    const std::uint16_t discoveryPort = freePortRange(1);
    // Discovery is switched on here and bound to loopback on a port picked for this test, so the
    // listener really runs and its shutdown can be observed.
    DialogBed bed([&](ServerDialogOptions& o) {
        o.startDiscovery = true;
        o.discoveryInterfaceNet = loopback(1);
        o.discoveryPort = discoveryPort;
        o.clock = &systemClock();  // the listener's stop wait runs on real time
    });
    ASSERT_TRUE(bed.dialog->OnInitDialog());
    ASSERT_TRUE(bed.dialog->discoveryRunning());
    // The close message is handled inside send, so the time around the call covers the whole wait
    // for the listener. The limit of 2 seconds is there to catch a stop that blocks, not to
    // measure speed.
    const auto before = std::chrono::steady_clock::now();
    bed.queue.send(WM_CLOSE);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);  // did not hang
    EXPECT_FALSE(bed.dialog->discoveryRunning());
    EXPECT_TRUE(bed.dialog->ended());
}

}  // namespace
}  // namespace brisel
