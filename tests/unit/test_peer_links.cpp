// Direct links between sites: probes 'l', probe answers 'm', address reports 'i', link
// keep-alives 'z', disconnects 'y', connect with its probe sweeps or the LAN path, the responder.
#include <gtest/gtest.h>

#include <dirent.h>

#include <memory>
#include <string>

#include "client/client_messages.h"
#include "client/link_engine.h"
#include "client/probe_sweep.h"
#include "tests/unit/link_engine_harness.h"

namespace brisel::test {
namespace {

class PeerLinks : public EngineFixture {
protected:
    // Logged in as SiteA with SiteA and SiteB in the peer list, no direct link yet.
    void SetUp() override {
        EngineFixture::SetUp();
        loggedIn();
        own = registeredOwn();
        b = site("SiteB", kPeerAddress, peer.port());
        b.gatewayTag = {9, 9, 9, 9};
        b.deviceAddress = kPeerAddress;
        b.enginePort = peer.port();
        sendList({own, b});
        ASSERT_EQ(owner.waitForMessages(WM_PEER_LIST_UPDATED).size(), 1u);
    }
    PeerInfo entry(const std::string& name) const {
        return engine.findPeer(SiteName(name)).value_or(PeerInfo{});
    }
    // SiteB probes this site from the peer endpoint: SiteB's entry gets the peer's address.
    // Unless this site is linking to SiteB already (a connect), SiteB asks for the link first.
    void linkFromPeer(bool askFirst = true) {
        if (askFirst) linkingTo(b);
        const std::size_t answers = owner.sent('m').size();
        sendFrom(peer, build(Opcode::Probe, 0, b));
        ASSERT_EQ(owner.waitForSent('m', answers + 1).size(), answers + 1);
    }
    // SiteA as SiteB sees it: with the address SiteB heard it from.
    PeerInfo ownAsSeen(std::uint16_t peerPort) const {
        PeerInfo seen = own;
        seen.peerAddress = kEngineAddress;
        seen.peerPort = peerPort;
        return seen;
    }

    PeerInfo own;
    PeerInfo b;
};

TEST_F(PeerLinks, ProbeIsAnsweredAndTeachesThePeersAddressOnce) {
    linkingTo(b);
    sendFrom(peer, build(Opcode::Probe, 0, b));
    const auto answers = owner.waitForSent('m');
    ASSERT_EQ(answers.size(), 1u);
    const SentPacket& m = answers[0];
    EXPECT_EQ(m.bytes.size(), 236u);
    EXPECT_EQ(m.addressNet, kPeerAddress);
    EXPECT_EQ(m.port, peer.port());
    EXPECT_EQ(m.record().name, own.name);
    const PeerInfo seen = readSecondPeerInfo(m.bytes).value();
    EXPECT_EQ(seen.name, b.name);
    EXPECT_EQ(seen.peerAddress, kPeerAddress);
    EXPECT_EQ(seen.peerPort, peer.port());
    EXPECT_EQ(entry("SiteB").peerAddress, kPeerAddress);

    const auto learned = owner.waitForMessages(WM_PEER_ADDRESS);
    ASSERT_EQ(learned.size(), 1u);
    EXPECT_EQ(learned[0].wParam, static_cast<std::intptr_t>(kPeerAddress));
    EXPECT_EQ(learned[0].lParam, (std::intptr_t{b.publicPort} << 16) | peer.port());
    EXPECT_EQ(owner.waitForMessages(WM_PEER_CONNECTED).size(), 1u);

    // The same source again: answered and reported connected, but nothing new learned.
    sendFrom(peer, build(Opcode::Probe, 0, b));
    EXPECT_EQ(owner.waitForSent('m', 2).size(), 2u);
    EXPECT_EQ(owner.waitForMessages(WM_PEER_CONNECTED, 2).size(), 2u);
    EXPECT_EQ(owner.messages(WM_PEER_ADDRESS).size(), 1u);

    // A probe from a site that is not in the list is ignored.
    sendFrom(stranger, build(Opcode::Probe, 0, site("SiteZ", kStrangerAddress, 1)));
    sync(stranger);
    EXPECT_EQ(owner.sent('m').size(), 2u);
}

TEST_F(PeerLinks, ProbeAnswerAdoptsThisSitesRecordAndReportsItBack) {
    linkingTo(b);
    const PeerInfo seen = ownAsSeen(40001);
    sendFrom(peer, build(Opcode::ProbeAnswer, 0, b, seen));
    const auto reports = owner.waitForSent('i');
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].bytes.size(), 120u);
    EXPECT_EQ(reports[0].addressNet, kPeerAddress);
    EXPECT_EQ(reports[0].port, peer.port());
    EXPECT_EQ(reports[0].record().name, b.name);
    EXPECT_EQ(reports[0].record().peerAddress, kPeerAddress);

    ASSERT_EQ(owner.waitForMessages(WM_LOGIN_ADDRESS, 2).size(), 2u);
    EXPECT_EQ(ownRecordBesidesFeatures(engine.ownRecord(), seen), seen);
    EXPECT_EQ(entry("SiteA").peerPort, 40001);
    EXPECT_EQ(entry("SiteB").peerAddress, kPeerAddress);
    EXPECT_EQ(entry("SiteB").peerPort, peer.port());
    // 1030, then 1043 with the peer's addresses, then 1042 with this site's new peer port.
    std::vector<std::uint32_t> order;
    for (const ReceivedMessage& m : owner.messages()) order.push_back(m.id);
    const std::vector<std::uint32_t> tail(order.end() - 3, order.end());
    EXPECT_EQ(tail,
              (std::vector<std::uint32_t>{WM_PEER_CONNECTED, WM_PEER_ADDRESS, WM_LOGIN_ADDRESS}));
    EXPECT_EQ(owner.messages(WM_PEER_ADDRESS)[0].lParam,
              (std::intptr_t{b.publicPort} << 16) | peer.port());
    EXPECT_EQ(owner.messages(WM_LOGIN_ADDRESS)[1].wParam, 0);
    EXPECT_EQ(owner.messages(WM_LOGIN_ADDRESS)[1].lParam, 40001);

    // Again from the same source: reported back and connected, nothing adopted.
    sendFrom(peer, build(Opcode::ProbeAnswer, 0, b, ownAsSeen(40002)));
    EXPECT_EQ(owner.waitForSent('i', 2).size(), 2u);
    sync(peer);
    EXPECT_EQ(engine.ownRecord().peerPort, 40001);
    EXPECT_EQ(owner.messages(WM_LOGIN_ADDRESS).size(), 2u);
}

TEST_F(PeerLinks, ProbeAnswerThatIsShortOrAboutAnotherSiteLeavesTheOwnRecord) {
    linkingTo(b);
    const auto m = build(Opcode::ProbeAnswer, 0, b, ownAsSeen(40001));
    sendFrom(peer, Bytes(m.data(), 235));
    sync(peer);
    EXPECT_TRUE(owner.sent('i').empty());
    EXPECT_EQ(entry("SiteB").peerAddress, 0u);

    PeerInfo aboutB = b;
    aboutB.peerAddress = kStrangerAddress;
    aboutB.peerPort = 40009;
    sendFrom(peer, build(Opcode::ProbeAnswer, 0, b, aboutB));
    EXPECT_EQ(owner.waitForSent('i').size(), 1u);
    EXPECT_EQ(engine.ownRecord(), own);
    EXPECT_EQ(entry("SiteB").peerAddress, kPeerAddress);  // the sender's address is learned
    EXPECT_EQ(entry("SiteB").peerPort, peer.port());
}

TEST_F(PeerLinks, AddressReportUpdatesOnlyThisSitesOwnRecord) {
    linkFromPeer();  // the peer's address passes the sender check from now on
    const std::size_t reported = owner.messages(WM_LOGIN_ADDRESS).size();

    sendFrom(peer, build(Opcode::AddressReport, 0, ownAsSeen(777)));
    const auto address = owner.waitForMessages(WM_LOGIN_ADDRESS, reported + 1);
    ASSERT_EQ(address.size(), reported + 1);
    EXPECT_EQ(address.back().wParam, 0);
    EXPECT_EQ(address.back().lParam, 777);
    PeerInfo expected = own;
    expected.peerAddress = kEngineAddress;
    expected.peerPort = 777;
    EXPECT_EQ(engine.ownRecord(), expected);
    EXPECT_EQ(entry("SiteA"), expected);

    // The same port again changes nothing; a record of another site (the server relays those)
    // neither replaces the own record nor touches that site's entry; a stranger is not heard.
    PeerInfo otherSite = b;
    otherSite.peerAddress = kStrangerAddress;
    otherSite.peerPort = 999;
    sendFrom(peer, build(Opcode::AddressReport, 0, ownAsSeen(777)));
    sendFrom(server, build(Opcode::AddressReport, 0, otherSite));
    sendFrom(stranger, build(Opcode::AddressReport, 0, ownAsSeen(888)));
    sync(peer);
    sync(server);
    sync(stranger);
    EXPECT_EQ(owner.messages(WM_LOGIN_ADDRESS).size(), reported + 1);
    EXPECT_EQ(engine.ownRecord(), expected);
    EXPECT_EQ(entry("SiteB").peerAddress, kPeerAddress);
    EXPECT_EQ(entry("SiteB").peerPort, peer.port());
}

TEST_F(PeerLinks, WhereThePeersHearThisSiteOutlivesANewList) {
    linkFromPeer();
    sendFrom(peer, build(Opcode::AddressReport, 0, ownAsSeen(777)));
    sync(peer);
    ASSERT_EQ(engine.ownRecord().peerPort, 777);
    // The server lists this site with a stale peer field of its own; the port the peers
    // reported stays (a route that ends here tells the sender to send there).
    PeerInfo listed = own;
    listed.peerAddress = kStrangerAddress;
    listed.peerPort = 4000;
    sendList({listed, b});
    ASSERT_EQ(owner.waitForMessages(WM_PEER_LIST_UPDATED, 2).size(), 2u);
    EXPECT_EQ(entry("SiteA").peerAddress, kEngineAddress);
    EXPECT_EQ(entry("SiteA").peerPort, 777);
    // After a disconnect nothing is known of it: the list's entry as it comes, link cleared.
    engine.disconnect(b.name);
    sendList({listed, b});
    ASSERT_EQ(owner.waitForMessages(WM_PEER_LIST_UPDATED, 3).size(), 3u);
    EXPECT_EQ(entry("SiteA").peerAddress, 0u);
    EXPECT_EQ(entry("SiteA").peerPort, 4000);
}

TEST_F(PeerLinks, LinkKeepAliveIsAnsweredToItsSourceWhateverTheLinkState) {
    sendFrom(stranger, build(Opcode::LinkKeepAlive, 0, PeerInfo{}));
    const auto answers = owner.waitForSent('{');
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].bytes.size(), 120u);
    EXPECT_EQ(answers[0].addressNet, kStrangerAddress);
    // Anyone but a linked site gets the name alone; the linked site, from its link and named
    // in its keep-alive, the whole record.
    PeerInfo nameOnly;
    nameOnly.name = own.name;
    EXPECT_EQ(answers[0].record(), nameOnly);
    linkFromPeer();
    sendFrom(stranger, build(Opcode::LinkKeepAlive, 0, b));
    sendFrom(peer, build(Opcode::LinkKeepAlive, 0, b));
    const auto more = owner.waitForSent('{', 3);
    ASSERT_EQ(more.size(), 3u);
    EXPECT_EQ(more[1].addressNet, kStrangerAddress);
    EXPECT_EQ(more[1].record(), nameOnly);
    EXPECT_EQ(more[2].addressNet, kPeerAddress);
    EXPECT_EQ(more[2].record().name, own.name);
    EXPECT_EQ(more[2].record().deviceAddress, own.deviceAddress);
    EXPECT_EQ(more[2].record().enginePort, own.enginePort);
    // The answer itself is dropped.
    sendFrom(peer, build(Opcode::LinkKeepAliveAnswer, 0, b));
    sync(peer);
    EXPECT_EQ(owner.sent('{').size(), 4u);
}

TEST_F(PeerLinks, DisconnectFromThePeerClearsTheLinkAndIsReported) {
    linkFromPeer();
    sendFrom(peer, build(Opcode::AddressReport, 0, ownAsSeen(777)));
    ASSERT_EQ(owner.waitForMessages(WM_LOGIN_ADDRESS, 2).size(), 2u);

    sendFrom(peer, build(Opcode::Disconnect, 0, b));
    EXPECT_EQ(owner.waitForMessages(WM_PEER_DISCONNECTED).size(), 1u);
    EXPECT_EQ(engine.ownRecord().peerAddress, 0u);
    EXPECT_EQ(engine.ownRecord().peerPort, 0);
    for (const char* name : {"SiteA", "SiteB"}) {
        EXPECT_EQ(entry(name).peerAddress, 0u) << name;
        EXPECT_EQ(entry(name).peerPort, 0) << name;
    }
}

TEST_F(PeerLinks, DisconnectSendsOnlyOverADirectLink) {
    const std::size_t before = owner.sent().size();
    engine.disconnect(b.name);
    engine.disconnect(SiteName("Nobody"));
    EXPECT_EQ(owner.sent().size(), before);

    linkFromPeer();
    engine.disconnect(b.name);
    const auto disconnects = owner.sent('y');
    ASSERT_EQ(disconnects.size(), 1u);
    EXPECT_EQ(disconnects[0].addressNet, kPeerAddress);
    EXPECT_EQ(disconnects[0].port, peer.port());
    EXPECT_EQ(disconnects[0].record().name, own.name);
    EXPECT_EQ(entry("SiteB").peerAddress, 0u);
    EXPECT_EQ(entry("SiteB").peerPort, 0);
}

TEST_F(PeerLinks, ConnectThroughTheServerSweepsAcrossThePortWrapThenKeepsTheLinkAlive) {
    b.publicPort = 65530;
    sendList({own, b});
    ASSERT_EQ(owner.waitForMessages(WM_PEER_LIST_UPDATED, 2).size(), 2u);

    engine.connect(b.name);
    EXPECT_EQ(engine.currentPeer(), b.name);
    const auto requests = owner.waitForSent('p');
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes.size(), 152u);
    EXPECT_EQ(requests[0].aux(), kReachModeProbe);
    EXPECT_EQ(requests[0].addressNet, server.address());
    EXPECT_EQ(requests[0].record().name, own.name);
    EXPECT_EQ(readTargetName(requests[0].bytes), b.name);

    const auto probes = owner.waitForSent('l', kProbesPerSweep);
    ASSERT_GE(probes.size(), kProbesPerSweep);
    for (unsigned k = 0; k < kProbesPerSweep; ++k) {
        EXPECT_EQ(probes[k].addressNet, kPeerAddress);
        EXPECT_EQ(probes[k].port, static_cast<std::uint16_t>(65530 + k)) << k;
        EXPECT_EQ(probes[k].record().name, own.name);
    }
    EXPECT_EQ(probes[5].port, 65535);
    EXPECT_EQ(probes[6].port, 0);
    EXPECT_EQ(probes[31].port, 25);

    // The peer's probe gets through: the sweeps end after the current one, and 3 s later the
    // link keep-alive starts, every 8 s, to where the peer was heard.
    linkFromPeer(false);
    // The clock stands at 0: the server keep-alive is due at 9000, the link's at 3000, 11000.
    ASSERT_TRUE(owner.clock_.waitForWaiters(2));  // keep-alive to the server and the settle wait
    EXPECT_EQ(owner.sent('l').size() % kProbesPerSweep, 0u);
    owner.clock_.advance(2'999);
    EXPECT_EQ(owner.clock_.blockedCount(), 2u);  // the settle wait goes on
    EXPECT_TRUE(owner.sent('z').empty());
    owner.clock_.advance(1);
    const auto keepAlives = owner.waitForSent('z');
    ASSERT_EQ(keepAlives.size(), 1u);
    EXPECT_EQ(keepAlives[0].addressNet, kPeerAddress);
    EXPECT_EQ(keepAlives[0].port, peer.port());
    ASSERT_TRUE(owner.clock_.waitForWaiters(2));
    // Its answer 30 ms later on the clock is the link's first round trip.
    owner.clock_.advance(30);
    sendFrom(peer, build(Opcode::LinkKeepAliveAnswer, 0, b));
    sync(peer);
    std::optional<LinkState> state;
    for (const auto& [name, s] : engine.linkStates())
        if (name == b.name) state = s;
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->kind, LinkKind::Direct);
    EXPECT_GE(state->probes, kProbesPerSweep);
    ASSERT_TRUE(state->rttMs.has_value());
    EXPECT_DOUBLE_EQ(*state->rttMs, 30.0);
    owner.clock_.advance(5'970);  // 9000: the keep-alive to the server
    ASSERT_EQ(owner.waitForSent('k', 2).size(), 2u);
    ASSERT_TRUE(owner.clock_.waitForWaiters(2));
    owner.clock_.advance(1'999);  // 7999 ms after the first link keep-alive
    EXPECT_EQ(owner.clock_.blockedCount(), 2u);
    EXPECT_EQ(owner.sent('z').size(), 1u);
    owner.clock_.advance(1);
    EXPECT_EQ(owner.waitForSent('z', 2).size(), 2u);
    EXPECT_TRUE(owner.messages(WM_PEER_CONNECT_FAILED).empty());

    // disconnect() ends the link keep-alive before it sends 'y'.
    ASSERT_TRUE(owner.clock_.waitForWaiters(2));
    engine.disconnect(b.name);
    EXPECT_EQ(owner.sent('y').size(), 1u);
    owner.clock_.advance(80'000);
    sync(stranger);
    EXPECT_EQ(owner.sent('z').size(), 2u);
}

TEST_F(PeerLinks, ConnectFollowsItsPeerByNameAcrossANewList) {
    engine.connect(b.name);
    ASSERT_GE(owner.waitForSent('l', 1).size(), 1u);
    // A new, longer list while the probe thread sweeps: every entry moves.
    std::vector<PeerInfo> sites;
    for (int i = 0; i < 30; ++i) sites.push_back(site("Other" + std::to_string(i), 0, 1));
    sites.push_back(b);
    sites.push_back(own);
    sendList(sites);
    ASSERT_EQ(owner.waitForMessages(WM_PEER_LIST_UPDATED, 2).size(), 2u);

    linkFromPeer();
    ASSERT_TRUE(owner.clock_.waitForWaiters(2));
    owner.clock_.advance(3'000);
    const auto keepAlives = owner.waitForSent('z');
    ASSERT_EQ(keepAlives.size(), 1u);
    EXPECT_EQ(keepAlives[0].addressNet, kPeerAddress);
    EXPECT_EQ(keepAlives[0].port, peer.port());
}

std::optional<LinkState> stateOf(const LinkEngine& engine, const SiteName& site) {
    for (const auto& [name, state] : engine.linkStates())
        if (name == site) return state;
    return std::nullopt;
}

// A direct link outlives a client list that leaves its site where it was; when the list moves
// the site (its router gave it a new public port), the link is lost and probed again at once,
// through the server and at the new port, and reported once it is up and settled.
TEST_F(PeerLinks, AKeptLinkOutlivesAListAndIsMadeAgainWhenItsSiteMoves) {
    engine.connect(b.name);
    ASSERT_EQ(owner.waitForSent('p').size(), 1u);
    ASSERT_GE(owner.waitForSent('l').size(), 1u);  // probing: the link is not yet known
    linkFromPeer();
    ASSERT_TRUE(owner.clock_.waitForWaiters(2));  // the server keep-alive and the settle wait
    owner.clock_.advance(3'000);
    ASSERT_EQ(owner.waitForSent('z').size(), 1u);
    ASSERT_EQ(owner.waitForMessages(WM_LINK_RESTORED).size(), 1u);
    EXPECT_EQ(engine.takeRestoredLinks(), std::vector<SiteName>{b.name});

    sendList({own, b});
    ASSERT_EQ(owner.waitForMessages(WM_PEER_LIST_UPDATED, 2).size(), 2u);
    sync(peer);
    EXPECT_EQ(entry("SiteB").peerAddress, kPeerAddress);
    EXPECT_EQ(entry("SiteB").peerPort, peer.port());
    EXPECT_EQ(owner.sent('p').size(), 1u);
    EXPECT_EQ(stateOf(engine, b.name)->kind, LinkKind::Direct);

    b.publicPort = static_cast<std::uint16_t>(peer.port() + 100);
    const std::size_t probesBefore = owner.sent('l').size();
    sendList({own, b});
    const auto requests = owner.waitForSent('p', 2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(readTargetName(requests[1].bytes), b.name);
    const auto probes = owner.waitForSent('l', probesBefore + 1);
    ASSERT_GT(probes.size(), probesBefore);
    EXPECT_EQ(probes[probesBefore].port, b.publicPort);
    linkFromPeer();
    ASSERT_TRUE(owner.clock_.waitForWaiters(2));
    owner.clock_.advance(3'000);
    ASSERT_EQ(owner.waitForMessages(WM_LINK_RESTORED, 2).size(), 2u);
    EXPECT_EQ(engine.takeRestoredLinks(), std::vector<SiteName>{b.name});
    EXPECT_EQ(stateOf(engine, b.name)->kind, LinkKind::Direct);
    EXPECT_TRUE(owner.messages(WM_PEER_CONNECT_FAILED).empty());
    // Another port of the same address is a router's restart: nothing is asked.
    EXPECT_TRUE(owner.messages(WM_SITE_CAME_BACK).empty());
    EXPECT_FALSE(engine.held(b.name));
}

// A site this site had a link with comes back from another public address: the link is held.
// No request, no probe, no answer to its probes or requests, however long it waits, and the
// dialog is told; once the user trusts it, the link is made again at the new address and
// reported (the dialog then sends its routes again). Forgetting it gives the link up.
TEST_F(PeerLinks, ASiteBackFromAnotherAddressIsHeldUntilTheUserChooses) {
    engine.connect(b.name);
    ASSERT_EQ(owner.waitForSent('p').size(), 1u);
    ASSERT_GE(owner.waitForSent('l').size(), 1u);
    linkFromPeer();
    ASSERT_TRUE(owner.clock_.waitForWaiters(2));  // the server keep-alive and the settle wait
    owner.clock_.advance(3'000);
    ASSERT_EQ(owner.waitForMessages(WM_LINK_RESTORED).size(), 1u);
    engine.takeRestoredLinks();

    PeerInfo elsewhere = b;
    elsewhere.publicAddress = kStrangerAddress;
    elsewhere.publicPort = stranger.port();
    const std::size_t requests = owner.sent('p').size();
    const std::size_t probes = owner.sent('l').size();
    sendList({own, elsewhere});
    ASSERT_EQ(owner.waitForMessages(WM_SITE_CAME_BACK).size(), 1u);
    const auto returned = engine.takeReturnedSites();
    ASSERT_EQ(returned.size(), 1u);
    EXPECT_EQ(returned[0].name, b.name);
    EXPECT_EQ(returned[0].fromNet, kStrangerAddress);
    EXPECT_EQ(returned[0].wasNet, kPeerAddress);
    EXPECT_TRUE(engine.held(b.name));

    // A minute on the clock: the link loop looks at the link again and again, and makes nothing.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(owner.clock_.waitForWaiters(2)) << i;
        owner.clock_.advance(8'000);
    }
    ASSERT_TRUE(owner.clock_.waitForWaiters(2));
    // The site asks for a link and probes: nothing answers it.
    sendFrom(server, build(Opcode::ConnectRequest, kReachModeProbe, elsewhere));
    sendFrom(stranger, build(Opcode::Probe, 0, elsewhere));
    sync(server);
    sync(stranger);
    EXPECT_EQ(owner.sent('p').size(), requests);
    EXPECT_EQ(owner.sent('l').size(), probes);
    EXPECT_TRUE(owner.sent('q').empty());
    EXPECT_EQ(owner.sent('m').size(), 1u);  // the first link's answer alone
    EXPECT_EQ(entry("SiteB").peerAddress, 0u);
    EXPECT_EQ(owner.messages(WM_LINK_RESTORED).size(), 1u);
    EXPECT_EQ(owner.messages(WM_SITE_CAME_BACK).size(), 1u);  // told once

    // Trusted: a probing run through the server to the new address, and the link is up again.
    engine.trust(b.name);
    EXPECT_FALSE(engine.held(b.name));
    const auto again = owner.waitForSent('p', requests + 1);
    ASSERT_EQ(again.size(), requests + 1);
    EXPECT_EQ(readTargetName(again.back().bytes), b.name);
    const auto sweep = owner.waitForSent('l', probes + 1);
    ASSERT_GT(sweep.size(), probes);
    EXPECT_EQ(sweep[probes].addressNet, kStrangerAddress);
    const std::size_t answers = owner.sent('m').size();
    sendFrom(stranger, build(Opcode::Probe, 0, elsewhere));
    ASSERT_EQ(owner.waitForSent('m', answers + 1).size(), answers + 1);
    EXPECT_EQ(entry("SiteB").peerAddress, kStrangerAddress);
    ASSERT_TRUE(owner.clock_.waitForWaiters(2));
    owner.clock_.advance(3'000);
    ASSERT_EQ(owner.waitForMessages(WM_LINK_RESTORED, 2).size(), 2u);
    EXPECT_EQ(engine.takeRestoredLinks(), std::vector<SiteName>{b.name});

    // Back once more from a third address, and forgotten: given up, and nothing is asked again
    // when it moves on.
    PeerInfo third = b;
    third.publicAddress = kServerAddress;
    sendList({own, third});
    ASSERT_EQ(owner.waitForMessages(WM_SITE_CAME_BACK, 2).size(), 2u);
    ASSERT_EQ(engine.takeReturnedSites().size(), 1u);
    engine.forget(b.name);
    EXPECT_FALSE(engine.held(b.name));
    EXPECT_FALSE(engine.linked(b.name));
    EXPECT_EQ(stateOf(engine, b.name)->kind, LinkKind::Failed);
    sendList({own, elsewhere});
    ASSERT_EQ(owner.waitForMessages(WM_PEER_LIST_UPDATED, 4).size(), 4u);
    EXPECT_EQ(owner.messages(WM_SITE_CAME_BACK).size(), 2u);
}

// The route that ends at a site outlives a new list (Clear Route needs it); a route the list
// itself names is taken from the list.
TEST_F(PeerLinks, TheRouteFieldsOfASiteOutliveANewList) {
    CRouteInfo route;
    route.txName = own.name;
    route.rxName = b.name;
    route.txChannels[0] = 3;
    route.rxChannels[0] = 5;
    ASSERT_TRUE(engine.recordRouteFields(route));
    sendList({own, b});
    ASSERT_EQ(owner.waitForMessages(WM_PEER_LIST_UPDATED, 2).size(), 2u);
    EXPECT_EQ(entry("SiteB").routeTxName, own.name);
    EXPECT_EQ(entry("SiteB").routeRxChannels[0], 5);
    EXPECT_EQ(entry("SiteB").routeTxChannels[0], 3);
}

// The link keep-alive unanswered for two periods: the link is lost and probed again at once.
TEST_F(PeerLinks, AKeepAliveUnansweredForTwoPeriodsLosesTheLinkAndProbesAgain) {
    engine.connect(b.name);
    ASSERT_EQ(owner.waitForSent('p').size(), 1u);
    ASSERT_GE(owner.waitForSent('l').size(), 1u);  // probing: the link is not yet known
    linkFromPeer();  // the link counts from tick 0
    ASSERT_TRUE(owner.clock_.waitForWaiters(2));
    owner.clock_.advance(3'000);
    ASSERT_EQ(owner.waitForSent('z').size(), 1u);
    ASSERT_TRUE(owner.clock_.waitForWaiters(2));
    owner.clock_.advance(8'000);  // 11000: the second, still within two periods
    ASSERT_EQ(owner.waitForSent('z', 2).size(), 2u);
    ASSERT_TRUE(owner.clock_.waitForWaiters(2));
    EXPECT_EQ(owner.sent('p').size(), 1u);
    owner.clock_.advance(8'000);  // 19000: 16 s and more without an answer
    ASSERT_EQ(owner.waitForSent('z', 3).size(), 3u);
    const auto requests = owner.waitForSent('p', 2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(readTargetName(requests[1].bytes), b.name);
}

// A link the peer made is watched here by the peer's keep-alives: silent for 19 s it is lost
// (seen on the server keep-alive's beat, every 9 s), and when the peer has not made it again
// 20 s later, this site makes it.
TEST_F(PeerLinks, ALinkThePeerMadeIsLostWhenSilentAndMadeAgainHereWhenThePeerDoesNot) {
    linkFromPeer();  // at tick 0
    ASSERT_EQ(owner.waitForMessages(WM_PEER_CONNECTED).size(), 1u);  // the link's state is set
    for (std::size_t beat = 1; beat <= 6; ++beat) {
        SCOPED_TRACE(beat);
        ASSERT_TRUE(owner.clock_.waitForWaiters(1));
        owner.clock_.advance(9'000);
        ASSERT_EQ(owner.waitForSent('k', beat + 1).size(), beat + 1);
        sync(stranger);
        const LinkState state = *stateOf(engine, b.name);
        const LinkKind kind = state.kind;
        SCOPED_TRACE(linkStateText(b.name, state, engine.tickMs()));
        if (beat < 3) {
            EXPECT_EQ(kind, LinkKind::Direct);  // 18000: not yet 19 s
        }
        if (beat == 3) {
            EXPECT_EQ(kind, LinkKind::Lost);  // 27000
        }
        if (beat < 6) {
            EXPECT_TRUE(owner.sent('p').empty());  // 45000: 18 s after it was lost
        }
    }
    const auto requests = owner.waitForSent('p');  // 54000
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(readTargetName(requests[0].bytes), b.name);
}

// A site that asks for a link has none: the link this site holds to it is gone, and the
// responder probes towards it again.
TEST_F(PeerLinks, AConnectRequestFromALinkedSiteIsAnsweredWithProbes) {
    linkFromPeer();
    ASSERT_EQ(entry("SiteB").peerAddress, kPeerAddress);
    const std::size_t probesBefore = owner.sent('l').size();
    sendFrom(server, build(Opcode::ConnectRequest, kReachModeProbe, b));
    const auto probes = owner.waitForSent('l', probesBefore + 1);
    ASSERT_GT(probes.size(), probesBefore);
    EXPECT_EQ(probes[probesBefore].addressNet, kPeerAddress);
    EXPECT_EQ(probes[probesBefore].port, b.publicPort);
}

// This site's own probe or probe answer, come back from a NAT that reflects it, makes no link.
TEST_F(PeerLinks, ThisSitesOwnProbeComingBackMakesNoLink) {
    sendFrom(peer, build(Opcode::Probe, 0, own));
    sendFrom(peer, build(Opcode::ProbeAnswer, 0, own, ownAsSeen(14340)));
    sync(peer);
    EXPECT_TRUE(owner.sent('m').empty());
    EXPECT_TRUE(owner.sent('i').empty());
    EXPECT_EQ(entry("SiteA").peerAddress, 0u);
    EXPECT_EQ(engine.ownRecord().peerAddress, 0u);
    EXPECT_TRUE(engine.linkStates().empty());
}

// The life of a kept link in the link loop, on the test clock: up and settled (1046, 'z'), then
// lost when a new list shows its site at another address (here one the sweeps cannot reach:
// every probing run fails at once), probed again in runs 0, 5, 10, 20, 40 and 60 s apart, each
// with its request 'p' through the server, and given up after the sixth (failed, 1047).
TEST_F(PeerLinks, ALostLinkThatNoRunMakesAgainIsGivenUpAfterTheLastRun) {
    engine.connect(b.name);
    ASSERT_EQ(owner.waitForSent('p').size(), 1u);
    ASSERT_GE(owner.waitForSent('l').size(), 1u);
    linkFromPeer();
    ASSERT_TRUE(owner.clock_.waitForWaiters(2));  // the server keep-alive and the settle wait
    owner.clock_.advance(3'000);
    ASSERT_EQ(owner.waitForMessages(WM_LINK_RESTORED).size(), 1u);
    ASSERT_EQ(owner.waitForSent('z').size(), 1u);
    EXPECT_TRUE(engine.linked(b.name));

    b.publicAddress = 0;  // moved where no sweep goes
    sendList({own, b});
    // The first run at once; each next one after its wait.
    ASSERT_EQ(owner.waitForSent('p', 2).size(), 2u);
    const std::uint32_t waits[] = {5'000, 10'000, 20'000, 40'000, 60'000};
    std::size_t requests = 2;
    for (const std::uint32_t wait : waits) {
        SCOPED_TRACE(wait);
        ASSERT_TRUE(owner.clock_.waitForWaiters(2));  // the server keep-alive and the loop
        EXPECT_TRUE(engine.linked(b.name));           // lost, still being made again
        EXPECT_EQ(stateOf(engine, b.name)->kind, LinkKind::Lost);
        owner.clock_.advance(wait - 1);
        ASSERT_TRUE(owner.clock_.waitForWaiters(2));
        EXPECT_EQ(owner.sent('p').size(), requests);  // not before its wait is over
        owner.clock_.advance(1);
        ASSERT_EQ(owner.waitForSent('p', requests + 1).size(), requests + 1);
        ++requests;
    }
    ASSERT_EQ(owner.waitForMessages(WM_LINK_GIVEN_UP).size(), 1u);
    EXPECT_EQ(engine.takeGivenUpLinks(), std::vector<SiteName>{b.name});
    EXPECT_EQ(stateOf(engine, b.name)->kind, LinkKind::Failed);
    EXPECT_FALSE(engine.linked(b.name));
    EXPECT_EQ(owner.sent('p').size(), 7u);  // the connect's and six runs'
    EXPECT_TRUE(owner.messages(WM_PEER_CONNECT_FAILED).empty());
}

// The threads of this process (/proc/self/task), -1 when they cannot be counted.
int threadCount() {
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count;
}

// Links that this site made and keeps (keep-alives, the lost check, making them again) are kept
// by one loop for all of them: five kept links run no more threads than one.
TEST_F(PeerLinks, FiveKeptLinksRunNoMoreThreadsThanOne) {
    std::vector<std::unique_ptr<Endpoint>> peers;
    std::vector<PeerInfo> sites{own};
    for (int i = 0; i < 5; ++i) {
        peers.push_back(std::make_unique<Endpoint>(kPeerAddress));
        PeerInfo s = site("Kept" + std::to_string(i), kPeerAddress, peers.back()->port());
        s.gatewayTag = {9, 9, 9, static_cast<std::uint8_t>(i)};
        sites.push_back(s);
    }
    sendList(sites);
    ASSERT_EQ(owner.waitForMessages(WM_PEER_LIST_UPDATED, 2).size(), 2u);
    const auto keptLinks = [&] {
        int kept = 0;
        for (const auto& [name, state] : engine.linkStates()) {
            if (state.kind == LinkKind::Direct && state.owned) ++kept;
        }
        return kept;
    };
    // Connects to site i; its probe gets through; the link is kept once the connect's sweep
    // has ended (the keeping waits 3 s on the test clock before the first keep-alive).
    const auto makeLink = [&](int i) {
        const std::size_t answers = owner.sent('m').size();
        const std::uint16_t target = peers[static_cast<std::size_t>(i)]->port();
        const auto probed = [&] {
            for (const SentPacket& p : owner.sent('l'))
                if (p.port == target) return true;
            return false;
        };
        engine.connect(sites[static_cast<std::size_t>(i) + 1].name);
        // The connect's own sweep has begun (its peer's address is cleared by then).
        const auto deadline = std::chrono::steady_clock::now() + kRealTimeout;
        while (!probed() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(probed());
        sendFrom(*peers[static_cast<std::size_t>(i)],
                 build(Opcode::Probe, 0, sites[static_cast<std::size_t>(i) + 1]));
        ASSERT_EQ(owner.waitForSent('m', answers + 1).size(), answers + 1);
    };
    // The thread count once the connects' threads have ended (bounded in real time).
    const auto settledThreads = [&](int keptWanted) {
        const auto deadline = std::chrono::steady_clock::now() + kRealTimeout;
        int last = -1;
        int stableFor = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            const int now = threadCount();
            stableFor = (now == last && keptLinks() == keptWanted) ? stableFor + 1 : 0;
            if (stableFor >= 20) break;  // 100 ms unchanged
            last = now;
            std::this_thread::sleep_for(5ms);
        }
        return last;
    };

    makeLink(0);
    const int withOne = settledThreads(1);
    ASSERT_GT(withOne, 0);
    for (int i = 1; i < 5; ++i) makeLink(i);
    const int withFive = settledThreads(5);
    EXPECT_EQ(keptLinks(), 5);
    EXPECT_LE(withFive, withOne);
}

struct LanCase {
    const char* name;
    bool sameGateway;
    bool samePublicAddress;
};
void PrintTo(const LanCase& c, std::ostream* os) {
    *os << c.name;
}

class PeerLinksLan : public PeerLinks, public ::testing::WithParamInterface<LanCase> {
protected:
    void SetUp() override {
        PeerLinks::SetUp();
        if (GetParam().sameGateway) b.gatewayTag = own.gatewayTag;
        if (GetParam().samePublicAddress) b.publicAddress = own.publicAddress;
        b.deviceAddress = kPeerAddress;
        b.enginePort = 14345;
        sendList({own, b});
        ASSERT_EQ(owner.waitForMessages(WM_PEER_LIST_UPDATED, 2).size(), 2u);
    }
};

TEST_P(PeerLinksLan, UnansweredLanProbeFallsBackToTheServerThenFailsOrTriesThePublicPath) {
    engine.connect(b.name);
    const auto probes = owner.waitForSent('l');
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].addressNet, kPeerAddress);
    EXPECT_EQ(probes[0].port, 14345);

    // Ten waits of 200 ms for an answer. A LAN wait ends only at its 200th millisecond; the
    // request to the server follows the tenth, not the ninth.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(owner.clock_.waitForWaiters(2));  // server keep-alive and the LAN wait
        EXPECT_TRUE(owner.sent('p').empty()) << i;
        owner.clock_.advance(199);
        EXPECT_EQ(owner.clock_.blockedCount(), 2u) << i;
        owner.clock_.advance(1);
    }
    const auto requests = owner.waitForSent('p');
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].aux(), kReachModeLan);
    EXPECT_EQ(requests[0].bytes.size(), 152u);
    EXPECT_EQ(readTargetName(requests[0].bytes), b.name);

    ASSERT_TRUE(owner.clock_.waitForWaiters(2));
    owner.clock_.advance(2'999);
    EXPECT_EQ(owner.clock_.blockedCount(), 2u);  // the fallback wait goes on
    EXPECT_TRUE(owner.messages(WM_LAN_CONNECT_FAILED).empty());
    owner.clock_.advance(1);
    if (!GetParam().sameGateway) {
        // One public address but two routers (a carrier-grade NAT): the public path next, as
        // between any two sites; here the peer's probe gets through.
        const auto publicRequests = owner.waitForSent('p', 2);
        ASSERT_EQ(publicRequests.size(), 2u);
        EXPECT_EQ(publicRequests[1].aux(), kReachModeProbe);
        // The sweep's first probe after the LAN one (more of the sweep may have gone by the
        // time they are read: it is paced in real time).
        const auto sweep = owner.waitForSent('l', 2);
        ASSERT_GE(sweep.size(), 2u);
        EXPECT_EQ(sweep[1].addressNet, b.publicAddress);
        EXPECT_EQ(sweep[1].port, b.publicPort);
        linkFromPeer();
        ASSERT_TRUE(owner.clock_.waitForWaiters(2));  // the link's settle wait
        EXPECT_TRUE(owner.messages(WM_LAN_CONNECT_FAILED).empty());
        return;
    }
    EXPECT_EQ(owner.waitForMessages(WM_LAN_CONNECT_FAILED).size(), 1u);
    EXPECT_EQ(owner.sent('l').size(), 1u);  // no sweeps on this path
    // The link's state says so too (it was "probing" since the connect).
    const auto states = engine.linkStates();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].second.kind, LinkKind::Failed);
}

TEST_P(PeerLinksLan, AnsweredLanProbeSendsNoRequestToTheServer) {
    engine.connect(b.name);
    ASSERT_EQ(owner.waitForSent('l').size(), 1u);
    sendFrom(peer, build(Opcode::ProbeAnswer, 0, b, ownAsSeen(14340)));
    ASSERT_EQ(owner.waitForSent('i').size(), 1u);
    // Drive the LAN thread's clock for longer than its waits take in all; it ends at its next
    // wake-up, after which only the server keep-alive waits.
    for (int i = 0; i < 25; ++i) {
        if (!owner.clock_.waitForWaiters(2, 300ms)) break;
        owner.clock_.advance(200);
    }
    engine.stop();  // joins the LAN thread
    EXPECT_TRUE(owner.sent('p').empty());
    EXPECT_TRUE(owner.messages(WM_LAN_CONNECT_FAILED).empty());
}

INSTANTIATE_TEST_SUITE_P(SharedLan, PeerLinksLan,
                         ::testing::Values(LanCase{"SameGatewayTag", true, false},
                                           LanCase{"SamePublicAddress", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PeerLinks, ForwardedConnectRequestStartsAResponder) {
    // Reach mode 1: one probe to the requester's LAN address.
    b.deviceAddress = kStrangerAddress;
    b.enginePort = 14399;
    sendList({own, b});
    ASSERT_EQ(owner.waitForMessages(WM_PEER_LIST_UPDATED, 2).size(), 2u);
    sendFrom(server, build(Opcode::ConnectRequest, kReachModeLan, b));
    const auto lanProbes = owner.waitForSent('l');
    ASSERT_EQ(lanProbes.size(), 1u);
    EXPECT_EQ(lanProbes[0].addressNet, kStrangerAddress);
    EXPECT_EQ(lanProbes[0].port, 14399);

    // Reach mode 0: sweeps towards the requester's public address until it is heard.
    sendFrom(server, build(Opcode::ConnectRequest, kReachModeProbe, b));
    const auto probes = owner.waitForSent('l', 1 + kProbesPerSweep);
    ASSERT_GE(probes.size(), 1 + kProbesPerSweep);
    EXPECT_EQ(probes[1].addressNet, kPeerAddress);
    EXPECT_EQ(probes[1].port, peer.port());
    EXPECT_EQ(probes[2].port, peer.port() + 1);
    linkFromPeer();
    engine.stop();
    EXPECT_TRUE(owner.messages(WM_PEER_CONNECT_FAILED).empty());  // a responder never reports

    // A flood of requests starts no more than kMaxResponders responders at once.
    ASSERT_TRUE(engine.open(owner.site(), kEngineAddress, 0));
    const std::size_t lists = owner.messages(WM_PEER_LIST_UPDATED).size();
    sendList({own, b});  // forgets the link, so that every responder sweeps
    ASSERT_EQ(owner.waitForMessages(WM_PEER_LIST_UPDATED, lists + 1).size(), lists + 1);
    // The same request again and again (its sender repeats it until answered) is one.
    for (int i = 0; i < 5; ++i) {
        sendFrom(server, build(Opcode::ConnectRequest, kReachModeProbe, b));
    }
    sync(stranger);
    EXPECT_EQ(engine.responderCount(), 1);
    // Requests from other engine ports (new logins) are new ones.
    for (int i = 0; i < kMaxResponders + 8; ++i) {
        PeerInfo asking = b;
        asking.enginePort = static_cast<std::uint16_t>(20000 + i);
        sendFrom(server, build(Opcode::ConnectRequest, kReachModeProbe, asking));
    }
    sync(stranger);
    EXPECT_EQ(engine.responderCount(), kMaxResponders);
    engine.stop();
    EXPECT_EQ(engine.responderCount(), 0);

    // A request naming a site outside the list starts nothing.
    ASSERT_TRUE(engine.open(owner.site(), kEngineAddress, 0));
    const std::size_t before = owner.sent('l').size();
    sendFrom(server, build(Opcode::ConnectRequest, kReachModeLan, site("Nobody", 0, 1)));
    sync(stranger);
    EXPECT_EQ(owner.sent('l').size(), before);
}


// Port prediction's requests (client/port_prediction.h): a request that offers the requester's
// run is answered through the server, marked as an answer (here without a run of this site's:
// an engine without a PortSender measures nothing), and the sweeps follow as for any request.
// An answer that no connect of this site waits for starts nothing at all.
TEST_F(PeerLinks, APredictionRequestIsAnsweredAndSweptAnAnswerAloneStartsNothing) {
    BasicPacket answer = build(Opcode::ConnectRequest, kReachModeProbe, b);
    writePredictionNote(MutableBytes(answer), PredictionNote{true, PortRun{41000, 1}});
    sendFrom(server, answer);
    sync(stranger);
    EXPECT_EQ(engine.responderCount(), 0);
    EXPECT_TRUE(owner.sent('l').empty());
    EXPECT_TRUE(owner.sent('p').empty());

    BasicPacket request = build(Opcode::ConnectRequest, kReachModeProbe, b);
    writePredictionNote(MutableBytes(request), PredictionNote{false, PortRun{41000, 40}});
    sendFrom(server, request);
    const auto answers = owner.waitForSent('p');
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].addressNet, server.address());
    EXPECT_EQ(answers[0].port, server.port());
    ASSERT_EQ(answers[0].bytes.size(), kConnectRequestSize);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&answers[0].bytes[120])), "SiteB");
    EXPECT_EQ(readPredictionNote(answers[0].bytes), (PredictionNote{true, std::nullopt}));
    const auto probes = owner.waitForSent('l', kProbesPerSweep);
    ASSERT_GE(probes.size(), kProbesPerSweep);
    EXPECT_EQ(probes[0].addressNet, kPeerAddress);
    EXPECT_EQ(probes[0].port, peer.port());
    linkFromPeer(false);
    // The same offer again (its sender repeats it while no answer came; this one came late) is
    // the request answered: the link stays up, and nothing is answered or swept again.
    ASSERT_TRUE(engine.linked(SiteName("SiteB")));
    const std::size_t probesBefore = owner.sent('l').size();
    sendFrom(server, request);
    sync(stranger);
    EXPECT_TRUE(engine.linked(SiteName("SiteB")));
    EXPECT_EQ(engine.findPeer(SiteName("SiteB"))->peerAddress, kPeerAddress);
    engine.stop();
    EXPECT_EQ(owner.sent('p').size(), 1u);
    EXPECT_LE(owner.sent('l').size(), probesBefore + kProbesPerSweep);
}

// What a linked site's packets may do, and who else may send them: each kind from each sender.
// SiteB is linked at the peer endpoint and SiteC at a third; a packet is acted on only from the
// link of the site it names (an address report: naming this site), a route request only
// between this site and the sender at the sender's address. The server's stops and address
// reports count as before; the kinds only peers send do not come from it.

inline constexpr std::uint32_t kThirdAddress = ipv4FromOctets(127, 0, 0, 5);

enum class Kind { RouteTransmit, RouteReceive, StopReceiving, StopTransmitting, Disconnect,
                  AddressReport, LinkKeepAlive };
enum class From { BLink, BLinkNamingC, Stranger, Server };
enum class RouteEnds { BAndThis, CAndThis, BAtThird };

struct PeerPacketCase {
    const char* name;
    Kind kind;
    From from;
    bool actedOn;
    RouteEnds ends = RouteEnds::BAndThis;
};
void PrintTo(const PeerPacketCase& c, std::ostream* os) {
    *os << c.name;
}

class PeerPackets : public PeerLinks, public ::testing::WithParamInterface<PeerPacketCase> {
protected:
    void SetUp() override {
        PeerLinks::SetUp();
        c = site("SiteC", kThirdAddress, third.port());
        sendList({own, b, c});
        ASSERT_EQ(owner.waitForMessages(WM_PEER_LIST_UPDATED, 2).size(), 2u);
        linkFromPeer();
        linkingTo(c);
        const std::size_t answers = owner.sent('m').size();
        sendFrom(third, build(Opcode::Probe, 0, c));
        ASSERT_EQ(owner.waitForSent('m', answers + 1).size(), answers + 1);
        ASSERT_TRUE(engine.linked(b.name));
        ASSERT_TRUE(engine.linked(c.name));
        owner.clock_.advance(1000);  // a site heard now shows a new last-heard tick
    }
    CRouteInfo route(bool thisTransmits, RouteEnds ends) const {
        CRouteInfo r;
        const PeerInfo& other = ends == RouteEnds::CAndThis ? c : b;
        const std::uint32_t otherAt = ends == RouteEnds::BAtThird ? kThirdAddress : kPeerAddress;
        r.role = thisTransmits ? kRouteRoleTransmitter : kRouteRoleReceiver;
        r.txName = thisTransmits ? own.name : other.name;
        r.rxName = thisTransmits ? other.name : own.name;
        (thisTransmits ? r.rxAddress : r.txAddress) = otherAt;
        (thisTransmits ? r.rxPort : r.txPort) = peer.port();
        r.txChannelCount = 2;
        r.txChannels = {1, 2};
        r.rxChannelCount = 2;
        r.rxChannels = {1, 2};
        return r;
    }
    std::optional<Tick> lastHeard(const SiteName& site) const {
        for (const auto& [name, state] : engine.linkStates()) {
            if (name == site) return state.lastHeard;
        }
        return std::nullopt;
    }

    Endpoint third{kThirdAddress};
    PeerInfo c;
};

TEST_P(PeerPackets, AreTakenOnlyFromTheLinkOfTheSiteTheyName) {
    const PeerPacketCase& t = GetParam();
    Endpoint& from = t.from == From::Stranger ? stranger : t.from == From::Server ? server : peer;
    const PeerInfo& named = t.from == From::BLinkNamingC ? c : b;
    PeerInfo seen = ownAsSeen(777);  // an address report: this site as the sender sees it
    if (t.from == From::BLinkNamingC) seen.name = c.name;

    std::uint32_t message = 0;
    switch (t.kind) {
        case Kind::RouteTransmit:
        case Kind::RouteReceive: {
            const bool transmits = t.kind == Kind::RouteTransmit;
            sendFrom(from, build(Opcode::RouteRequest, 0, named, route(transmits, t.ends)));
            message = transmits ? WM_ROUTE_TRANSMIT : WM_ROUTE_RECEIVE;
            break;
        }
        case Kind::StopReceiving:
        case Kind::StopTransmitting:
            sendFrom(from, build(t.kind == Kind::StopReceiving ? Opcode::StopReceiving
                                                               : Opcode::StopTransmitting,
                                 0, named, route(false, RouteEnds::BAndThis)));
            message = WM_ROUTE_STOP;
            break;
        case Kind::Disconnect:
            sendFrom(from, build(Opcode::Disconnect, 0, named));
            message = WM_PEER_DISCONNECTED;
            break;
        case Kind::AddressReport:
            sendFrom(from, build(Opcode::AddressReport, 0, seen));
            message = WM_LOGIN_ADDRESS;
            break;
        case Kind::LinkKeepAlive: {
            const std::size_t answers = owner.sent('{').size();
            sendFrom(from, build(Opcode::LinkKeepAlive, 0, named));
            ASSERT_EQ(owner.waitForSent('{', answers + 1).size(), answers + 1);  // answered
            break;
        }
    }
    sync(from);
    sync(peer);
    if (t.kind == Kind::LinkKeepAlive) {
        EXPECT_EQ(lastHeard(named.name) == owner.clock_.tickMs(), t.actedOn);
    } else if (message == WM_LOGIN_ADDRESS) {
        EXPECT_EQ(engine.ownRecord().peerPort == 777, t.actedOn);
    } else {
        EXPECT_EQ(owner.messages(message).size(), t.actedOn ? 1u : 0u);
    }
    if (!t.actedOn) {
        // Nothing of either link changed.
        EXPECT_TRUE(engine.linked(b.name));
        EXPECT_TRUE(engine.linked(c.name));
        EXPECT_EQ(entry("SiteB").peerAddress, kPeerAddress);
        EXPECT_EQ(entry("SiteB").peerPort, peer.port());
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachKindAndSender, PeerPackets,
    ::testing::Values(
        PeerPacketCase{"RouteTransmitFromBsLink", Kind::RouteTransmit, From::BLink, true},
        PeerPacketCase{"RouteReceiveFromBsLink", Kind::RouteReceive, From::BLink, true},
        PeerPacketCase{"RouteFromBsLinkNamingC", Kind::RouteTransmit, From::BLinkNamingC, false},
        PeerPacketCase{"RouteFromAStranger", Kind::RouteTransmit, From::Stranger, false},
        PeerPacketCase{"RouteFromTheServer", Kind::RouteTransmit, From::Server, false},
        PeerPacketCase{"RouteOfBToAThirdHost", Kind::RouteTransmit, From::BLink, false,
                       RouteEnds::BAtThird},
        PeerPacketCase{"RouteFromAThirdHostToB", Kind::RouteReceive, From::BLink, false,
                       RouteEnds::BAtThird},
        PeerPacketCase{"RouteBetweenThisSiteAndC", Kind::RouteTransmit, From::BLink, false,
                       RouteEnds::CAndThis},
        PeerPacketCase{"StopReceivingFromBsLink", Kind::StopReceiving, From::BLink, true},
        PeerPacketCase{"StopReceivingNamingC", Kind::StopReceiving, From::BLinkNamingC, false},
        PeerPacketCase{"StopReceivingFromAStranger", Kind::StopReceiving, From::Stranger, false},
        PeerPacketCase{"StopReceivingFromTheServer", Kind::StopReceiving, From::Server, true},
        PeerPacketCase{"StopTransmittingFromBsLink", Kind::StopTransmitting, From::BLink, true},
        PeerPacketCase{"StopTransmittingNamingC", Kind::StopTransmitting, From::BLinkNamingC,
                       false},
        PeerPacketCase{"StopTransmittingFromAStranger", Kind::StopTransmitting, From::Stranger,
                       false},
        PeerPacketCase{"StopTransmittingFromTheServer", Kind::StopTransmitting, From::Server,
                       true},
        PeerPacketCase{"DisconnectFromBsLink", Kind::Disconnect, From::BLink, true},
        PeerPacketCase{"DisconnectNamingC", Kind::Disconnect, From::BLinkNamingC, false},
        PeerPacketCase{"DisconnectFromAStranger", Kind::Disconnect, From::Stranger, false},
        PeerPacketCase{"DisconnectFromTheServer", Kind::Disconnect, From::Server, false},
        PeerPacketCase{"AddressReportFromBsLink", Kind::AddressReport, From::BLink, true},
        PeerPacketCase{"AddressReportNamingC", Kind::AddressReport, From::BLinkNamingC, false},
        PeerPacketCase{"AddressReportFromAStranger", Kind::AddressReport, From::Stranger, false},
        PeerPacketCase{"LinkKeepAliveFromBsLink", Kind::LinkKeepAlive, From::BLink, true},
        PeerPacketCase{"LinkKeepAliveNamingC", Kind::LinkKeepAlive, From::BLinkNamingC, false},
        PeerPacketCase{"LinkKeepAliveFromAStranger", Kind::LinkKeepAlive, From::Stranger, false},
        PeerPacketCase{"LinkKeepAliveFromTheServer", Kind::LinkKeepAlive, From::Server, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A probe or probe answer makes a link only for a site this site is linking to, from that
// site's public address (any port), or from its LAN address on a shared LAN; it never moves a
// link elsewhere.
struct ProbeCase {
    const char* name;
    bool answer;        // 'm' instead of 'l'
    bool linking;       // SiteB asked for a link through the server first
    bool fromStranger;  // from a third address instead of SiteB's public address
    bool sharedLan;     // SiteB on this site's LAN, the probe from its device address
    bool links;
};
void PrintTo(const ProbeCase& c, std::ostream* os) {
    *os << c.name;
}

class ProbesFrom : public PeerLinks, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbesFrom, LinkOnlyASiteBeingLinkedFromItsAddress) {
    const ProbeCase& t = GetParam();
    Endpoint& from = t.fromStranger ? stranger : peer;
    if (t.sharedLan) {
        b.gatewayTag = own.gatewayTag;
        b.publicAddress = kServerAddress;  // listed elsewhere: only the LAN address links
        sendList({own, b});
        ASSERT_EQ(owner.waitForMessages(WM_PEER_LIST_UPDATED, 2).size(), 2u);
    }
    if (t.linking) linkingTo(b);
    const std::size_t answers = owner.sent(t.answer ? 'i' : 'm').size();
    const auto answerPacket = build(Opcode::ProbeAnswer, 0, b, ownAsSeen(40001));
    const auto probePacket = build(Opcode::Probe, 0, b);
    sendFrom(from, t.answer ? Bytes(answerPacket) : Bytes(probePacket));
    sync(from);
    EXPECT_EQ(owner.sent(t.answer ? 'i' : 'm').size(), answers + (t.links ? 1 : 0));
    EXPECT_EQ(engine.linked(b.name), t.links);
    EXPECT_EQ(entry("SiteB").peerAddress, t.links ? from.address() : 0u);
    if (!t.links) {
        EXPECT_TRUE(owner.messages(WM_PEER_CONNECTED).empty());
        EXPECT_EQ(engine.ownRecord().peerPort, own.peerPort);
    }
}

TEST_F(PeerLinks, AProbeNamingALinkedSiteFromElsewhereDoesNotMoveTheLink) {
    linkFromPeer();
    for (const bool answer : {false, true}) {
        const auto answerPacket = build(Opcode::ProbeAnswer, 0, b, ownAsSeen(40001));
        const auto probePacket = build(Opcode::Probe, 0, b);
        sendFrom(stranger, answer ? Bytes(answerPacket) : Bytes(probePacket));
        sync(stranger);
        EXPECT_EQ(entry("SiteB").peerAddress, kPeerAddress) << answer;
        EXPECT_EQ(entry("SiteB").peerPort, peer.port()) << answer;
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachSender, ProbesFrom,
    ::testing::Values(ProbeCase{"ProbeWhileLinking", false, true, false, false, true},
                      ProbeCase{"AnswerWhileLinking", true, true, false, false, true},
                      ProbeCase{"ProbeUnasked", false, false, false, false, false},
                      ProbeCase{"AnswerUnasked", true, false, false, false, false},
                      ProbeCase{"ProbeFromAStranger", false, true, true, false, false},
                      ProbeCase{"AnswerFromAStranger", true, true, true, false, false},
                      ProbeCase{"ProbeOnTheLan", false, false, false, true, true},
                      ProbeCase{"AnswerOnTheLan", true, false, false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brisel::test
