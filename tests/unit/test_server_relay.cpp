// Relay slots through the server dialog: requests 'r', openings 'w' and releases 'x' from
// loopback sites, with the relay device's register frames caught by a fake device.
#include <functional>

#include <gtest/gtest.h>

#include <algorithm>

#include "process_resources.h"
#include "server_test_support.h"
#include "server/relay_slots_view.h"

namespace brisel {
namespace {

using namespace brisel::test;

std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& v, std::size_t from,
                                std::size_t n) {
    return {v.begin() + static_cast<std::ptrdiff_t>(from),
            v.begin() + static_cast<std::ptrdiff_t>(from + n)};
}

std::vector<std::uint8_t> be16(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

std::vector<std::uint8_t> addressBytes(std::uint32_t net) {
    std::vector<std::uint8_t> b(4);
    putIpv4(b, 0, net);
    return b;
}

std::string at(const Site& s) {
    return formatIpv4(s.address()) + " : " + std::to_string(s.port());
}

// A server with a chosen relay device and two sites logged in: alpha transmits, beta
// receives.
// The next datagram that is not a client list, which must have `opcode`: the list of the
// logins goes again at the watcher's first turns, between the relay's repeats.
std::vector<std::uint8_t> expectPastLists(Site& site, char opcode) {
    for (int i = 0; i <= kListRepeats + 1; ++i) {
        const std::optional<Datagram> d = site.receive(3s);
        if (!d) break;
        if (d->bytes.size() > 2 && d->bytes[2] == 'h') continue;
        EXPECT_EQ(d->bytes.size() > 2 ? static_cast<char>(d->bytes[2]) : '\0', opcode);
        return d->bytes;
    }
    ADD_FAILURE() << "no '" << opcode << "' arrived";
    return {};
}

// Nothing but client lists arrives within a short wait.
bool onlyListsArrive(Site& site) {
    for (int i = 0; i <= kListRepeats + 1; ++i) {
        const std::optional<Datagram> d = site.receive(150ms);
        if (!d) return true;
        if (d->bytes.size() < 3 || d->bytes[2] != 'h') return false;
    }
    return false;
}

class RelayBed : public DialogBed {
public:
    // betaFeatures: the feature word of beta's login.
    explicit RelayBed(bool chooseDevice = true, std::uint16_t betaFeatures = 0,
                      const std::function<void(ServerDialogOptions&)>& tweak = {})
        : DialogBed(tweak) {
        port = initAndStart();
        if (chooseDevice) {
            // A relay device with a channel for each of the 32 relay channels.
            announce(device.address(), "Relay", kRelayMac, kAnnouncementSize, kRelayChannelCount);
            dialog->onDeviceDoubleClick(0);
            EXPECT_TRUE(device.collect(17));  // set-up frame and sixteen clears
            device.frames.clear();
        }
        login(alpha, port, "alpha");
        PeerInfo betaRecord = sitePeer("beta");
        betaRecord.features = betaFeatures;
        beta.send(port, build(Opcode::Login, 0, betaRecord));
        beta.expect('g');
        beta.expect('h');
        alpha.expect('h');
    }

    // One turn of the service's timeout watcher.
    bool watcherTurn() {
        const std::uint64_t waits = clock.waitsStarted();
        clock.advance(kTimeoutWatcherPeriodMs);
        return clock.waitForWaitsStarted(waits + 1);
    }

    // A route of `channels` channels to beta's channels from firstRx on: a request for the
    // same route while its slot waits for its opening is a repeat, so tests that take several
    // slots name different receive channels.
    CRouteInfo route(std::uint8_t channels, std::uint8_t firstRx = 1) const {
        CRouteInfo r;
        r.role = kRouteRoleRelayRequest;
        r.setClockMode(ClockMode::Interpolation);
        r.txAddress = alpha.address();
        r.txPort = alpha.port();
        r.txChannelCount = channels;
        r.rxAddress = beta.address();
        r.rxPort = beta.port();
        r.rxChannelCount = channels;
        for (std::uint8_t k = 0; k < channels && k < 8; ++k) {
            r.txChannels[k] = static_cast<std::uint8_t>(5 + k);
            r.rxChannels[k] = static_cast<std::uint8_t>(firstRx + k);
        }
        r.txDevice = ipv4FromOctets(192, 168, 1, 100);
        r.rxDevice = ipv4FromOctets(192, 168, 2, 100);
        r.txName = SiteName("alpha");
        r.rxName = SiteName("beta");
        return r;
    }
    void request(const CRouteInfo& r) {
        alpha.send(port, build(Opcode::RelayRequest, 0, sitePeer("alpha"), r));
    }
    // Sends the request and returns the relay port of its answers ('u' to alpha, 'v' to beta).
    std::uint16_t reserve(const CRouteInfo& r) {
        request(r);
        const std::vector<std::uint8_t> u = alpha.expect('u');
        const std::vector<std::uint8_t> v = beta.expect('v');
        if (u.size() != 228 || v.size() != 228) return 0;
        EXPECT_EQ(readRouteInfo(v)->txPort, readRouteInfo(u)->rxPort);
        return readRouteInfo(u)->rxPort;
    }
    void release(Site& from, const std::string& name, std::uint16_t relayPort) {
        from.send(port, build(Opcode::RelayRelease, 0, sitePeer(name), relayPort));
    }
    static BasicPacket opening(const std::string& name) {
        return build(Opcode::RelayOpening, 0, sitePeer(name));
    }

    FakeDevice device;
    std::uint16_t port = 0;
    Site alpha{loopback(2)};
    Site beta{loopback(3)};
};

TEST(ServerRelay, RequestReservesASlotProgramsTheReceiveSideAndAnswersBothSites) {
    RelayBed bed;
    const CRouteInfo r = bed.route(2);
    bed.request(r);

    const std::vector<std::uint8_t> u = bed.alpha.expect('u');
    ASSERT_EQ(u.size(), 228u);
    EXPECT_TRUE(std::all_of(u.begin() + 4, u.begin() + 120, [](std::uint8_t b) { return b == 0; }));
    CRouteInfo expectU = r;
    expectU.rxPort = bed.relayBase;  // slot 0; txPort unchanged
    EXPECT_EQ(*readRouteInfo(u), expectU);

    const std::vector<std::uint8_t> v = bed.beta.expect('v');
    ASSERT_EQ(v.size(), 228u);
    CRouteInfo expectV = r;
    expectV.txPort = bed.relayBase;  // rxPort unchanged
    EXPECT_EQ(*readRouteInfo(v), expectV);

    ASSERT_TRUE(bed.device.collect(2));
    const auto [descReg, desc] = FakeDevice::block(bed.device.frames[0]);
    EXPECT_EQ(descReg, 0x0800);
    ASSERT_EQ(desc.size(), 24u);
    EXPECT_EQ(slice(desc, 2, 2), slice(addressBytes(bed.device.address()), 2, 2));
    EXPECT_EQ(slice(desc, 6, 2), be16(bed.relayBase));
    EXPECT_EQ(slice(desc, 8, 8), (std::vector<std::uint8_t>{0xC1, 0xC0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(slice(desc, 22, 2), (std::vector<std::uint8_t>{0x40, 0x00}));  // Interpolation
    const auto [bindReg, binding] = FakeDevice::block(bed.device.frames[1]);
    EXPECT_EQ(bindReg, 0x0810);
    ASSERT_EQ(binding.size(), 12u);
    EXPECT_EQ(binding[0], 2);
    EXPECT_EQ(binding[1], 0);
    EXPECT_EQ(getU16Le(binding, 2), bed.relayBase);
    EXPECT_EQ(getIpv4(binding, 4), bed.device.address());
    EXPECT_EQ(getIpv4(binding, 8), bed.alpha.address());

    EXPECT_EQ(bed.dialog->relaySlots().slotMask(), 1u);
    EXPECT_EQ(bed.dialog->relaySlots().channelMask(), 0b11u);
    EXPECT_TRUE(bed.dialog->routeRows().empty());  // only after the opening
}

TEST(ServerRelay, OnlyTheReceivingSitesOpeningProgramsTheTransmitSide) {
    RelayBed bed;
    const std::uint16_t relayPort = bed.reserve(bed.route(2));
    ASSERT_EQ(relayPort, bed.relayBase);
    ASSERT_TRUE(bed.device.collect(2));

    Site intruder(loopback(6));
    intruder.sendTo(loopback(1), relayPort, RelayBed::opening("beta"));
    Site betaMedia(loopback(3));  // the port beta's router opens for the stream
    BasicPacket noMagic = RelayBed::opening("beta");
    noMagic[0] = 'q';
    betaMedia.sendTo(loopback(1), relayPort, noMagic);
    betaMedia.sendTo(loopback(1), relayPort, RelayBed::opening("beta"));

    ASSERT_TRUE(bed.pumpUntil([&] { return !bed.dialog->routeRows().empty(); }));
    ASSERT_TRUE(bed.device.collect(3));
    const auto [reg, tx] = FakeDevice::block(bed.device.frames[2]);
    EXPECT_EQ(reg, 0x0400);
    ASSERT_EQ(tx.size(), 64u);
    EXPECT_EQ(slice(tx, 0, 8), (std::vector<std::uint8_t>{0xC1, 0xC0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(slice(tx, 16, 6), std::vector<std::uint8_t>(kGatewayMac.begin(), kGatewayMac.end()));
    EXPECT_EQ(slice(tx, 22, 6), std::vector<std::uint8_t>(kRelayMac.begin(), kRelayMac.end()));
    EXPECT_EQ(slice(tx, 40, 2), (std::vector<std::uint8_t>{0, 0}));  // no header checksum
    EXPECT_EQ(getIpv4(tx, 42), bed.device.address());
    EXPECT_EQ(getIpv4(tx, 46), bed.beta.address());
    EXPECT_EQ(slice(tx, 50, 2), be16(relayPort));
    EXPECT_EQ(slice(tx, 52, 2), be16(betaMedia.port()));  // the learned port
    EXPECT_EQ(tx[59], 2);

    ASSERT_EQ(bed.dialog->routeRows().size(), 1u);
    EXPECT_EQ(bed.dialog->routeRows()[0],
              (RouteRow{"1", "alpha", at(bed.alpha), "beta", at(bed.beta), "1/2"}));
    EXPECT_EQ(bed.dialog->relaySlots().waitingListeners(), 0u);
}

TEST(ServerRelay, ReleaseAnswersZeroesTheSlotAndHandsItOutAgain) {
    RelayBed bed;
    const std::uint16_t relayPort = bed.reserve(bed.route(2));
    Site betaMedia(loopback(3));
    betaMedia.sendTo(loopback(1), relayPort, RelayBed::opening("beta"));
    ASSERT_TRUE(bed.pumpUntil([&] { return !bed.dialog->routeRows().empty(); }));
    ASSERT_TRUE(bed.device.collect(3));

    bed.release(bed.alpha, "alpha", relayPort);
    const std::vector<std::uint8_t> t = bed.alpha.expect('t');
    const std::vector<std::uint8_t> s = bed.beta.expect('s');  // at beta's public port
    ASSERT_EQ(t.size(), 228u);
    ASSERT_EQ(s.size(), 228u);
    EXPECT_TRUE(std::all_of(t.begin() + 3, t.begin() + 120, [](std::uint8_t b) { return b == 0; }));
    const CRouteInfo slotRecord = *readRouteInfo(t);
    EXPECT_EQ(slotRecord.txChannels, (ChannelList{1, 2, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(slotRecord.rxPort, bed.beta.port());
    EXPECT_EQ(*readRouteInfo(s), slotRecord);

    ASSERT_TRUE(bed.pumpUntil([&] { return bed.dialog->routeRows().empty(); }));
    ASSERT_TRUE(bed.device.collect(6));
    const std::pair<std::uint16_t, std::size_t> zeroes[] = {
        {0x0400, 64}, {0x0800, 24}, {0x0810, 12}};
    for (std::size_t k = 0; k < 3; ++k) {
        const auto [reg, data] = FakeDevice::block(bed.device.frames[3 + k]);
        EXPECT_EQ(reg, zeroes[k].first);
        EXPECT_EQ(data, std::vector<std::uint8_t>(zeroes[k].second, 0));
    }
    EXPECT_EQ(bed.dialog->relaySlots().slotMask(), 0u);
    EXPECT_EQ(bed.dialog->relaySlots().channelMask(), 0u);

    EXPECT_EQ(bed.reserve(bed.route(2)), relayPort);  // the same slot again, and its port
    ASSERT_TRUE(bed.device.collect(8));
    EXPECT_EQ(FakeDevice::block(bed.device.frames[6]).second[8], 0xC1);  // channels 1, 2
    EXPECT_TRUE(bed.view.boxes().empty());
}

// A release counts only from the route's own sites, for a port of a slot.
TEST(ServerRelay, ReleaseOnlyFromTheTransmittingOrReceivingSite) {
    RelayBed bed;
    Site gamma(loopback(4));
    bed.login(gamma, bed.port, "gamma");
    bed.alpha.expect('h');
    bed.beta.expect('h');
    const std::uint16_t relayPort = bed.reserve(bed.route(1));

    bed.release(gamma, "gamma", relayPort);  // a stranger's release
    Site ghost(loopback(7));
    bed.release(ghost, "ghost", relayPort);              // not logged in
    bed.release(bed.alpha, "alpha", bed.relayBase - 1);  // outside the relay ports
    bed.release(bed.alpha, "alpha", bed.relayBase + 32);
    // Had any of those counted, a 't' would come before this 'u'.
    EXPECT_EQ(bed.reserve(bed.route(1, 2)), bed.relayBase + 1);
    EXPECT_EQ(bed.dialog->relaySlots().slotMask(), 0b11u);

    bed.release(bed.beta, "beta", relayPort);  // the receiving site may release
    bed.alpha.expect('t');
    bed.beta.expect('s');
    ASSERT_TRUE(bed.pumpUntil([&] { return bed.dialog->relaySlots().slotMask() == 0b10u; }));
    EXPECT_TRUE(gamma.quiet());
}

// Each slot keeps its own parts: releasing one of two relayed routes leaves the other's state,
// owner, record, opened port, channels and row as they were.
TEST(ServerRelay, ReleasingOneSlotLeavesTheOtherSlotWhole) {
    RelayBed bed;
    Site gamma(loopback(4));
    bed.login(gamma, bed.port, "gamma");
    bed.alpha.expect('h');
    bed.beta.expect('h');
    const std::uint16_t first = bed.reserve(bed.route(2));
    CRouteInfo fromGamma = bed.route(3, 3);
    fromGamma.txName = SiteName("gamma");
    fromGamma.txAddress = gamma.address();
    fromGamma.txPort = gamma.port();
    gamma.send(bed.port, build(Opcode::RelayRequest, 0, sitePeer("gamma"), fromGamma));
    ASSERT_EQ(readRouteInfo(gamma.expect('u'))->rxPort, bed.relayBase + 1);
    bed.beta.expect('v');
    Site betaMedia(loopback(3));
    betaMedia.sendTo(loopback(1), bed.relayBase + 1, RelayBed::opening("beta"));
    ASSERT_TRUE(bed.pumpUntil([&] { return bed.dialog->routeRows().size() == 1; }));

    const RelaySlots& relay = bed.dialog->relaySlots();
    const CRouteInfo record = relay.slotRecord(1);
    EXPECT_EQ(record.txChannels, (ChannelList{3, 4, 5, 0, 0, 0, 0, 0}));
    EXPECT_EQ(relay.slotOwner(0), (RelaySlotOwner{SiteName("alpha"), SiteName("beta")}));
    EXPECT_EQ(relay.slotState(0), RelaySlotState::Reserved);
    bed.release(bed.alpha, "alpha", first);
    bed.alpha.expect('t');
    bed.beta.expect('s');
    ASSERT_TRUE(bed.pumpUntil([&] { return relay.slotMask() == 0b10u; }));

    EXPECT_EQ(relay.slotState(0), RelaySlotState::Free);
    EXPECT_EQ(relay.slotOwner(0), RelaySlotOwner{});
    EXPECT_EQ(relay.slotRecord(0), CRouteInfo{});
    EXPECT_EQ(relay.slotState(1), RelaySlotState::Relaying);
    EXPECT_EQ(relay.slotOwner(1), (RelaySlotOwner{SiteName("gamma"), SiteName("beta")}));
    EXPECT_EQ(relay.slotRecord(1), record);
    EXPECT_EQ(relay.openedPort(1), betaMedia.port());
    EXPECT_EQ(relay.channelMask(), 0b11100u);  // channels 3, 4 and 5 of slot 1
    ASSERT_EQ(bed.dialog->routeRows().size(), 1u);
    EXPECT_EQ(bed.dialog->routeRows()[0],
              (RouteRow{"2", "gamma", at(gamma), "beta", at(bed.beta), "3/4/5"}));
}

// A release before the opening ends the waiting listener, so the port is free for the slot's
// next reservation.
TEST(ServerRelay, ReleaseEndsTheWaitingListener) {
    RelayBed bed;
    const std::uint16_t relayPort = bed.reserve(bed.route(2));
    EXPECT_EQ(bed.dialog->relaySlots().waitingListeners(), 1u);
    bed.release(bed.alpha, "alpha", relayPort);
    bed.alpha.expect('t');
    bed.beta.expect('s');
    ASSERT_TRUE(bed.pumpUntil([&] { return bed.dialog->relaySlots().slotMask() == 0; }));
    // Its listener went with the slot, and its port with the listener.
    ASSERT_TRUE(bed.pumpUntil([&] { return bed.dialog->relaySlots().waitingListeners() == 0; }));
    {
        Site probe(0, relayPort);  // the port can be bound again
    }
    EXPECT_EQ(bed.reserve(bed.route(2)), relayPort);
    EXPECT_EQ(bed.dialog->relaySlots().waitingListeners(), 1u);
    EXPECT_TRUE(bed.view.boxes().empty());  // no "binding ip failure."
}

TEST(ServerRelay, RefusedRequestsAnswerPortZeroAndReserveNothing) {
    struct Case {
        const char* what;
        std::uint8_t channels;
    } cases[] = {{"no channels", 0}, {"nine channels", 9}, {"200 channels", 200}};
    // One site's requests may take the whole relay here.
    RelayBed bed(true, 0, [](ServerDialogOptions& o) { o.relayChannelsPerSite = kRelayChannelCount; });
    for (const Case& c : cases) {
        EXPECT_EQ(bed.reserve(bed.route(c.channels)), 0) << c.what;
    }
    // 30 channels in use: three more do not fit.
    std::uint8_t firstRx = 1;
    for (std::uint8_t n : {8, 8, 8, 6}) ASSERT_NE(bed.reserve(bed.route(n, firstRx++)), 0);
    const std::uint32_t slots = bed.dialog->relaySlots().slotMask();
    const std::uint32_t channels = bed.dialog->relaySlots().channelMask();
    EXPECT_EQ(channels, 0x3FFFFFFFu);
    EXPECT_EQ(bed.reserve(bed.route(3)), 0);
    EXPECT_EQ(bed.dialog->relaySlots().slotMask(), slots);
    EXPECT_EQ(bed.dialog->relaySlots().channelMask(), channels);
    ASSERT_TRUE(bed.device.collect(8));  // receive side of the four reservations only
    EXPECT_TRUE(bed.device.quiet());
}

// A relay device with fewer channels than the relay's 32 gets only its own: a stream on a
// channel the device lacks would never play, so a request beyond them is refused.
TEST(ServerRelay, OnlyTheRelayDevicesOwnChannelsAreHandedOut) {
    RelayBed bed(/*chooseDevice=*/false);
    bed.announce(bed.device.address(), "Relay", kRelayMac, kAnnouncementSize, 8);
    bed.dialog->onDeviceDoubleClick(0);
    ASSERT_TRUE(bed.device.collect(17));  // set-up frame and sixteen clears
    bed.device.frames.clear();
    EXPECT_NE(bed.reserve(bed.route(6, 1)), 0);
    EXPECT_EQ(bed.reserve(bed.route(3, 7)), 0);  // channels 7, 8 and a ninth
    EXPECT_NE(bed.reserve(bed.route(2, 7)), 0);
    EXPECT_EQ(bed.dialog->relaySlots().channelMask(), 0xFFu);
}

TEST(ServerRelay, RequestWithoutARelayDeviceIsRefused) {
    RelayBed bed(/*chooseDevice=*/false);
    EXPECT_EQ(bed.reserve(bed.route(2)), 0);
    EXPECT_EQ(bed.dialog->relaySlots().slotMask(), 0u);
    EXPECT_EQ(bed.dialog->relaySlots().waitingListeners(), 0u);
}

TEST(ServerRelay, RequestFromAnUnregisteredSiteIsIgnored) {
    RelayBed bed;
    Site ghost(loopback(7));
    ghost.send(bed.port, build(Opcode::RelayRequest, 0, sitePeer("ghost"), bed.route(2)));
    bed.alpha.send(bed.port, build(Opcode::RelayRequest, 0, sitePeer("beta"), bed.route(2)));
    EXPECT_TRUE(bed.alpha.quiet());
    EXPECT_TRUE(bed.beta.quiet());
    EXPECT_EQ(bed.dialog->relaySlots().slotMask(), 0u);
}

// A site that logs out gives its slots back at once: the other site gets its stop, the slot
// and its channels are free, the device's records are zeroed, and an opening that comes late
// programs nothing.
TEST(ServerRelay, ASiteThatLogsOutGivesItsSlotsBack) {
    RelayBed bed;
    const std::uint16_t relayPort = bed.reserve(bed.route(2));
    ASSERT_TRUE(bed.device.collect(2));  // the receive side: descriptor and binding
    bed.device.frames.clear();
    bed.beta.send(bed.port, build(Opcode::Logout, 0, sitePeer("beta")));
    const std::vector<std::uint8_t> stop = bed.alpha.expect('t');
    EXPECT_EQ(readRouteInfo(stop)->rxName.str(), "beta");
    bed.alpha.expect('h');
    ASSERT_TRUE(bed.pumpUntil([&] { return bed.dialog->relaySlots().slotMask() == 0; }));
    EXPECT_EQ(bed.dialog->relaySlots().channelMask(), 0u);
    ASSERT_TRUE(bed.device.collect(3));  // the slot's three records zeroed
    for (const auto& frame : bed.device.frames) {
        const auto [reg, data] = FakeDevice::block(frame);
        EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0; }));
    }
    bed.device.frames.clear();
    EXPECT_EQ(bed.dialog->relaySlots().waitingListeners(), 0u);
    Site betaMedia(loopback(3));
    betaMedia.sendTo(loopback(1), relayPort, RelayBed::opening("beta"));
    bed.pumpUntil([] { return false; }, 50ms);
    EXPECT_TRUE(bed.device.quiet());
    EXPECT_TRUE(bed.dialog->routeRows().empty());
}

// A site that times out gives its slots back as one that logs out.
TEST(ServerRelay, ASiteThatTimesOutGivesItsSlotsBack) {
    RelayBed bed;
    bed.reserve(bed.route(2));
    // alpha keeps alive; beta falls silent.
    for (int turn = 0; turn < 9; ++turn) {
        bed.alpha.send(bed.port, build(Opcode::KeepAlive, 0, sitePeer("alpha")));
        ASSERT_TRUE(bed.watcherTurn());
    }
    ASSERT_TRUE(bed.pumpUntil([&] { return bed.dialog->relaySlots().slotMask() == 0; }));
    bool stopped = false;
    for (int i = 0; i < 20 && !stopped; ++i) {  // the answers' repeats and lists come first
        const std::optional<Datagram> d = bed.alpha.receive();
        if (!d) break;
        stopped = d->bytes.size() == 228 && d->bytes[2] == 't';
    }
    EXPECT_TRUE(stopped);
}

// Who may take a slot: one of the route's two sites, both registered, the route's addresses and
// ports theirs. A request against these rules is not answered and reserves nothing.
TEST(ServerRelay, OnlyARouteBetweenTheSenderAndARegisteredSiteAtTheirAddressesTakesASlot) {
    struct Case {
        const char* what;
        std::function<void(CRouteInfo&, const Site& gamma)> change;
        bool taken;
    };
    const Case cases[] = {
        {"the sender's own route", [](CRouteInfo&, const Site&) {}, true},
        {"the sender receives", [](CRouteInfo& r, const Site&) {
             std::swap(r.txName, r.rxName);
             std::swap(r.txAddress, r.rxAddress);
             std::swap(r.txPort, r.rxPort);
         }, true},
        {"a route between two other sites",
         [](CRouteInfo& r, const Site& gamma) {
             r.txName = SiteName("gamma");
             r.txAddress = gamma.address();
             r.txPort = gamma.port();
         },
         false},
        {"a receiving site that is not registered",
         [](CRouteInfo& r, const Site&) { r.rxName = SiteName("nobody"); }, false},
        {"the receiving site at a third host's address",
         [](CRouteInfo& r, const Site&) { r.rxAddress = ipv4FromOctets(203, 0, 113, 9); }, false},
        {"the receiving site at another port", [](CRouteInfo& r, const Site&) { r.rxPort ^= 1; },
         false},
        {"the transmitting site at a third host's address",
         [](CRouteInfo& r, const Site&) { r.txAddress = ipv4FromOctets(203, 0, 113, 9); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RelayBed bed;
        Site gamma(loopback(4));
        bed.login(gamma, bed.port, "gamma");
        bed.alpha.expect('h');
        bed.beta.expect('h');
        CRouteInfo r = bed.route(2);
        c.change(r, gamma);
        bed.request(r);
        if (c.taken) {
            const bool answered = bed.alpha.receive().has_value() && bed.beta.receive().has_value();
            EXPECT_TRUE(answered);
            EXPECT_EQ(bed.dialog->relaySlots().slotMask(), 1u);
        } else {
            // A login retry of alpha's is answered to alpha alone: nothing came before it.
            expectNothingBeforeALogin(bed.alpha, bed.port, "alpha");
            EXPECT_TRUE(bed.beta.quiet());
            EXPECT_TRUE(gamma.quiet());
            EXPECT_EQ(bed.dialog->relaySlots().slotMask(), 0u);
            EXPECT_TRUE(bed.device.quiet());
        }
    }
}

// The requests of one site hold at most its slots and half the relay channels: the next
// request is answered with relay port 0, to the requester alone. The other site of the routes
// is not charged.
TEST(ServerRelay, ASitesRequestsHoldAtMostItsShareOfTheRelay) {
    {
        SCOPED_TRACE("slots");
        RelayBed bed(true, 0, [](ServerDialogOptions& o) { o.relaySlotsPerSite = 2; });
        EXPECT_NE(bed.reserve(bed.route(1, 1)), 0);
        EXPECT_NE(bed.reserve(bed.route(1, 2)), 0);
        bed.request(bed.route(1, 3));
        EXPECT_EQ(readRouteInfo(bed.alpha.expect('u'))->rxPort, 0);
        EXPECT_EQ(bed.dialog->relaySlots().slotMask(), 0b11u);
    }
    {
        SCOPED_TRACE("channels");
        RelayBed bed;
        EXPECT_NE(bed.reserve(bed.route(8, 1)), 0);
        EXPECT_NE(bed.reserve(bed.route(8, 9)), 0);
        // 17 of the 32: refused, and only alpha, who asked, is told.
        bed.request(bed.route(1, 17));
        EXPECT_EQ(readRouteInfo(bed.alpha.expect('u'))->rxPort, 0);
        EXPECT_TRUE(bed.beta.quiet());
        EXPECT_EQ(bed.dialog->relaySlots().channelMask(), 0xFFFFu);
        // beta, the receiving site of both, still has its own share.
        CRouteInfo own = bed.route(8, 1);
        std::swap(own.txName, own.rxName);
        std::swap(own.txAddress, own.rxAddress);
        std::swap(own.txPort, own.rxPort);
        bed.beta.send(bed.port, build(Opcode::RelayRequest, 0, sitePeer("beta"), own));
        const std::vector<std::uint8_t> v = bed.alpha.expect('v');
        EXPECT_NE(readRouteInfo(v)->txPort, 0);
    }
}

// "Clear clients" empties the route map: a later opening programs nothing. The slots and the
// forward-route rows stay.
TEST(ServerRelay, ClearClientsEmptiesTheRouteMapButKeepsTheSlots) {
    RelayBed bed;
    const std::uint16_t first = bed.reserve(bed.route(1));
    const std::uint16_t second = bed.reserve(bed.route(1, 2));
    Site betaMedia(loopback(3));
    betaMedia.sendTo(loopback(1), first, RelayBed::opening("beta"));
    ASSERT_TRUE(bed.pumpUntil([&] { return bed.dialog->routeRows().size() == 1; }));
    ASSERT_TRUE(bed.device.collect(5));
    EXPECT_EQ(bed.dialog->relaySlots().routeMapSize(), 2u);

    bed.dialog->onClearClients();
    EXPECT_EQ(bed.dialog->relaySlots().routeMapSize(), 0u);
    EXPECT_EQ(bed.dialog->relaySlots().slotMask(), 0b11u);
    EXPECT_EQ(bed.dialog->routeRows().size(), 1u);

    betaMedia.sendTo(loopback(1), second, RelayBed::opening("beta"));
    ASSERT_TRUE(bed.pumpUntil([&] { return bed.dialog->relaySlots().waitingListeners() == 0; }));
    bed.pumpUntil([] { return false; }, 50ms);
    EXPECT_TRUE(bed.device.quiet());
    EXPECT_EQ(bed.dialog->routeRows().size(), 1u);
}

TEST(ServerRelay, ChoosingARelayDeviceFreesEverySlotAndEndsTheListeners) {
    RelayBed bed;
    const std::uint16_t first = bed.reserve(bed.route(2));
    const std::uint16_t second = bed.reserve(bed.route(2));
    Site betaMedia(loopback(3));
    betaMedia.sendTo(loopback(1), first, RelayBed::opening("beta"));
    ASSERT_TRUE(bed.pumpUntil([&] { return bed.dialog->routeRows().size() == 1; }));

    bed.dialog->onDeviceDoubleClick(0);
    EXPECT_TRUE(bed.dialog->routeRows().empty());
    EXPECT_EQ(bed.dialog->relaySlots().slotMask(), 0u);
    EXPECT_EQ(bed.dialog->relaySlots().channelMask(), 0u);
    EXPECT_EQ(bed.dialog->relaySlots().waitingListeners(), 0u);
    { Site probe(0, second); }
    EXPECT_EQ(bed.reserve(bed.route(2)), first);
    EXPECT_TRUE(bed.view.boxes().empty());
}

// An opening that never comes: the listener ignores whatever else reaches its port, waits
// without using the CPU, and still takes the receiving site's opening when it finally comes.
TEST(ServerRelay, AWaitingListenerIgnoresStrayDatagramsWithoutSpinning) {
    RelayBed bed;
    const std::uint16_t relayPort = bed.reserve(bed.route(2));
    ASSERT_TRUE(bed.device.collect(2));

    Site stray(loopback(3));  // beta's address, another port than the opening's
    Site stranger(loopback(6));
    const BasicPacket w = RelayBed::opening("beta");
    BasicPacket keepAlive = w;
    keepAlive[2] = 'k';
    std::vector<std::uint8_t> overlong(600, 0);  // longer than the listener's buffer
    std::copy(w.begin(), w.end(), overlong.begin());
    struct Case {
        const char* what;
        Site* from;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"empty", &stray, {}},
        {"one byte", &stray, {'w'}},
        {"119 bytes of an opening", &stray, {w.begin(), w.end() - 1}},
        {"another opcode", &stray, {keepAlive.begin(), keepAlive.end()}},
        {"an opening in 600 bytes", &stray, overlong},
        {"an opening from a stranger", &stranger, {w.begin(), w.end()}},
    };
    for (const Case& c : cases) c.from->sendTo(loopback(1), relayPort, c.bytes);

    bed.pumpUntil([] { return false; }, 100ms);
    EXPECT_EQ(bed.dialog->relaySlots().waitingListeners(), 1u);
    EXPECT_TRUE(bed.dialog->routeRows().empty());
    // Every thread now waits (the listener in its receive): the process uses next to no CPU.
    const auto window = 400ms;
    EXPECT_LT(cpuTimeWhileIdle(window), window / 10);

    Site betaMedia(loopback(3));
    betaMedia.sendTo(loopback(1), relayPort, w);
    ASSERT_TRUE(bed.pumpUntil([&] { return !bed.dialog->routeRows().empty(); }));
    ASSERT_TRUE(bed.device.collect(3));
    const auto [reg, tx] = FakeDevice::block(bed.device.frames[2]);
    EXPECT_EQ(reg, 0x0400);
    EXPECT_EQ(slice(tx, 52, 2), be16(betaMedia.port()));  // not a stray's port
    EXPECT_TRUE(bed.view.boxes().empty());
}

// The relay state lives beside the service: a listener still waiting when the service stops
// keeps waiting, and after Start the opening and the release work as before.
TEST(ServerRelay, AWaitingListenerOutlivesAStopAndStartOfTheService) {
    RelayBed bed;
    const std::uint16_t relayPort = bed.reserve(bed.route(2));
    ASSERT_TRUE(bed.device.collect(2));

    bed.dialog->onStartStop();  // Stop
    ASSERT_FALSE(bed.dialog->service().isRunning());
    EXPECT_EQ(bed.dialog->relaySlots().waitingListeners(), 1u);
    bed.dialog->onStartStop();  // Start
    ASSERT_TRUE(bed.dialog->service().isRunning());
    bed.port = bed.dialog->service().boundPort();

    Site betaMedia(loopback(3));
    betaMedia.sendTo(loopback(1), relayPort, RelayBed::opening("beta"));
    ASSERT_TRUE(bed.pumpUntil([&] { return bed.dialog->routeRows().size() == 1; }));
    ASSERT_TRUE(bed.device.collect(3));

    bed.release(bed.beta, "beta", relayPort);
    bed.alpha.expect('t');
    bed.beta.expect('s');
    ASSERT_TRUE(bed.pumpUntil([&] { return bed.dialog->relaySlots().slotMask() == 0; }));
    EXPECT_TRUE(bed.dialog->routeRows().empty());
    EXPECT_EQ(bed.reserve(bed.route(2)), relayPort);
}

// One lost answer or opening: a reservation's answers 'u' and 'v' go out again, the same as
// the first, at the timeout watcher's turns (the first repeat at the second turn after them),
// twice and no more; a released slot's answers are not sent again.
TEST(ServerRelay, AnswersGoOutTwiceMoreWhileTheSlotIsReserved) {
    RelayBed bed;
    const std::uint16_t relayPort = bed.reserve(bed.route(2));
    const std::uint16_t released = bed.reserve(bed.route(1));
    bed.release(bed.alpha, "alpha", released);
    bed.alpha.expect('t');
    bed.beta.expect('s');
    ASSERT_TRUE(bed.pumpUntil([&] { return bed.dialog->relaySlots().slotMask() == 0b1u; }));
    auto watcherTurn = [&] {
        const std::uint64_t waits = bed.clock.waitsStarted();
        bed.clock.advance(kTimeoutWatcherPeriodMs);
        return bed.clock.waitForWaitsStarted(waits + 1);
    };
    ASSERT_TRUE(watcherTurn());
    bed.alpha.expect('h');  // the logins' list, sent again
    bed.beta.expect('h');
    for (int repeat = 0; repeat < kRelayAnswerRepeats; ++repeat) {
        SCOPED_TRACE(repeat);
        ASSERT_TRUE(watcherTurn());
        const std::vector<std::uint8_t> u = expectPastLists(bed.alpha, 'u');
        const std::vector<std::uint8_t> v = expectPastLists(bed.beta, 'v');
        ASSERT_EQ(u.size(), 228u);
        ASSERT_EQ(v.size(), 228u);
        EXPECT_EQ(readRouteInfo(u)->rxPort, relayPort);
        EXPECT_EQ(readRouteInfo(v)->txPort, relayPort);
        EXPECT_EQ(readRouteInfo(u)->txChannelCount, 2);
    }
    ASSERT_TRUE(watcherTurn());
    ASSERT_TRUE(watcherTurn());
    EXPECT_TRUE(onlyListsArrive(bed.alpha));
    EXPECT_TRUE(onlyListsArrive(bed.beta));
    EXPECT_EQ(bed.dialog->relaySlots().slotMask(), 0b1u);  // nothing more reserved
}

// The stop 's' of a release is lost on its way to the receiving site: the transmitting site had
// its 't' and does not release again. A receiving site whose feature word says it takes stops
// again gets the stop twice more, a watcher turn apart, marked as a repeat; one without it gets
// its one stop, as the base protocol has it.
TEST(ServerRelay, TheStopToAReceiverThatTakesRepeatsGoesAgain) {
    for (const std::uint16_t features : {std::uint16_t{0}, kFeatureRepeatedStops}) {
        SCOPED_TRACE(features);
        RelayBed bed(true, features);
        const CRouteInfo route = bed.route(2);
        const std::uint16_t relayPort = bed.reserve(route);
        bed.release(bed.alpha, "alpha", relayPort);
        bed.alpha.expect('t');
        const std::vector<std::uint8_t> first = bed.beta.expect('s');
        ASSERT_EQ(first.size(), 228u);
        EXPECT_EQ(first[3], 0);
        ASSERT_TRUE(bed.watcherTurn());
        bed.alpha.expect('h');  // the logins' list, sent again
        bed.beta.expect('h');
        // That turn notes when the stop went; the repeats follow, a turn apart.
        const int repeats = features != 0 ? kRelayStopRepeats : 0;
        for (int repeat = 0; repeat < repeats; ++repeat) {
            SCOPED_TRACE(repeat);
            ASSERT_TRUE(bed.watcherTurn());
            const std::vector<std::uint8_t> s = expectPastLists(bed.beta, 's');
            ASSERT_EQ(s.size(), 228u);
            EXPECT_EQ(s[3], kRepeatedStop);
            EXPECT_EQ(std::vector<std::uint8_t>(s.begin() + 4, s.end()),
                      std::vector<std::uint8_t>(first.begin() + 4, first.end()));
        }
        ASSERT_TRUE(bed.watcherTurn());
        ASSERT_TRUE(bed.watcherTurn());
        EXPECT_TRUE(onlyListsArrive(bed.beta));
        EXPECT_TRUE(onlyListsArrive(bed.alpha));
    }
}

// A new route to the receiving site before the repeats went: they do not go any more (a late
// stop must not end the new route).
TEST(ServerRelay, ANewRouteToTheReceiverEndsTheStopRepeats) {
    RelayBed bed(true, kFeatureRepeatedStops);
    const std::uint16_t relayPort = bed.reserve(bed.route(2));
    bed.release(bed.alpha, "alpha", relayPort);
    bed.alpha.expect('t');
    bed.beta.expect('s');
    ASSERT_TRUE(bed.pumpUntil([&] { return bed.dialog->relaySlots().slotMask() == 0; }));
    bed.reserve(bed.route(1));
    ASSERT_TRUE(bed.watcherTurn());
    bed.alpha.expect('h');
    bed.beta.expect('h');
    // The new reservation's answers go again; no stop comes with them.
    for (int turn = 0; turn < kRelayAnswerRepeats + 2; ++turn) {
        ASSERT_TRUE(bed.watcherTurn());
        for (int n = 0; n < 8; ++n) {  // at most the new answers and lists of a turn
            const std::optional<Datagram> d = bed.beta.receive(150ms);
            if (!d) break;
            ASSERT_GE(d->bytes.size(), 3u);
            EXPECT_NE(d->bytes[2], 's') << "turn " << turn;
        }
    }
}

// The receiving site's router restarts and maps it to a new public port: its keep-alive from
// there makes the server send 'v' again to the new port; the site opens again from the new
// mapping, and the relay device transmits there, with the slot's one row kept.
TEST(ServerRelay, ARelayedRouteFollowsAReceivingSiteThatMoved) {
    RelayBed bed;
    const std::uint16_t relayPort = bed.reserve(bed.route(2));
    Site betaMedia(loopback(3));
    betaMedia.sendTo(loopback(1), relayPort, RelayBed::opening("beta"));
    ASSERT_TRUE(bed.pumpUntil([&] { return !bed.dialog->routeRows().empty(); }));
    ASSERT_TRUE(bed.device.collect(3));
    bed.device.frames.clear();

    Site moved(loopback(3));  // the same address, a new port
    moved.send(bed.port, build(Opcode::KeepAlive, 0, sitePeer("beta")));
    // The login answer and the lists come first; the 'v' at a watcher turn.
    std::vector<std::uint8_t> v;
    for (int turn = 0; turn < 4 && v.empty(); ++turn) {
        const std::uint64_t waits = bed.clock.waitsStarted();
        bed.clock.advance(kTimeoutWatcherPeriodMs);
        ASSERT_TRUE(bed.clock.waitForWaitsStarted(waits + 1));
        for (int i = 0; i < 8 && v.empty(); ++i) {
            const std::optional<Datagram> d = moved.receive(300ms);
            if (!d) break;
            if (d->bytes.size() >= 3 && d->bytes[2] == 'v') v = d->bytes;
        }
    }
    ASSERT_EQ(v.size(), 228u);
    EXPECT_EQ(readRouteInfo(v)->txPort, relayPort);

    Site movedMedia(loopback(3));  // the port the router opens now
    movedMedia.sendTo(loopback(1), relayPort, RelayBed::opening("beta"));
    ASSERT_TRUE(bed.pumpUntil(
        [&] { return bed.dialog->relaySlots().openedPort(0) == movedMedia.port(); }));
    ASSERT_TRUE(bed.device.collect(1));
    const auto [reg, tx] = FakeDevice::block(bed.device.frames[0]);
    EXPECT_EQ(reg, 0x0400);
    ASSERT_EQ(tx.size(), 64u);
    EXPECT_EQ(slice(tx, 52, 2), be16(movedMedia.port()));
    EXPECT_EQ(bed.dialog->routeRows().size(), 1u);
}

// A site that had none of the three answers of its request sends it again: while the slot
// waits for its opening, the same route gets the same slot again, with nothing reserved or
// written twice. Once the slot relays, the same request is a new route and takes a new slot.
TEST(ServerRelay, ARequestRepeatedWhileItsSlotWaitsGetsThatSlotAgain) {
    RelayBed bed;
    const CRouteInfo r = bed.route(2);
    const std::uint16_t relayPort = bed.reserve(r);
    ASSERT_EQ(relayPort, bed.relayBase);
    ASSERT_TRUE(bed.device.collect(2));
    bed.device.frames.clear();

    for (int repeat = 0; repeat < 2; ++repeat) {
        SCOPED_TRACE(repeat);
        EXPECT_EQ(bed.reserve(r), relayPort);
    }
    EXPECT_EQ(bed.dialog->relaySlots().slotMask(), 0b1u);
    EXPECT_EQ(bed.dialog->relaySlots().channelMask(), 0b11u);
    EXPECT_TRUE(bed.device.quiet());
    EXPECT_EQ(bed.dialog->relaySlots().waitingListeners(), 1u);

    Site betaMedia(loopback(3));
    betaMedia.sendTo(loopback(1), relayPort, RelayBed::opening("beta"));
    ASSERT_TRUE(bed.pumpUntil([&] { return !bed.dialog->routeRows().empty(); }));
    ASSERT_TRUE(bed.device.collect(1));
    EXPECT_EQ(bed.reserve(r), relayPort + 1);
    EXPECT_EQ(bed.dialog->relaySlots().slotMask(), 0b11u);
}

// A site whose stop was lost releases again: a release of the slot just released for it is
// answered with 't' and 's' again, and frees nothing more (the slot handed out meanwhile to
// nobody stays free, the device is not written again). Another site's release gets nothing.
TEST(ServerRelay, AReleaseRepeatedForAReleasedSlotGetsItsStopsAgain) {
    RelayBed bed;
    Site gamma(loopback(4));
    bed.login(gamma, bed.port, "gamma");
    bed.alpha.expect('h');
    bed.beta.expect('h');
    const std::uint16_t relayPort = bed.reserve(bed.route(2));
    bed.release(bed.alpha, "alpha", relayPort);
    bed.alpha.expect('t');
    bed.beta.expect('s');
    ASSERT_TRUE(bed.pumpUntil([&] { return bed.dialog->relaySlots().slotMask() == 0; }));
    ASSERT_TRUE(bed.device.collect(5));  // the receive side (2), then the three records zeroed
    bed.device.frames.clear();

    bed.release(gamma, "gamma", relayPort);
    bed.release(bed.beta, "beta", relayPort);
    const std::vector<std::uint8_t> t = bed.alpha.expect('t');
    const std::vector<std::uint8_t> s = bed.beta.expect('s');
    ASSERT_EQ(t.size(), 228u);
    EXPECT_EQ(readRouteInfo(t)->rxName, SiteName("beta"));
    EXPECT_EQ(readRouteInfo(s)->txName, SiteName("alpha"));
    bed.pumpUntil([] { return false; }, 50ms);
    EXPECT_TRUE(gamma.quiet());
    EXPECT_TRUE(bed.device.quiet());
    EXPECT_EQ(bed.dialog->relaySlots().slotMask(), 0u);

    // Handed out again, the slot forgets its old release: a stranger's 'x' still gets nothing.
    EXPECT_EQ(bed.reserve(bed.route(1)), relayPort);
    bed.release(gamma, "gamma", relayPort);
    bed.pumpUntil([] { return false; }, 50ms);
    EXPECT_TRUE(gamma.quiet());
    EXPECT_EQ(bed.dialog->relaySlots().slotMask(), 1u);
}

// Openings that never came: ending the program (Exit, then the dialog goes) ends every
// waiting listener and frees its port; no thread and no socket is left.
TEST(ServerRelay, EndingTheDialogEndsEveryWaitingListener) {
    const std::size_t threads = baselineThreadCount();
    const std::size_t files = openFileCount();
    std::vector<std::uint16_t> ports;
    {
        RelayBed bed;
        for (std::uint8_t k = 0; k < 3; ++k) {
            ports.push_back(bed.reserve(bed.route(2, static_cast<std::uint8_t>(1 + 2 * k))));
        }
        ASSERT_EQ(bed.dialog->relaySlots().waitingListeners(), 3u);
        EXPECT_GT(threadCount(), threads + 3);
        bed.dialog->onExit();
        ASSERT_FALSE(bed.dialog->service().isRunning());
    }
    EXPECT_EQ(threadCountOnceAt(threads), threads);
    EXPECT_EQ(openFileCount(), files);
    for (std::uint16_t port : ports) {
        ASSERT_NE(port, 0);
        Site probe(0, port);  // bound again: the listener's socket is closed
    }
}

// The relay slots in use, as the server window's view shows them: reserved once requested,
// relaying towards the opened port once opened, gone once released; each with its sites and
// channels.
TEST(ServerRelay, TheSlotsInUseWithTheirRoutesSitesAndState) {
    RelayBed bed;
    EXPECT_TRUE(bed.dialog->relaySlots().slotsInUse().empty());
    const std::uint16_t first = bed.reserve(bed.route(2));
    const std::uint16_t second = bed.reserve(bed.route(1, 5));
    Site betaMedia(loopback(3));
    betaMedia.sendTo(loopback(1), first, RelayBed::opening("beta"));
    ASSERT_TRUE(bed.pumpUntil([&] { return !bed.dialog->routeRows().empty(); }));

    const std::vector<RelaySlotInUse> inUse = bed.dialog->relaySlots().slotsInUse();
    ASSERT_EQ(inUse.size(), 2u);
    struct Row {
        std::size_t slot;
        RelaySlotState state;
        std::uint16_t relayPort;
        std::uint16_t openedPort;
        std::array<std::string, 7> texts;  // all but how long it has been taken
    };
    const Row rows[] = {
        {0, RelaySlotState::Relaying, first, betaMedia.port(),
         {"1", "relaying", "alpha", "beta", "01/02", "1/2",
          std::to_string(first) + " / " + std::to_string(betaMedia.port())}},
        {1, RelaySlotState::Reserved, second, 0,
         {"2", "reserved", "alpha", "beta", "05", "3", std::to_string(second) + " / -"}},
    };
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const RelaySlotInUse& s = inUse[i];
        EXPECT_EQ(s.slot, rows[i].slot);
        EXPECT_EQ(s.state, rows[i].state);
        EXPECT_EQ(s.owner, (RelaySlotOwner{SiteName("alpha"), SiteName("beta")}));
        EXPECT_EQ(s.relayPort, rows[i].relayPort);
        EXPECT_EQ(s.openedPort, rows[i].openedPort);
        EXPECT_LT(s.upMs, 60'000u);  // taken just now (the queue's clock is the system's)
        const auto texts = relaySlotRowTexts(s);
        for (std::size_t c = 0; c < 7; ++c) EXPECT_EQ(texts[c], rows[i].texts[c]) << c;
    }
    // How long it has been taken, in whole seconds, minutes or hours.
    RelaySlotInUse old = inUse[0];
    for (const auto& [ms, text] : {std::pair{59'999u, "59 s"}, std::pair{125'000u, "2 m 05 s"},
                                   std::pair{3'725'000u, "1 h 02 m"}}) {
        old.upMs = ms;
        EXPECT_EQ(relaySlotRowTexts(old)[7], text);
    }

    bed.release(bed.alpha, "alpha", first);
    ASSERT_TRUE(bed.pumpUntil([&] { return bed.dialog->routeRows().empty(); }));
    ASSERT_TRUE(bed.pumpUntil([&] { return bed.dialog->relaySlots().slotsInUse().size() == 1; }));
    EXPECT_EQ(bed.dialog->relaySlots().slotsInUse()[0].slot, 1u);
}

}  // namespace
}  // namespace brisel
