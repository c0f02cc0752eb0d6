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


CRouteInfo relayRoute(const Site& alpha, const Site& beta, std::uint8_t firstRx) {
    CRouteInfo r;
    r.role = kRouteRoleRelayRequest;
    r.setClockMode(ClockMode::Interpolation);
    r.txAddress = alpha.address();
    r.txPort = alpha.port();
    r.txChannelCount = 2;
    r.txChannels = {1, 2};
    r.rxAddress = beta.address();
    r.rxPort = beta.port();
    r.rxChannelCount = 2;
    r.rxChannels = {firstRx, static_cast<std::uint8_t>(firstRx + 1)};
    r.txName = SiteName("alpha");
    r.rxName = SiteName("beta");
    return r;
}

// Before the restart: the relay device chosen, slot 0 relaying to the port betaMedia opened
// and slot 1 reserved, waiting for its opening. The server's folder is kept in `kept`.
void relayBeforeARestart(FakeDevice& device, Site& alpha, Site& beta, Site& betaMedia,
                         KeptFolder& kept, std::uint16_t& relayBase) {
    DialogBed before;
    relayBase = before.relayBase;
    const std::uint16_t port = before.initAndStart();
    before.announce(device.address(), "Relay", kRelayMac);
    before.dialog->onDeviceDoubleClick(0);
    ASSERT_TRUE(device.collect(17));
    before.login(alpha, port, "alpha");
    before.login(beta, port, "beta");
    alpha.expect('h');
    for (std::uint8_t firstRx : {1, 3}) {
        alpha.send(port, build(Opcode::RelayRequest, 0, sitePeer("alpha"),
                               relayRoute(alpha, beta, firstRx)));
        ASSERT_EQ(readRouteInfo(alpha.expect('u'))->rxPort, relayBase + (firstRx == 1 ? 0 : 1));
        beta.expect('v');
        if (firstRx == 1) {
            betaMedia.sendTo(loopback(1), relayBase, build(Opcode::RelayOpening, 0,
                                                            sitePeer("beta")));
            ASSERT_TRUE(before.pumpUntil([&] { return before.dialog->routeRows().size() == 1; }));
        }
    }
    ASSERT_TRUE(device.collect(17 + 2 + 1 + 2));
    const RelayChoiceFileResult stored =
        readRelayChoiceFile(before.dir() / kRelayChoiceFileName);
    ASSERT_EQ(stored.relaySlots.size(), 2u);
    EXPECT_EQ(stored.relaySlots[0].openedPort, betaMedia.port());
    EXPECT_EQ(stored.relaySlots[1].openedPort, 0);
    kept.path = before.dir().string() + "-kept";
    std::filesystem::copy(before.dir(), kept.path);
}

// The program restarted with the state file of relayBeforeARestart: when the stored device
// announces itself, both slots are programmed again (the transmit side of slot 0 towards the
// port opened before), their answers go again once the sites are back, and a release frees a
// restored slot as any other. A device at the same address with another ID or MAC restores
// nothing.
TEST(ServerRestart, RelayedRoutesRelayAgainAfterTheProgramsRestart) {
    FakeDevice device;
    // The sites keep their ports across the server's restart.
    Site alpha(loopback(2)), beta(loopback(3)), betaMedia(loopback(3));
    KeptFolder kept;
    std::uint16_t relayBase = 0;
    relayBeforeARestart(device, alpha, beta, betaMedia, kept, relayBase);
    ASSERT_FALSE(HasFatalFailure());
    const std::string storedBytes = fileBytes(kept.path / kRelayChoiceFileName);

    const struct {
        const char* what;
        const char* name;
        MacAddress mac;
        bool restored;
    } cases[] = {
        {"another device ID", "Other", kRelayMac, false},
        {"another MAC", "Relay", kGatewayMac, false},
        {"the stored device", "Relay", kRelayMac, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        device.frames.clear();
        DialogBed after([&](ServerDialogOptions& o) {
            o.settingsPath = kept.path / kSettingsFileName;
            o.relayPortBase = relayBase;
        });
        const std::uint16_t port = after.initAndStart();
        after.login(alpha, port, "alpha");
        after.login(beta, port, "beta");
        alpha.expect('h');
        after.announce(device.address(), c.name, c.mac);
        ASSERT_TRUE(after.pumpUntil([&] { return after.dialog->deviceRows().size() == 1; }));
        if (!c.restored) {
            EXPECT_TRUE(device.quiet());
            EXPECT_EQ(after.dialog->relaySlots().slotMask(), 0u);
            EXPECT_EQ(fileBytes(kept.path / kRelayChoiceFileName), storedBytes);
            continue;
        }
        // Set-up frame, sixteen clears, slot 0's receive side and transmit side, slot 1's
        // receive side.
        ASSERT_TRUE(device.collect(17 + 2 + 1 + 2));
        EXPECT_EQ(FakeDevice::block(device.frames[17]).first, 0x0800);
        const auto [reg, tx] = FakeDevice::block(device.frames[19]);
        EXPECT_EQ(reg, 0x0400);
        ASSERT_EQ(tx.size(), 64u);
        EXPECT_EQ(getIpv4(tx, 46), beta.address());
        EXPECT_EQ(tx[50] * 256 + tx[51], relayBase);
        EXPECT_EQ(tx[52] * 256 + tx[53], betaMedia.port());
        EXPECT_EQ(after.dialog->relaySlots().slotMask(), 0b11u);
        EXPECT_EQ(after.dialog->relaySlots().channelMask(), 0b1111u);
        // Each slot's listener starts right after its device writes: the last one may start
        // just after the last frame came.
        EXPECT_TRUE(after.pumpUntil(
            [&] { return after.dialog->relaySlots().waitingListeners() == 2u; }))
            << after.dialog->relaySlots().waitingListeners() << " listeners waiting";
        EXPECT_EQ(fileBytes(kept.path / kRelayChoiceFileName), storedBytes);

        // The next watcher pass sends both slots' answers again (beta is registered), beside
        // the logins' list sent once more.
        after.clock.advance(kTimeoutWatcherPeriodMs);
        const auto answer = [](Site& site, char opcode) {
            for (int k = 0; k < 3; ++k) {
                const std::optional<Datagram> d = site.receive(3s);
                if (!d) break;
                if (d->bytes.size() == 228 && d->bytes[2] == opcode) return d->bytes;
            }
            ADD_FAILURE() << "no '" << opcode << "'";
            return std::vector<std::uint8_t>(228);
        };
        for (std::uint16_t slotPort : {relayBase, static_cast<std::uint16_t>(relayBase + 1)}) {
            EXPECT_EQ(readRouteInfo(answer(alpha, 'u'))->rxPort, slotPort);
            EXPECT_EQ(readRouteInfo(answer(beta, 'v'))->txPort, slotPort);
        }

        alpha.send(port, build(Opcode::RelayRelease, 0, sitePeer("alpha"), relayBase));
        EXPECT_EQ(readRouteInfo(answer(alpha, 't'))->rxName, SiteName("beta"));
        EXPECT_EQ(readRouteInfo(answer(beta, 's'))->txName, SiteName("alpha"));
        ASSERT_TRUE(after.pumpUntil([&] { return after.dialog->relaySlots().slotMask() == 0b10u; }));
        EXPECT_EQ(readRelayChoiceFile(kept.path / kRelayChoiceFileName).relaySlots.size(), 1u);
    }
}

}  // namespace
}  // namespace brisel
