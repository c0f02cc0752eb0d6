// The client dialog's peer connection commands: the P2P Connect caption, the engine's link
// reports, the automatic retries of a failed connect and the reconnect timer, on loopback.
#include <gtest/gtest.h>

#include "client_dialog_harness.h"

namespace brisel::test {
namespace {

// B's public address is where its packets come from: the peer endpoints' address.
inline constexpr std::uint32_t kPublicAtThePeers = 0xFFFFFFFF;

// A logged-in client with the sites Stage (own) and B in its peer list.
struct LoggedIn {
    explicit LoggedIn(std::uint32_t peerPublicAddress = ipv4FromOctets(203, 0, 113, 20))
        : device(h.net.device(0), "Stage"), server(h.net.server(), 7002) {
        own = h.logIn(device, server);
        if (peerPublicAddress == kPublicAtThePeers) peerPublicAddress = h.net.peer(0);
        peerB = siteRecord("B", peerPublicAddress, 40100, h.net.peer(0));
        h.sendList(server, {own, peerB});
        EXPECT_TRUE(h.waitOnDialog(
            [](CBrisel_ClientDlg& d) { return d.remoteDevices().items.size() == 1; }));
    }
    void select(const char* name) {
        h.onDialog([&](CBrisel_ClientDlg& d) {
            for (std::size_t i = 0; i < d.remoteDevices().items.size(); ++i) {
                if (d.remoteDevices().items[i] == name) d.selectRemoteDevice(static_cast<int>(i));
            }
        });
    }
    // B asks for a link through the server: this site is linking to B from now on.
    void linking() { h.toEngine(server, build(Opcode::ConnectRequest, kReachModeLan, peerB)); }
    void post(std::uint32_t id, std::intptr_t w = 0, std::intptr_t l = 0) {
        h.queue.post(id, w, l);
        h.onDialog([](CBrisel_ClientDlg&) {});  // handled by now
    }

    ClientHarness h;
    FakeDevice device;
    Endpoint server;
    PeerInfo own;
    PeerInfo peerB;
};

TEST(ClientDialogPeers, ConnectButtonCaptionFollowsTheLink) {
    LoggedIn c(kPublicAtThePeers);
    // B's packets come from its direct-link endpoint; each step waits until the engine's
    // message for it (1030 for a probe, 1040 for a disconnect) has been handled.
    Endpoint peer(c.h.net.peer(0), 0);
    c.linking();
    const auto fromPeer = [&](Opcode opcode, std::uint32_t message) {
        const std::size_t before = c.h.handled(message);
        c.h.toEngine(peer, build(opcode, 0, c.peerB));
        ASSERT_TRUE(eventually([&] { return c.h.handled(message) > before; }));
    };
    struct Step {
        const char* what;
        std::function<void()> act;
        const char* caption;
        bool connected;
    } steps[] = {
        {"start", [] {}, "P2P Connect", false},
        {"1040 while idle does nothing", [&] { c.post(WM_PEER_DISCONNECTED); }, "P2P Connect",
         false},
        {"a probe of B: 1030", [&] { fromPeer(Opcode::Probe, WM_PEER_CONNECTED); }, "Disconnect",
         true},
        {"1030 again changes nothing", [&] { fromPeer(Opcode::Probe, WM_PEER_CONNECTED); },
         "Disconnect", true},
        {"B takes the link down: 1040", [&] { fromPeer(Opcode::Disconnect, WM_PEER_DISCONNECTED); },
         "P2P Connect", false},
        {"1030 once more", [&] { fromPeer(Opcode::Probe, WM_PEER_CONNECTED); }, "Disconnect", true},
        {"Disconnect button", [&] { c.h.onDialog([](CBrisel_ClientDlg& d) { d.OnP2PConnect(); }); },
         "P2P Connect", false},
    };
    // P2P Connect is disabled until a remote device is chosen, and without one it refuses.
    c.h.onDialog([](CBrisel_ClientDlg& d) {
        EXPECT_FALSE(d.connectEnabled());
        d.OnP2PConnect();
    });
    EXPECT_EQ(c.h.view.boxes(), std::vector<std::string>{"Please choose a remote device."});
    c.select("B");
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        c.h.onDialog([&](CBrisel_ClientDlg& d) {
            EXPECT_TRUE(d.connectEnabled());
            EXPECT_EQ(d.connectCaption(), s.caption);
            EXPECT_EQ(d.peerConnected(), s.connected);
        });
    }
}

TEST(ClientDialogPeers, PeerAddressTextShowsOnlyForAChosenSite) {
    LoggedIn c;
    const auto peerAddress = static_cast<std::intptr_t>(ipv4FromOctets(203, 0, 113, 21));
    const std::intptr_t ports = (40100 << 16) | 40107;
    c.post(WM_PEER_ADDRESS, peerAddress, ports);
    c.h.onDialog([](CBrisel_ClientDlg& d) { EXPECT_EQ(d.peerAddressTextShown(), ""); });
    c.select("B");
    c.h.onDialog(
        [](CBrisel_ClientDlg& d) { EXPECT_EQ(d.peerAddressTextShown(), "203.0.113.20 : 40100"); });
    c.post(WM_PEER_ADDRESS, 0, ports);
    c.post(WM_PEER_ADDRESS, peerAddress, 0);
    c.h.onDialog(
        [](CBrisel_ClientDlg& d) { EXPECT_EQ(d.peerAddressTextShown(), "203.0.113.20 : 40100"); });
    c.post(WM_PEER_ADDRESS, peerAddress, ports);
    c.h.onDialog([](CBrisel_ClientDlg& d) {
        EXPECT_EQ(d.peerAddressTextShown(), " 203.0.113.21 : 40100 / 40107");
    });
    // A new peer list empties it.
    c.h.sendList(c.server, {c.own, c.peerB});
    ASSERT_TRUE(
        c.h.waitOnDialog([](CBrisel_ClientDlg& d) { return d.peerAddressTextShown().empty(); }));
}

TEST(ClientDialogPeers, FourFailuresGiveThreeRetriesOnNewEnginePortsThenTheMessage) {
    // B's public address 0: every sweep gives up at once and the engine reports 1037.
    LoggedIn c(0);
    c.select("B");
    c.h.onDialog([](CBrisel_ClientDlg& d) { d.OnP2PConnect(); });
    ASSERT_EQ(c.device.waitForRawSends('p').size(), 1u);

    for (int retry = 1; retry <= 3; ++retry) {
        SCOPED_TRACE(retry);
        // RestartLink: a new engine port, a new login from it, the columns 5 and 6 emptied.
        ASSERT_TRUE(c.h.waitOnDialog([&](CBrisel_ClientDlg& d) {
            return d.retryCount() == retry && d.reconnectTimerRunning();
        }));
        const std::uint16_t port = c.h.enginePort();
        EXPECT_EQ(port, kEnginePortFirst + retry);
        auto logins = c.device.waitForRawSends('e', static_cast<std::size_t>(retry) + 1);
        ASSERT_EQ(logins.size(), static_cast<std::size_t>(retry) + 1);
        EXPECT_EQ(logins.back().sourcePort, port);
        c.h.onDialog([&](CBrisel_ClientDlg& d) {
            EXPECT_EQ(d.enginePortText(), std::to_string(port));
            EXPECT_EQ(d.deviceRows()[0].columns[5], "");
            EXPECT_EQ(d.peerAddressTextShown(), "");
        });
        // The timer waits for the new peer list, then selects B again and connects.
        c.h.clock.advance(200);
        c.h.sendList(c.server, {c.own, c.peerB});
        ASSERT_TRUE(eventually([&] {
            c.h.clock.advance(200);
            return c.device.rawSends('p').size() == static_cast<std::size_t>(retry) + 1;
        }));
    }
    ASSERT_TRUE(c.h.view.waitForBox("Failed to connec to B"));
    c.h.onDialog([](CBrisel_ClientDlg& d) {
        EXPECT_EQ(d.retryCount(), 0);
        EXPECT_FALSE(d.reconnectTimerRunning());
        EXPECT_EQ(d.remoteDevices().selectedItem(), SiteName("B"));
    });
    EXPECT_EQ(c.h.view.boxes().size(), 1u);
}

// After a failed connect the new login is answered but its list is lost: the reconnect timer
// asks for the list again with the login packet (the login thread has ended), and connects once
// the list comes.
TEST(ClientDialogPeers, AReconnectWhoseListIsLostAsksForItAgain) {
    LoggedIn c;
    c.select("B");
    c.post(WM_PEER_CONNECT_FAILED);
    const auto logins = c.device.waitForRawSends('e', 2);  // the new login from the new port
    ASSERT_EQ(logins.size(), 2u);
    PeerInfo own = c.own;
    own.enginePort = c.h.enginePort();
    c.h.toEngine(c.server, build(Opcode::LoginAccepted, 0, own));
    ASSERT_TRUE(c.h.waitOnDialog([](CBrisel_ClientDlg& d) { return d.engine().loggedIn(); }));
    // No list: the timer ticks on until it asks. Ticks that the queue's timer thread does not
    // see apart fold into one, never more, so the ask cannot come before 10 s of ticks.
    const Tick start = c.h.clock.tickMs();
    ASSERT_TRUE(eventually([&] {
        c.h.clock.advance(200);
        c.h.onDialog([](CBrisel_ClientDlg&) {});
        return c.device.rawSends('e').size() >= 3;
    }, 60s));
    EXPECT_GE(c.h.clock.tickMs() - start, 10000u);
    const auto asked = c.device.waitForRawSends('e', 3);
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[2].sourcePort, c.h.enginePort());
    EXPECT_EQ(asked[2].destination, c.server.address());
    c.h.sendList(c.server, {own, c.peerB});
    ASSERT_TRUE(eventually([&] {
        c.h.clock.advance(200);
        return c.device.rawSends('p').size() == 1;
    }));
    EXPECT_TRUE(c.h.view.boxes().empty());
}

// The reconnect timer ticks every 200 ms: the connect that follows the new list comes with the
// tick at 200 ms, and no wait of the clock ends at 199 ms.
TEST(ClientDialogPeers, TheReconnectTimerTicksAt200MsNot199) {
    LoggedIn c;
    c.select("B");
    c.post(WM_PEER_CONNECT_FAILED);  // the timer starts; the clock stands still until below
    ASSERT_EQ(c.device.waitForRawSends('e', 2).size(), 2u);
    const std::size_t lists = c.h.handled(WM_PEER_LIST_UPDATED);
    c.h.sendList(c.server, {c.own, c.peerB});
    ASSERT_TRUE(eventually([&] { return c.h.handled(WM_PEER_LIST_UPDATED) > lists; }));
    // Only the new login's wait for its answer and the timer's wait are left on the clock.
    ASSERT_TRUE(eventually([&] { return c.h.clock.blockedCount() == 2; }));
    c.h.clock.advance(199);
    EXPECT_EQ(c.h.clock.blockedCount(), 2u);  // the timer's wait goes on
    EXPECT_TRUE(c.device.rawSends('p').empty());
    c.h.clock.advance(1);
    EXPECT_EQ(c.device.waitForRawSends('p').size(), 1u);
}

TEST(ClientDialogPeers, ASuccessDoesNotResetTheRetryCount) {
    LoggedIn c;
    c.select("B");
    struct Step {
        std::uint32_t message;
        int retryCount;
        std::size_t boxes;
    } steps[] = {
        {WM_PEER_CONNECT_FAILED, 1, 0}, {WM_PEER_CONNECT_FAILED, 2, 0}, {WM_PEER_CONNECTED, 2, 0},
        {WM_PEER_CONNECT_FAILED, 3, 0}, {WM_PEER_CONNECT_FAILED, 0, 1},
    };
    for (const Step& s : steps) {
        c.post(s.message);
        c.h.onDialog([&](CBrisel_ClientDlg& d) { EXPECT_EQ(d.retryCount(), s.retryCount); });
        EXPECT_EQ(c.h.view.boxes().size(), s.boxes);
    }
}

TEST(ClientDialogPeers, AReconnectToASiteThatLeftStopsTheTimer) {
    LoggedIn c;
    c.select("B");
    c.post(WM_PEER_CONNECT_FAILED);
    c.h.sendList(c.server, {c.own, siteRecord("C", 5, 5)});
    ASSERT_TRUE(eventually([&] {
        c.h.clock.advance(200);
        return !c.h.onDialog([](CBrisel_ClientDlg& d) { return d.reconnectTimerRunning(); });
    }));
    ASSERT_TRUE(c.h.syncThroughEngine(c.server, c.device));
    EXPECT_TRUE(c.device.rawSends('p').empty());
    EXPECT_TRUE(c.h.view.boxes().empty());
}

TEST(ClientDialogPeers, TheSelectedPeerIsKeptByNameAcrossPeerLists) {
    LoggedIn c;
    c.select("B");
    // A new list with another site before B: B is found again and stays selected.
    c.h.sendList(c.server, {siteRecord("A", 6, 6), c.own, c.peerB});
    ASSERT_TRUE(
        c.h.waitOnDialog([](CBrisel_ClientDlg& d) { return d.remoteDevices().items.size() == 2; }));
    c.h.onDialog([](CBrisel_ClientDlg& d) {
        EXPECT_EQ(d.selectedPeer(), SiteName("B"));
        EXPECT_EQ(d.remoteDevices().selected, 1);
        EXPECT_EQ(d.ownEntry(), SiteName("Stage"));
    });
    // B leaves: no selected peer any more, and P2P Connect says so.
    c.h.sendList(c.server, {siteRecord("A", 6, 6), c.own});
    ASSERT_TRUE(
        c.h.waitOnDialog([](CBrisel_ClientDlg& d) { return d.remoteDevices().items.size() == 1; }));
    c.h.onDialog([](CBrisel_ClientDlg& d) {
        EXPECT_FALSE(d.selectedPeer().has_value());
        EXPECT_EQ(d.remoteDevices().selected, -1);
        d.OnP2PConnect();
    });
    EXPECT_EQ(c.h.view.boxes(), std::vector<std::string>{"Please choose a remote device."});
}

TEST(ClientDialogPeers, TheLanConnectFailureIsShownOnTheDialogThread) {
    LoggedIn c;
    // B behind the same router as this site: the connect takes the LAN path.
    c.peerB.gatewayTag = c.own.gatewayTag;
    c.h.sendList(c.server, {c.own, c.peerB});
    ASSERT_TRUE(c.h.waitOnDialog([&](CBrisel_ClientDlg& d) {
        const std::optional<PeerInfo> b = d.engine().findPeer(SiteName("B"));
        return b && b->gatewayTag == c.own.gatewayTag;
    }));
    c.select("B");
    c.h.onDialog([](CBrisel_ClientDlg& d) { d.OnP2PConnect(); });
    c.post(WM_LAN_CONNECT_FAILED);
    EXPECT_EQ(c.h.view.boxes(), std::vector<std::string>{"P2P Connec failed."});
    // B's record has the gateway tag of this site: the LAN path is what failed, and why is kept
    // for the link's tooltip and the console.
    c.h.onDialog([](CBrisel_ClientDlg& d) {
        EXPECT_EQ(d.linkFailureText(SiteName("B")).rfind("B did not answer on this LAN", 0), 0u)
            << d.linkFailureText(SiteName("B"));
    });
}

// The first reported failure of a site keeps its plain box; a later one says why and asks
// whether routes with the site should use the relay. No leaves everything as it is; Yes sends
// the channel pairs already dragged with Set Route, through the server's relay.
TEST(ClientDialogPeers, ARepeatedFailureSaysWhyAndOffersTheRelay) {
    LoggedIn c(0);
    c.select("B");
    const auto reportedFailure = [&] {
        for (int i = 0; i <= kConnectRetries; ++i) c.post(WM_PEER_CONNECT_FAILED);
    };
    reportedFailure();
    EXPECT_EQ(c.h.view.boxes(), std::vector<std::string>{"Failed to connec to B"});
    EXPECT_TRUE(c.h.view.questions().empty());
    c.h.onDialog([](CBrisel_ClientDlg& d) {
        EXPECT_EQ(d.lastLinkFailure().serial, 1u);
        EXPECT_EQ(d.lastLinkFailure().site, SiteName("B"));
        EXPECT_NE(d.linkFailureText(SiteName("B")).find("routes with B will use the server's relay"),
                  std::string::npos);
        const std::optional<std::string> text = d.OnBeginChannelDrag(0);
        ASSERT_TRUE(text.has_value());
        d.dropOnRxRow(0, *text);
        EXPECT_EQ(d.pendingPairs().count(), 1);
    });

    reportedFailure();  // answered No
    ASSERT_EQ(c.h.view.questions().size(), 1u);
    const std::string question = c.h.view.questions()[0];
    EXPECT_EQ(question.rfind(c.h.onDialog([](CBrisel_ClientDlg& d) {
        return d.linkFailureText(SiteName("B"));
    }), 0), 0u) << question;
    const std::string ask = "Use the relay for routes with B?";
    EXPECT_EQ(question.substr(question.size() - ask.size()), ask);
    c.h.onDialog([](CBrisel_ClientDlg& d) { EXPECT_EQ(d.pendingPairs().count(), 1); });

    c.h.view.answerYes = true;
    reportedFailure();
    ASSERT_EQ(c.h.view.questions().size(), 2u);
    const auto requests = c.device.waitForRawSends('r');
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].destination, c.server.address());
    c.h.onDialog([](CBrisel_ClientDlg& d) {
        EXPECT_EQ(d.pendingPairs().count(), 0);
        EXPECT_EQ(d.remoteDevices().selectedItem(), SiteName("B"));
    });
    EXPECT_EQ(c.h.view.boxes(), std::vector<std::string>{"Failed to connec to B"});

    // B comes back listed at the peer endpoints' address and asks for a link; its probe
    // arrives: the link is up, and why it failed before is no longer said.
    Endpoint peer(c.h.net.peer(0), 0);
    c.peerB.publicAddress = c.h.net.peer(0);
    c.h.sendList(c.server, {c.own, c.peerB});
    ASSERT_TRUE(c.h.waitOnDialog([&](CBrisel_ClientDlg& d) {
        const std::optional<PeerInfo> b = d.engine().findPeer(SiteName("B"));
        return b && b->publicAddress == c.h.net.peer(0);
    }));
    c.h.onDialog([](CBrisel_ClientDlg& d) { EXPECT_FALSE(d.linkFailureText(SiteName("B")).empty()); });
    c.linking();
    c.h.toEngine(peer, build(Opcode::Probe, 0, c.peerB));
    ASSERT_TRUE(c.h.waitOnDialog(
        [](CBrisel_ClientDlg& d) { return d.linkFailureText(SiteName("B")).empty(); }));
}

}  // namespace
}  // namespace brisel::test
