// The link engine's rendezvous side: the dispatcher and its sender checks, login with its
// retries, keep-alive, the client list, route packets handed to the dialog, stop().
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "client/client_messages.h"
#include "client/link_engine.h"
#include "tests/unit/link_engine_harness.h"

namespace brisel::test {
namespace {

using LinkEngine_ = EngineFixture;

TEST_F(LinkEngine_, LoginAnswerCountsOnlyFromTheServerAddressAndPort) {
    startLogin();
    Endpoint serverOtherPort{kServerAddress};
    const PeerInfo registered = registeredOwn();

    for (Endpoint* from : {&stranger, &serverOtherPort}) {
        sendFrom(*from, build(Opcode::LoginAccepted, 0, registered));
        sync(*from);
        EXPECT_FALSE(engine.loggedIn());
    }
    EXPECT_TRUE(owner.messages(WM_LOGIN_ADDRESS).empty());

    sendFrom(server, build(Opcode::LoginAccepted, 0, registered));
    const auto address = owner.waitForMessages(WM_LOGIN_ADDRESS);
    ASSERT_EQ(address.size(), 1u);
    EXPECT_EQ(address[0].wParam, static_cast<std::intptr_t>(kEngineAddress));
    EXPECT_EQ(address[0].lParam, engine.port());
    EXPECT_TRUE(engine.loggedIn());
    EXPECT_EQ(ownRecordBesidesFeatures(engine.ownRecord(), registered), registered);

    // A second 'g' with the same address changes nothing.
    sendFrom(server, build(Opcode::LoginAccepted, 0, registered));
    sync(server);
    EXPECT_EQ(ownRecordBesidesFeatures(engine.ownRecord(), registered), registered);
    EXPECT_EQ(owner.messages(WM_LOGIN_ADDRESS).size(), 1u);
}

// The server registers a logged-in site again after an outage or its own restart, and answers
// 'g' with where it sees the site now: the site takes that address and nothing else of it.
TEST_F(LinkEngine_, AnotherLoginAnswerWhileLoggedInMovesThePublicAddressOnly) {
    loggedIn();
    const PeerInfo before = engine.ownRecord();
    PeerInfo moved = before;
    moved.publicAddress = kStrangerAddress;
    moved.publicPort = 40001;
    moved.txChannelCount = 1;  // not taken
    moved.lastSeen = 77;       // not taken
    sendFrom(server, build(Opcode::LoginAccepted, 0, moved));
    const auto address = owner.waitForMessages(WM_LOGIN_ADDRESS, 2);
    ASSERT_EQ(address.size(), 2u);
    EXPECT_EQ(address[1].wParam, static_cast<std::intptr_t>(kStrangerAddress));
    EXPECT_EQ(address[1].lParam, 40001);
    PeerInfo expected = before;
    expected.publicAddress = kStrangerAddress;
    expected.publicPort = 40001;
    EXPECT_EQ(ownRecordBesidesFeatures(engine.ownRecord(), expected), expected);
    // The keep-alives carry it from now on.
    owner.clock_.advance(9000);
    const auto keepAlives = owner.waitForSent('k', 2);
    ASSERT_EQ(keepAlives.size(), 2u);
    EXPECT_EQ(ownRecordBesidesFeatures(keepAlives[1].record(), expected), expected);
}

TEST_F(LinkEngine_, LoginSendsTheSiteRecordWithTheNameCutTo31Characters) {
    const std::string longName(40, 'x');
    engine.login(device(longName), UdpEndpoint{server.address(), server.port()});
    const auto logins = owner.waitForSent('e');
    ASSERT_EQ(logins.size(), 1u);
    const SentPacket& e = logins[0];
    EXPECT_EQ(e.bytes.size(), 120u);
    EXPECT_EQ(e.addressNet, server.address());
    EXPECT_EQ(e.port, server.port());
    const PeerInfo record = e.record();
    EXPECT_EQ(record.name.str(), longName.substr(0, 31));
    // The name field on the wire: 31 characters, then zeros.
    EXPECT_EQ(std::string(e.bytes.begin() + 4, e.bytes.begin() + 35), longName.substr(0, 31));
    EXPECT_EQ(e.bytes[35], 0);
    EXPECT_EQ(record.txChannelCount, 8);
    EXPECT_EQ(record.rxChannelCount, 4);
    EXPECT_EQ(record.gatewayTag, (GatewayTag{0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(record.deviceAddress, kDeviceAddress);
    EXPECT_EQ(record.enginePort, engine.port());
}

TEST_F(LinkEngine_, UnansweredLoginIsTriedThreeTimesTenSecondsApartThenReported) {
    startLogin();
    for (std::size_t tries = 1; tries <= 3; ++tries) {
        ASSERT_TRUE(owner.clock_.waitForWaiters(1));
        owner.clock_.advance(9'999);
        EXPECT_EQ(owner.clock_.blockedCount(), 1u);  // still waiting
        EXPECT_EQ(owner.sent('e').size(), tries);
        owner.clock_.advance(1);
        if (tries < 3) {
            EXPECT_EQ(owner.waitForSent('e', tries + 1).size(), tries + 1);
        }
    }
    EXPECT_EQ(owner.waitForMessages(WM_LOGIN_FAILED).size(), 1u);
    EXPECT_EQ(owner.sent('e').size(), 3u);
    EXPECT_FALSE(engine.loggedIn());
}

TEST_F(LinkEngine_, AnsweredLoginEndsTheTriesAndKeepsAliveEveryNineSeconds) {
    startLogin();
    ASSERT_TRUE(owner.clock_.waitForWaiters(1));
    owner.clock_.advance(9'999);
    EXPECT_EQ(owner.clock_.blockedCount(), 1u);  // the login wait goes on
    EXPECT_EQ(owner.sent('e').size(), 1u);
    owner.clock_.advance(1);
    ASSERT_EQ(owner.waitForSent('e', 2).size(), 2u);

    sendFrom(server, build(Opcode::LoginAccepted, 0, registeredOwn()));
    const auto keepAlives = owner.waitForSent('k');
    ASSERT_EQ(keepAlives.size(), 1u);
    EXPECT_EQ(keepAlives[0].record(), registeredOwn());
    EXPECT_EQ(keepAlives[0].addressNet, server.address());
    EXPECT_EQ(keepAlives[0].port, server.port());

    // Only the keep-alive thread waits now: the login thread has ended after two waits.
    settle(3, 1);
    owner.clock_.advance(8'999);
    EXPECT_EQ(owner.clock_.blockedCount(), 1u);  // the keep-alive wait goes on
    EXPECT_EQ(owner.sent('k').size(), 1u);
    owner.clock_.advance(1);
    EXPECT_EQ(owner.waitForSent('k', 2).size(), 2u);
    settle(4, 1);
    owner.clock_.advance(20'000);  // two more login periods: no login is tried again
    EXPECT_EQ(owner.waitForSent('k', 3).size(), 3u);
    EXPECT_EQ(owner.sent('e').size(), 2u);
    EXPECT_TRUE(owner.messages(WM_LOGIN_FAILED).empty());
}

TEST_F(LinkEngine_, StopWhileLoggedInSendsExactlyOneLogoutAndEndsEveryThread) {
    loggedIn();
    ASSERT_EQ(owner.waitForSent('k').size(), 1u);
    const PeerInfo registered = engine.ownRecord();
    engine.stop();
    const auto logouts = owner.sent('f');
    ASSERT_EQ(logouts.size(), 1u);
    EXPECT_EQ(logouts[0].record(), registered);
    EXPECT_EQ(logouts[0].addressNet, server.address());
    EXPECT_FALSE(engine.loggedIn());
    EXPECT_FALSE(engine.isOpen());
    EXPECT_EQ(owner.clock_.blockedCount(), 0u);  // no keep-alive left waiting

    owner.clock_.advance(90'000);
    engine.stop();
    EXPECT_EQ(owner.sent('f').size(), 1u);
    EXPECT_EQ(owner.sent('k').size(), 1u);

    // The engine opens again afterwards, on another port.
    ASSERT_TRUE(engine.open(owner.site(), kEngineAddress, 0));
    sync(stranger);
}

TEST_F(LinkEngine_, LogoutEndsTheKeepAliveAndALaterStopSendsNoSecondLogout) {
    loggedIn();
    engine.logout();
    EXPECT_EQ(owner.sent('f').size(), 1u);
    EXPECT_EQ(owner.clock_.blockedCount(), 0u);
    engine.stop();
    EXPECT_EQ(owner.sent('f').size(), 1u);
}

TEST_F(LinkEngine_, StopDoesNotWaitForASentMessageTheDialogThreadCannotHandle) {
    // The dialog thread stops the engine from a handler while the receive thread waits in a
    // sent route message behind it in the queue.
    startLogin();
    std::promise<void> stopped;
    owner.onMessage = [&](Message& m) {
        if (m.id != WM_PEER_LIST_UPDATED) return;
        for (int i = 0; i < 1000 && owner.messageQueue().pendingCount() == 0; ++i) {
            std::this_thread::sleep_for(1ms);
        }
        engine.stop();
        stopped.set_value();
    };
    sendList({registeredOwn()});
    CRouteInfo route;
    route.role = kRouteRoleTransmitter;
    sendFrom(server, build(Opcode::RouteRequest, 0, PeerInfo{}, route));

    auto done = stopped.get_future();
    if (done.wait_for(kRealTimeout) != std::future_status::ready) {
        ADD_FAILURE() << "stop() did not return";
        std::abort();  // the threads are stuck: end here rather than hang the run
    }
    EXPECT_FALSE(engine.isOpen());
    EXPECT_TRUE(owner.messages(WM_ROUTE_TRANSMIT).empty());  // withdrawn, never handled
}

TEST_F(LinkEngine_, RoutePacketsReachTheDialogAsSentMessages) {
    startLogin();
    struct Case {
        char opcode;
        std::uint16_t role;
        std::uint16_t txPort;
        std::uint16_t rxPort;
        std::uint32_t message;  // 0: none
        std::intptr_t wParam;
        std::uint8_t aux = 0;
    };
    const Case cases[] = {
        // Only a linked site sends route requests (test_peer_links.cpp has them).
        {'q', kRouteRoleTransmitter, 0, 0, 0, 0},
        {'q', kRouteRoleReceiver, 0, 0, 0, 0},
        {'s', 0, 0, 0, WM_ROUTE_STOP, 's'},
        {'t', 0, 0, 0, WM_ROUTE_STOP, 't'},
        // The server's repeat of a stop is marked for the dialog; a 't' has no repeats.
        {'s', 0, 0, 0, WM_ROUTE_STOP, kRepeatedStopMessage, kRepeatedStop},
        {'t', 0, 0, 0, WM_ROUTE_STOP, 't', kRepeatedStop},
        {'u', 0, 0, 14367, WM_RELAY_TRANSMIT, 'u'},
        {'u', 0, 14367, 0, WM_RELAY_REFUSED, 0},
        {'v', 0, 14370, 0, WM_RELAY_RECEIVE, 'v'},
        {'v', 0, 0, 14370, WM_RELAY_REFUSED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.opcode) + " -> " + std::to_string(c.message));
        CRouteInfo route;
        route.role = c.role;
        route.txPort = c.txPort;
        route.rxPort = c.rxPort;
        route.txChannelCount = 2;
        route.txChannels = {3, 4};
        route.rxName = SiteName("SiteB");
        // A granted relay also changes the link state of the other site: the route message
        // announces it, and no link-state notice comes beside it.
        auto routeMessages = [&] { return owner.messages(); };
        const std::size_t before = routeMessages().size();
        sendFrom(server, build(static_cast<Opcode>(c.opcode), c.aux, PeerInfo{}, route));
        sync(server);
        const auto messages = routeMessages();
        if (c.message == 0) {
            EXPECT_EQ(messages.size(), before);
            continue;
        }
        ASSERT_EQ(messages.size(), before + 1);
        const ReceivedMessage& m = messages.back();
        EXPECT_EQ(m.id, c.message);
        EXPECT_EQ(m.wParam, c.wParam);
        if (c.message == WM_RELAY_REFUSED) {
            EXPECT_EQ(m.lParam, 0);
        } else {
            ASSERT_TRUE(m.route);
            EXPECT_EQ(*m.route, route);
        }
    }

    // A 'q' of 120 bytes is too short to carry a route.
    const std::size_t before = owner.messages().size();
    const auto full = build(Opcode::RouteRequest, 0, PeerInfo{}, CRouteInfo{});
    sendFrom(server, Bytes(full.data(), 120));
    sync(server);
    EXPECT_EQ(owner.messages().size(), before);
}

TEST_F(LinkEngine_, PeerPacketsCountOnlyFromTheServerOrALinkedPeer) {
    startLogin();
    const PeerInfo b = site("SiteB", kPeerAddress, peer.port());
    sendList({registeredOwn(), b});
    CRouteInfo route;
    route.role = kRouteRoleTransmitter;
    route.txName = registeredOwn().name;
    route.rxName = b.name;
    route.rxAddress = kPeerAddress;
    route.rxPort = peer.port();
    const auto q = build(Opcode::RouteRequest, 0, b, route);

    sendFrom(peer, q);  // no direct link yet: the peer's address is nobody's peerAddress
    sendFrom(stranger, q);
    sync(peer);
    sync(stranger);
    EXPECT_TRUE(owner.messages(WM_ROUTE_TRANSMIT).empty());

    linkingTo(b);
    const std::size_t probes = owner.sent('l').size();
    sendFrom(peer, build(Opcode::Probe, 0, b));
    sendFrom(peer, q);
    EXPECT_EQ(owner.waitForMessages(WM_ROUTE_TRANSMIT).size(), 1u);
    // A peer's stop marked as a repeat is a plain stop: only the server repeats stops.
    sendFrom(peer, build(Opcode::StopReceiving, kRepeatedStop, b, route));
    const auto stops = owner.waitForMessages(WM_ROUTE_STOP);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].wParam, 's');
    // Connect requests and lists come from the server only.
    sendFrom(peer, build(Opcode::ConnectRequest, 0, b));
    sendFrom(peer, buildClientList(std::vector<PeerInfo>{registeredOwn()}));
    sync(peer);
    EXPECT_EQ(engine.peerList().size(), 2u);
    EXPECT_EQ(owner.sent('l').size(), probes);
}

TEST_F(LinkEngine_, ClientListTakesTheWholeEntriesWithTheirDirectLinksCleared) {
    startLogin();
    PeerInfo a = registeredOwn();
    a.peerAddress = kStrangerAddress;
    a.peerPort = 4000;
    PeerInfo b = site("SiteB", kPeerAddress, 5000);
    b.peerAddress = kPeerAddress;
    b.peerPort = 5001;
    const PeerInfo c = site("SiteC", kStrangerAddress, 6000);
    const std::vector<std::uint8_t> list = buildClientList(std::vector<PeerInfo>{a, b, c});
    ASSERT_EQ(list[3], 3);

    // aux 3 but only 240 bytes and a piece: the two whole entries.
    sendFrom(server, Bytes(list.data(), 300));
    ASSERT_EQ(owner.waitForMessages(WM_PEER_LIST_UPDATED).size(), 1u);
    const auto peers = engine.peerList();
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0].name, a.name);  // this site is listed like any other
    EXPECT_EQ(peers[0].peerAddress, 0u);
    EXPECT_EQ(peers[0].peerPort, 4000);
    EXPECT_EQ(peers[1].name, b.name);
    EXPECT_EQ(peers[1].peerAddress, 0u);
    EXPECT_EQ(peers[1].peerPort, 5001);

    // A repeated name is taken once.
    sendList({a, b, b, c});
    ASSERT_EQ(owner.waitForMessages(WM_PEER_LIST_UPDATED, 2).size(), 2u);
    EXPECT_EQ(engine.peerList().size(), 3u);
}

TEST_F(LinkEngine_, EveryListArrivesWholeWhateverItsCountByteSays) {
    startLogin();
    // The count byte is the number of sites modulo 256: 0 for 256 sites, 44 for 300; 545 sites
    // are the most one datagram holds.
    std::size_t lists = 0;
    for (const std::size_t count : {std::size_t{256}, std::size_t{300}, std::size_t{545}}) {
        SCOPED_TRACE(count);
        std::vector<PeerInfo> sites;
        for (std::size_t i = 0; i < count; ++i)
            sites.push_back(site("Site" + std::to_string(i), kPeerAddress, 9000));
        sendList(sites);
        ASSERT_EQ(owner.waitForMessages(WM_PEER_LIST_UPDATED, ++lists).size(), lists);
        const auto peers = engine.peerList();
        ASSERT_EQ(peers.size(), count);
        EXPECT_EQ(peers.back().name.str(), "Site" + std::to_string(count - 1));
    }
}

TEST_F(LinkEngine_, AListOfMoreThanEightSitesArrivesWhole) {
    startLogin();
    std::vector<PeerInfo> sites;
    for (int i = 0; i < 40; ++i)
        sites.push_back(site("Site" + std::to_string(i), kPeerAddress, 9000));
    sendList(sites);  // 4800 bytes in one datagram
    ASSERT_EQ(owner.waitForMessages(WM_PEER_LIST_UPDATED).size(), 1u);
    const auto peers = engine.peerList();
    ASSERT_EQ(peers.size(), 40u);
    EXPECT_EQ(peers.back().name.str(), "Site39");
}

TEST_F(LinkEngine_, OpenFailsOnAnOpenEngineAndOnAPortInUse) {
    EXPECT_FALSE(engine.open(owner.site(), kEngineAddress, 0));
    LinkEngine second;
    EXPECT_FALSE(second.open(owner.site(), kEngineAddress, engine.port()));
    EXPECT_FALSE(second.isOpen());
}

}  // namespace
}  // namespace brisel::test
