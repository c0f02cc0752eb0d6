// The route planner and the connect retries: pure state, tested from tables.
#include <gtest/gtest.h>

#include "client/connect_retries.h"
#include "client/route_planner.h"
#include "common/wire/ipv4_address.h"

namespace brisel {
namespace {

// The public and the peer address of a site differ, and so do its ports, so a test can tell which
// of the two endpoints a plan picked.
constexpr std::uint32_t kAlphaPublic = ipv4FromOctets(198, 51, 100, 1);
constexpr std::uint32_t kBravoPublic = ipv4FromOctets(203, 0, 113, 2);
constexpr std::uint32_t kAlphaPeer = ipv4FromOctets(198, 51, 100, 11);
constexpr std::uint32_t kBravoPeer = ipv4FromOctets(203, 0, 113, 12);

// Fields not set here keep their defaults; the tests set the engine port or the route's
// transmitter name where they need them. Both sites offer 8 channels, which sets the site's own
// count apart from the number of pairs in a route.
PeerInfo siteEntry(const char* name, std::uint32_t publicAddress, std::uint16_t publicPort,
                   std::uint32_t peerAddress, std::uint16_t peerPort, std::uint32_t device) {
    PeerInfo p;
    p.name = SiteName(name);
    p.publicAddress = publicAddress;
    p.publicPort = publicPort;
    p.peerAddress = peerAddress;
    p.peerPort = peerPort;
    p.deviceAddress = device;
    p.txChannelCount = 8;
    p.rxChannelCount = 8;
    return p;
}

const PeerInfo kAlpha = siteEntry("Alpha", kAlphaPublic, 14350, kAlphaPeer, 14351, 0x0A01A8C0);
const PeerInfo kBravo = siteEntry("Bravo", kBravoPublic, 14360, kBravoPeer, 14361, 0x0B01A8C0);

// Alpha (this site, its device named "Alpha") and Bravo, both listed.
RouteSelections alphaAndBravo(const char* tx, const char* rx, bool direct) {
    RouteSelections s;
    s.txSelection = SiteName(tx);
    s.rxSelection = SiteName(rx);
    // The own entry and the current device stay Alpha whichever way the route runs; only the tx
    // and rx entries follow the arguments. A name other than "Alpha" gets Bravo's entry.
    s.own = kAlpha;
    s.tx = std::string(tx) == "Alpha" ? kAlpha : kBravo;
    s.rx = std::string(rx) == "Alpha" ? kAlpha : kBravo;
    s.currentDeviceName = "Alpha";
    s.directLink = direct;
    return s;
}

// A drag starts at a transmit channel and drops on a receive channel, so this makes the pairs 3 to
// 5 and 4 to 6, in that order.
PendingPairs twoPairs() {
    PendingPairs p;
    p.beginDrag(3);
    p.drop(5);
    p.beginDrag(4);
    p.drop(6);
    return p;
}

// A direct route goes to the other site's peer endpoint and names the peer endpoints of both ends.
// A relayed one has no peer to send to, names the public endpoints and gives this site no local
// side, whichever end it is.
TEST(RoutePlanner, SetRouteSendsToTheRightPlaceWithTheRightRole) {
    struct Case {
        const char* what;
        const char* tx;
        const char* rx;
        bool direct;
        Opcode opcode;
        // The role is the one the addressed site takes on, not this site's: when Alpha transmits,
        // Bravo is told kRouteRoleReceiver.
        std::uint16_t role;
        std::optional<UdpEndpoint> peer;
        LocalSide local;
        UdpEndpoint txEnd;  // the route's transmit and receive endpoints
        UdpEndpoint rxEnd;
    };
    const Case cases[] = {
        {"direct, this site transmits", "Alpha", "Bravo", true, Opcode::RouteRequest,
         kRouteRoleReceiver, UdpEndpoint{kBravoPeer, 14361}, LocalSide::Transmit,
         {kAlphaPeer, 14351}, {kBravoPeer, 14361}},
        {"direct, this site receives", "Bravo", "Alpha", true, Opcode::RouteRequest,
         kRouteRoleTransmitter, UdpEndpoint{kBravoPeer, 14361}, LocalSide::Receive,
         {kBravoPeer, 14361}, {kAlphaPeer, 14351}},
        {"relay, this site transmits", "Alpha", "Bravo", false, Opcode::RelayRequest,
         kRouteRoleRelayRequest, std::nullopt, LocalSide::None, {kAlphaPublic, 14350},
         {kBravoPublic, 14360}},
        {"relay, this site receives", "Bravo", "Alpha", false, Opcode::RelayRequest,
         kRouteRoleRelayRequest, std::nullopt, LocalSide::None, {kBravoPublic, 14360},
         {kAlphaPublic, 14350}},
    };
    // Each case uses the same two pairs and the same clock argument, so the checks from the
    // channel counts down expect the same values in all four.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<RoutePlan> plan =
            planSetRoute(alphaAndBravo(c.tx, c.rx, c.direct), twoPairs(), 2);
        ASSERT_TRUE(plan.has_value());
        EXPECT_EQ(plan->opcode, c.opcode);
        EXPECT_EQ(plan->peer, c.peer);
        EXPECT_EQ(plan->local, c.local);
        const CRouteInfo& r = plan->route;
        EXPECT_EQ(r.role, c.role);
        EXPECT_EQ((UdpEndpoint{r.txAddress, r.txPort}), c.txEnd);
        EXPECT_EQ((UdpEndpoint{r.rxAddress, r.rxPort}), c.rxEnd);
        EXPECT_EQ(r.txName, SiteName(c.tx));
        EXPECT_EQ(r.rxName, SiteName(c.rx));
        // The device address follows the site at that end, on direct and relayed routes alike.
        EXPECT_EQ(r.txDevice, std::string(c.tx) == "Alpha" ? kAlpha.deviceAddress
                                                           : kBravo.deviceAddress);
        EXPECT_EQ(r.rxDevice, std::string(c.rx) == "Alpha" ? kAlpha.deviceAddress
                                                           : kBravo.deviceAddress);
        // The counts are the pending pairs, not the 8 channels a site has, and the two arrays run
        // in step: index 0 is the pair 3 to 5, index 1 the pair 4 to 6.
        EXPECT_EQ(r.txChannelCount, 2);
        EXPECT_EQ(r.rxChannelCount, 2);
        EXPECT_EQ(r.txChannels[0], 3);
        EXPECT_EQ(r.txChannels[1], 4);
        EXPECT_EQ(r.rxChannels[0], 5);
        EXPECT_EQ(r.rxChannels[1], 6);
        // This comes from the last argument of planSetRoute, 2 in this test.
        EXPECT_EQ(r.clockWord, 0x8000);  // "Recovery Clock"
        EXPECT_EQ(r.txSlot, 0);
        EXPECT_EQ(r.rxSlot, 0);
    }
}

TEST(RoutePlanner, SetRoutePlansNothingWithoutWhatItNeeds) {
    struct Case {
        const char* what;
        // Takes away one thing from selections that are otherwise good. The lambdas capture
        // nothing, which lets them convert to this plain function pointer.
        void (*spoil)(RouteSelections&, PendingPairs&);
    };
    const Case cases[] = {
        {"same site on both sides",
         [](RouteSelections& s, PendingPairs&) { s.rxSelection = s.txSelection; }},
        {"no pair pending", [](RouteSelections&, PendingPairs& p) { p.clear(); }},
        {"no current device", [](RouteSelections& s, PendingPairs&) { s.currentDeviceName.reset(); }},
        {"own entry gone", [](RouteSelections& s, PendingPairs&) { s.own.reset(); }},
        {"transmitting site gone", [](RouteSelections& s, PendingPairs&) { s.tx.reset(); }},
        {"receiving site gone", [](RouteSelections& s, PendingPairs&) { s.rx.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RouteSelections sites = alphaAndBravo("Alpha", "Bravo", true);
        PendingPairs pairs = twoPairs();
        // The plan has to exist before the spoiling, or a case could pass for a reason other than
        // the one it names.
        ASSERT_TRUE(planSetRoute(sites, pairs, 1).has_value());
        c.spoil(sites, pairs);
        EXPECT_FALSE(planSetRoute(sites, pairs, 1).has_value());
    }
}

TEST(RoutePlanner, ThisSiteTransmitsOnlyWhenItsDeviceNameIsTheWholeSiteName) {
    RouteSelections sites = alphaAndBravo("Alpha", "Bravo", true);
    // The transmitting site is still Alpha, but the names are compared whole, so this site no
    // longer counts as the transmitter and falls to the receiving side, although the receiving
    // site is Bravo.
    sites.currentDeviceName = "Alph";  // a prefix is another device
    const std::optional<RoutePlan> plan = planSetRoute(sites, twoPairs(), 1);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->local, LocalSide::Receive);
}

// The kind decides which other fields of the plan count. A direct route is ended by telling the
// other site to stop its half, StopReceiving when this site transmits and StopTransmitting when it
// receives. A relayed one is ended by giving back the relay port of this site's own end.
TEST(RoutePlanner, ClearRoute) {
    using Kind = ClearRoutePlan::Kind;
    struct Case {
        const char* what;
        const char* tx;
        const char* rx;
        bool direct;
        // Whether the receiving site's entry names the transmitting site as its source. Without
        // that there is no route to clear, and the plan is NoRoute.
        bool rxHasRoute;
        bool txListed;
        // The relay ports of the transmitting and the receiving end, where 0 means there is no
        // slot. With 14370 and 14380, Alpha gives back 14370 as the transmitter and 14380 as the
        // receiver.
        std::uint16_t relayTx;
        std::uint16_t relayRx;
        Kind kind;
        Opcode opcode;
        std::optional<UdpEndpoint> peer;
        char stopLetter;
        std::uint16_t relayPort;
    };
    // Columns that do not belong to a row's kind are fillers: the opcode, peer and stop letter are
    // compared for StopDirect only, the relay port for ReleaseRelay only.
    const Case cases[] = {
        {"no route on the receiving site", "Alpha", "Bravo", true, false, true, 0, 0,
         Kind::NoRoute, Opcode::StopReceiving, std::nullopt, 0, 0},
        {"direct, this site transmits", "Alpha", "Bravo", true, true, true, 0, 0,
         Kind::StopDirect, Opcode::StopReceiving, UdpEndpoint{kBravoPeer, 14361}, 't', 0},
        {"direct, this site receives", "Bravo", "Alpha", true, true, true, 0, 0,
         Kind::StopDirect, Opcode::StopTransmitting, UdpEndpoint{kBravoPeer, 14361}, 's', 0},
        {"direct, the transmitting site no longer listed", "Bravo", "Alpha", true, true, false,
         0, 0, Kind::StopDirect, Opcode::StopTransmitting, std::nullopt, 's', 0},
        {"relay without a slot", "Alpha", "Bravo", false, true, true, 0, 0, Kind::Nothing,
         Opcode::StopReceiving, std::nullopt, 0, 0},
        {"relay, this site transmits", "Alpha", "Bravo", false, true, true, 14370, 14380,
         Kind::ReleaseRelay, Opcode::StopReceiving, std::nullopt, 0, 14370},
        {"relay, this site receives", "Bravo", "Alpha", false, true, true, 14370, 14380,
         Kind::ReleaseRelay, Opcode::StopReceiving, std::nullopt, 0, 14380},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RouteSelections sites = alphaAndBravo(c.tx, c.rx, c.direct);
        if (c.rxHasRoute) sites.rx->routeTxName = SiteName(c.tx);
        // Only the entry goes; the selected name stays, so the stop packet can still name the
        // transmitting site. With no entry there is no address to send to, hence a plan without a
        // peer.
        if (!c.txListed) sites.tx.reset();
        const ClearRoutePlan plan = planClearRoute(sites, c.relayTx, c.relayRx);
        EXPECT_EQ(plan.kind, c.kind);
        if (c.kind == Kind::StopDirect) {
            EXPECT_EQ(plan.packet.opcode, c.opcode);
            EXPECT_EQ(plan.packet.peer, c.peer);
            EXPECT_EQ(plan.stopLetter, c.stopLetter);
            // The stop packet names the receiving site by its public address, even for a direct
            // route that was set up between peer addresses.
            EXPECT_EQ(plan.packet.route.rxAddress, sites.rx->publicAddress);
            EXPECT_EQ(plan.packet.route.txName, SiteName(c.tx));
            EXPECT_EQ(plan.packet.route.rxName, SiteName(c.rx));
        }
        if (c.kind == Kind::ReleaseRelay) {
            EXPECT_EQ(plan.relayPort, c.relayPort);
        }
    }
}

// Apart from the missing part these selections hold a direct route that could be cleared, and the
// answer is Nothing, not NoRoute.
TEST(RoutePlanner, ClearRouteDoesNothingWithoutADeviceOrAnOwnEntry) {
    for (int spoil = 0; spoil < 2; ++spoil) {
        RouteSelections sites = alphaAndBravo("Alpha", "Bravo", true);
        sites.rx->routeTxName = SiteName("Alpha");
        if (spoil == 0) sites.currentDeviceName.reset();
        if (spoil == 1) sites.own.reset();
        EXPECT_EQ(planClearRoute(sites, 14370, 0).kind, ClearRoutePlan::Kind::Nothing);
    }
}

// This site's own link address comes only from the peer's address report; when that was
// lost (own peerAddress 0), Set Route and a route sent again over a link made again name the
// endpoint where the peer hears this site: its public one, or on a shared LAN (the peer
// answers from its device's address) its device and engine port. Never 0.0.0.0.
TEST(RoutePlanner, ALostAddressReportLeavesNoZeroAddressInTheRoute) {
    // The zero peer address marks the lost report. The engine port differs from the public port
    // 14350, so the expected endpoint shows which one was chosen.
    PeerInfo ownUnreported = kAlpha;
    ownUnreported.peerAddress = 0;
    ownUnreported.peerPort = 0;
    ownUnreported.enginePort = 14377;
    PeerInfo bravoOnLan = kBravo;
    // A peer address equal to the site's device address is the sign of a shared LAN. Bravo's peer
    // port stays 14361.
    bravoOnLan.peerAddress = kBravo.deviceAddress;
    struct Case {
        const char* what;
        const char* tx;
        const char* rx;
        PeerInfo bravo;
        UdpEndpoint own;  // where the route names this site
    } cases[] = {
        {"this site transmits", "Alpha", "Bravo", kBravo, {kAlphaPublic, 14350}},
        {"this site receives", "Bravo", "Alpha", kBravo, {kAlphaPublic, 14350}},
        {"a shared LAN", "Alpha", "Bravo", bravoOnLan, {kAlpha.deviceAddress, 14377}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The helper fills in the entries with a reported address, so all that describe Alpha, and
        // Bravo's too, are replaced before planning.
        RouteSelections s = alphaAndBravo(c.tx, c.rx, true);
        s.own = ownUnreported;
        const bool alphaTx = std::string(c.tx) == "Alpha";
        s.tx = alphaTx ? ownUnreported : c.bravo;
        s.rx = alphaTx ? c.bravo : ownUnreported;
        const std::optional<RoutePlan> set = planSetRoute(s, twoPairs(), 0);
        ASSERT_TRUE(set);
        // Starts from the route just planned and the current entries, as when a link has been made
        // again. It has to end at the same endpoints as the first plan, so both go through the
        // same checks.
        const std::optional<RoutePlan> again =
            planRouteAgain(set->route, std::string("Alpha"), s.tx, s.rx);
        ASSERT_TRUE(again);
        for (const RoutePlan* plan : {&*set, &*again}) {
            const CRouteInfo& r = plan->route;
            const UdpEndpoint own = alphaTx ? UdpEndpoint{r.txAddress, r.txPort}
                                            : UdpEndpoint{r.rxAddress, r.rxPort};
            const UdpEndpoint peer = alphaTx ? UdpEndpoint{r.rxAddress, r.rxPort}
                                             : UdpEndpoint{r.txAddress, r.txPort};
            EXPECT_EQ(own, c.own);
            EXPECT_EQ(peer, (UdpEndpoint{c.bravo.peerAddress, c.bravo.peerPort}));
            // The packet goes to the same place that the route names for the other site.
            EXPECT_EQ(plan->peer, (UdpEndpoint{c.bravo.peerAddress, c.bravo.peerPort}));
        }
    }
}

TEST(RoutePlanner, ADirectStreamToAPublicPortGoesWhereTheLinkToTheReceivingSiteRuns) {
    // Alpha's route names Alpha where it believes it is heard; this site links to Alpha at
    // kAlphaPublic:40040 (its router gave this destination a port of its own).
    PeerInfo alpha = kAlpha;
    // The link's port 40040 differs from the public port 14350 while the address is the same, so
    // the port alone shows whether the link or the route decided.
    alpha.peerAddress = kAlphaPublic;
    alpha.peerPort = 40040;
    PeerInfo unlinked = alpha;
    // A peer address of 0 stands for a site without a link.
    unlinked.peerAddress = 0;
    const auto named = [](std::uint32_t address, std::uint16_t port) {
        CRouteInfo r;
        r.rxAddress = address;
        r.rxPort = port;
        return r;
    };
    struct Case {
        const char* what;
        CRouteInfo route;
        std::optional<PeerInfo> rx;
        UdpEndpoint to;
    } cases[] = {
        // No report told Alpha where it is heard: it names its public port.
        {"its public port: the link's", named(kAlphaPublic, 14350), alpha, {kAlphaPublic, 40040}},
        // A port a report told it is taken as it is.
        {"a reported port", named(kAlphaPublic, 40500), alpha, {kAlphaPublic, 40500}},
        {"no link", named(kAlphaPublic, 14350), unlinked, {kAlphaPublic, 14350}},
        {"not listed", named(kAlphaPublic, 14350), std::nullopt, {kAlphaPublic, 14350}},
        {"another address", named(kAlphaPeer, 14350), alpha, {kAlphaPeer, 14350}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(transmitDestination(c.route, c.rx), c.to) << c.what;
    }
}

// The fourth failure in a row gives up and sets the count back to 0, so a fifth is treated as a
// first one and gets its retry.
TEST(ConnectRetries, ThreeRetriesThenTheFailureAndTheCountStartsAgain) {
    ConnectRetries retries;
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(retries.connectFailed("Bravo"), ConnectRetries::Step::Retry) << i;
        EXPECT_EQ(retries.count(), i);
        EXPECT_TRUE(retries.timerRunning());
    }
    EXPECT_EQ(retries.connectFailed("Bravo"), ConnectRetries::Step::GiveUp);
    EXPECT_EQ(retries.count(), 0);
    EXPECT_EQ(retries.connectFailed("Bravo"), ConnectRetries::Step::Retry);
}

using Kind = ConnectRetries::TimerStep::Kind;

TEST(ConnectRetries, TheTimerWaitsForANewPeerListThenNamesTheSite) {
    ConnectRetries retries;
    retries.peerListArrived();  // a list from before the failure does not count
    ASSERT_EQ(retries.connectFailed("Bravo"), ConnectRetries::Step::Retry);
    // No list has come since the failure, so the timer goes on and nothing is connected.
    EXPECT_EQ(retries.timerFired().kind, Kind::Wait);
    EXPECT_TRUE(retries.timerRunning());
    retries.peerListArrived();
    const ConnectRetries::TimerStep step = retries.timerFired();
    EXPECT_EQ(step.kind, Kind::Connect);
    EXPECT_EQ(step.peer, "Bravo");
    // The retry uses up the timer; only another failed connect starts it again.
    EXPECT_FALSE(retries.timerRunning());
}

// A lost list must not keep the timer waiting for ever: every 10 s (50 ticks of 200 ms) the list
// is asked for again, twice, and 10 s after that the failure is reported.
TEST(ConnectRetries, TheWaitForALostListIsBounded) {
    ConnectRetries retries;
    ASSERT_EQ(retries.connectFailed("Bravo"), ConnectRetries::Step::Retry);
    // Two failures bring the count to 2, so the 0 checked after giving up shows a real reset.
    ASSERT_EQ(retries.connectFailed("Bravo"), ConnectRetries::Step::Retry);
    std::vector<std::pair<int, Kind>> steps;  // tick number and what it asked for
    // The limit of 200 ends the loop even if the timer never stopped, and lies 50 ticks past the
    // expected end, so a fourth step would show up in the list.
    for (int tick = 1; tick <= 200 && retries.timerRunning(); ++tick) {
        const Kind kind = retries.timerFired().kind;
        if (kind != Kind::Wait) steps.emplace_back(tick, kind);
    }
    EXPECT_EQ(steps, (std::vector<std::pair<int, Kind>>{
                         {50, Kind::AskForList}, {100, Kind::AskForList}, {150, Kind::GiveUp}}));
    EXPECT_EQ(retries.count(), 0);  // the next failure starts again at the first retry

    // A list that comes after an ask ends the wait as usual, and a new retry waits anew.
    ASSERT_EQ(retries.connectFailed("Bravo"), ConnectRetries::Step::Retry);
    // 49 ticks pass quietly and the 50th asks, the same point as in the first wait, so the ticks
    // counted before giving up do not carry over.
    for (int tick = 1; tick < 50; ++tick) ASSERT_EQ(retries.timerFired().kind, Kind::Wait);
    EXPECT_EQ(retries.timerFired().kind, Kind::AskForList);
    retries.peerListArrived();
    EXPECT_EQ(retries.timerFired().kind, Kind::Connect);
    ASSERT_EQ(retries.connectFailed("Bravo"), ConnectRetries::Step::Retry);
    // The wait before this one had already asked for the list at its tick 50; the new retry again
    // gets 49 quiet ticks.
    for (int tick = 1; tick < 50; ++tick) ASSERT_EQ(retries.timerFired().kind, Kind::Wait);
}

TEST(ConnectRetries, FindSiteIsACaseBlindPrefixSearch) {
    // The longer name stands ahead of the exact one on purpose: "bravo" gives index 1, the first
    // entry in list order that begins with it, and an exact match further down is not preferred.
    const std::vector<SiteName> items = {SiteName("alpha"), SiteName("BRAVO-2"), SiteName("Bravo")};
    EXPECT_EQ(ConnectRetries::findSite(items, "bravo"), std::optional<std::size_t>(1));
    EXPECT_EQ(ConnectRetries::findSite(items, "ALPHA"), std::optional<std::size_t>(0));
    EXPECT_EQ(ConnectRetries::findSite(items, "Charlie"), std::nullopt);
    // The prefix rule runs one way: the entry has to begin with the name sought, so "alpha" does
    // not answer to the longer "alphabet".
    EXPECT_EQ(ConnectRetries::findSite(items, "alphabet"), std::nullopt);
}

}  // namespace
}  // namespace brisel
