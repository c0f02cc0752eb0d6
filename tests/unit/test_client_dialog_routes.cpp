// The client dialog's routes: the site combos, channel pairs, Set Route and Clear Route over a
// direct link and through the server's relay, and the route packets that arrive, on loopback.
#include <gtest/gtest.h>

#include "client_dialog_harness.h"
#include "common/wire/bytes.h"

namespace brisel::test {
namespace {

// The fields of the stream records that the tests look at, read at their offsets.
struct TxDescriptor {
    std::uint8_t firstCode = 0;  // code of list entry 1 (byte 1 of the code field)
    std::uint8_t channelCount = 0;
    MacAddress destinationMac{};
    MacAddress sourceMac{};
    std::uint32_t source = 0;
    std::uint32_t destination = 0;
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
};
TxDescriptor readTx(const std::vector<std::uint8_t>& d) {
    EXPECT_EQ(d.size(), 64u);
    TxDescriptor t;
    if (d.size() < 64) return t;
    t.firstCode = d[1];
    t.channelCount = d[59];
    std::copy(d.begin() + 16, d.begin() + 22, t.destinationMac.begin());
    std::copy(d.begin() + 22, d.begin() + 28, t.sourceMac.begin());
    t.source = getIpv4(d, 42);
    t.destination = getIpv4(d, 46);
    t.sourcePort = getU16Be(d, 50);
    t.destinationPort = getU16Be(d, 52);
    return t;
}
struct RxDescriptor {
    std::uint16_t localPort = 0;
    std::uint8_t firstCode = 0;
    std::uint16_t clockWord = 0;
};
RxDescriptor readRx(const std::vector<std::uint8_t>& d) {
    EXPECT_EQ(d.size(), 24u);
    RxDescriptor r;
    if (d.size() < 24) return r;
    r.localPort = getU16Be(d, 6);
    r.firstCode = d[9];
    r.clockWord = getU16Be(d, 22);
    return r;
}
struct RxBinding {
    std::uint8_t count = 0;
    std::uint8_t slot = 0;
    std::uint16_t localPort = 0;
    std::uint32_t device = 0;
    std::uint32_t source = 0;
};
RxBinding readBinding(const std::vector<std::uint8_t>& d) {
    EXPECT_EQ(d.size(), 12u);
    RxBinding b;
    if (d.size() < 12) return b;
    b.count = d[0];
    b.slot = d[1];
    b.localPort = getU16Le(d, 2);
    b.device = getIpv4(d, 4);
    b.source = getIpv4(d, 8);
    return b;
}
std::uint8_t code(int channel) {
    return static_cast<std::uint8_t>(0xC0 | (channel - 1));
}

CRouteInfo routeOf(const RawSend& s) {
    EXPECT_EQ(s.payload.size(), 228u);
    return readRouteInfo(s.payload).value_or(CRouteInfo{});
}

// A logged-in client (site Stage, 8 by 8 channels) with B (8 by 8) in its peer list, B chosen
// in the remote device list: TX Stage, RX B.
struct RouteBed {
    explicit RouteBed(bool listOwnSite = true)
        : device(h.net.device(0), "Stage"), server(h.net.server(), 7002), peer(h.net.peer(0), 0) {
        own = h.logIn(device, server);
        // B's router maps B's engine port to another port for this site: B's link is at its
        // public address, on the port of the peer endpoint.
        peerB = siteRecord("B", h.net.peer(0), 40100, h.net.peer(5));
        if (listOwnSite) {
            h.sendList(server, {own, peerB});
        } else {
            h.sendList(server, {peerB});
        }
        EXPECT_TRUE(h.waitOnDialog(
            [](CBrisel_ClientDlg& d) { return d.remoteDevices().items.size() == 1; }));
        h.onDialog([](CBrisel_ClientDlg& d) { d.selectRemoteDevice(0); });
        device.forget();
    }

    // B asks for a link through the server and B's probe reaches this site: B's direct address
    // is the peer endpoint, and the link is up.
    void link() {
        h.toEngine(server, build(Opcode::ConnectRequest, kReachModeLan, peerB));
        h.toEngine(peer, build(Opcode::Probe, 0, peerB));
        ASSERT_TRUE(h.waitOnDialog([](CBrisel_ClientDlg& d) { return d.peerConnected(); }));
        device.forget();
    }
    // Drags TX row t onto RX row r (both from 1); the drag text, if the drag started.
    std::optional<std::string> drag(int t, int r) {
        return h.onDialog([&](CBrisel_ClientDlg& d) -> std::optional<std::string> {
            auto text = d.OnBeginChannelDrag(t - 1);
            if (text) d.dropOnRxRow(r - 1, *text);
            return text;
        });
    }
    void select(bool tx, const char* name) {
        h.onDialog([&](CBrisel_ClientDlg& d) {
            const SiteChoice& c = tx ? d.txCombo() : d.rxCombo();
            for (std::size_t i = 0; i < c.items.size(); ++i) {
                if (c.items[i] != name) continue;
                if (tx) {
                    d.selectTxSite(static_cast<int>(i));
                } else {
                    d.selectRxSite(static_cast<int>(i));
                }
                return;
            }
            ADD_FAILURE() << "no " << name;
        });
    }
    std::string rxCell(int row) {
        return h.onDialog([&](CBrisel_ClientDlg& d) {
            return d.rxChannelRows().at(static_cast<std::size_t>(row - 1)).at(1);
        });
    }
    // Sends a route packet from the server or the peer to the engine.
    // A peer's packet names B.
    void routePacket(Endpoint& from, Opcode op, const CRouteInfo& route, std::uint8_t aux = 0) {
        h.toEngine(from, build(op, aux, &from == &peer ? peerB : PeerInfo{}, route));
    }

    ClientHarness h;
    FakeDevice device;
    Endpoint server;
    Endpoint peer;
    PeerInfo own;
    PeerInfo peerB;
};

TEST(ClientDialogRoutes, ChoosingARemoteSiteFillsTheCombosAndChannelLists) {
    RouteBed b;
    const std::string bAt = formatIpv4(b.peerB.publicAddress) + " : 40100";
    b.h.onDialog([&](CBrisel_ClientDlg& d) {
        EXPECT_EQ(d.txCombo().items, (std::vector<SiteName>{SiteName("Stage"), SiteName("B")}));
        EXPECT_EQ(d.txCombo().selected, 0);
        EXPECT_EQ(d.rxCombo().items, (std::vector<SiteName>{SiteName("Stage"), SiteName("B")}));
        EXPECT_EQ(d.rxCombo().selected, 1);
        EXPECT_EQ(d.txSelection(), SiteName("Stage"));
        EXPECT_EQ(d.rxSelection(), SiteName("B"));
        ASSERT_EQ(d.txChannelRows().size(), 8u);
        EXPECT_EQ(d.txChannelRows()[2], (ListRow{"3", "03"}));
        ASSERT_EQ(d.rxChannelRows().size(), 8u);
        EXPECT_EQ(d.rxChannelRows()[4], (ListRow{"05", ""}));
        EXPECT_EQ(d.peerAddressTextShown(), bAt);
        EXPECT_TRUE(d.connectEnabled());
    });
    // The same site on both sides: the other combo moves.
    b.select(true, "B");
    b.h.onDialog([](CBrisel_ClientDlg& d) {
        EXPECT_EQ(d.txSelection(), SiteName("B"));
        EXPECT_EQ(d.rxSelection(), SiteName("Stage"));
        EXPECT_EQ(d.rxCombo().selected, 0);
    });
}

TEST(ClientDialogRoutes, DirectRouteWhenThisSiteTransmits) {
    RouteBed b;
    b.link();
    ASSERT_EQ(b.drag(3, 5), std::optional<std::string>("03@Stage"));
    EXPECT_EQ(b.rxCell(5), "03@Stage");
    b.h.onDialog([](CBrisel_ClientDlg& d) {
        EXPECT_EQ(d.pendingPairs().count(), 1);
        d.selectClockMode(2);
        d.OnSetRoute();
        EXPECT_EQ(d.pendingPairs().count(), 0);
    });

    // 'q' with role 0 to B's direct address; nothing to the server.
    auto sends = b.device.waitForRawSends('q');
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].destination, b.peer.address());
    EXPECT_EQ(sends[0].destinationPort, b.peer.port());
    CRouteInfo route = routeOf(sends[0]);
    EXPECT_EQ(route.role, 0);
    EXPECT_EQ(route.clockWord, 0x8000);
    EXPECT_EQ(route.txChannelCount, 1);
    EXPECT_EQ(route.txChannels[0], 3);
    EXPECT_EQ(route.rxChannelCount, 1);
    EXPECT_EQ(route.rxChannels[0], 5);
    EXPECT_EQ(route.txDevice, b.device.address());
    EXPECT_EQ(route.rxDevice, b.peerB.deviceAddress);
    EXPECT_EQ(route.rxAddress, b.peer.address());
    EXPECT_EQ(route.rxPort, b.peer.port());
    EXPECT_EQ(route.txName, SiteName("Stage"));
    EXPECT_EQ(route.rxName, SiteName("B"));
    EXPECT_EQ(readPeerInfo(sends[0].payload)->name, SiteName("Stage"));

    // This site's transmit descriptor of slot 0, towards B's direct address.
    ASSERT_TRUE(eventually([&] { return !b.device.writesTo(0x0400).empty(); }));
    TxDescriptor tx = readTx(b.device.writesTo(0x0400)[0].data);
    EXPECT_EQ(tx.firstCode, code(3));
    EXPECT_EQ(tx.channelCount, 1);
    EXPECT_EQ(tx.destination, b.peer.address());
    EXPECT_EQ(tx.destinationPort, b.peer.port());
    EXPECT_EQ(tx.source, b.device.address());
    EXPECT_EQ(tx.sourcePort, b.h.enginePort());
    EXPECT_EQ(tx.sourceMac, b.device.mac());
    EXPECT_EQ(tx.destinationMac, kGatewayMac);
    // B's route fields: the RX list shows the route.
    EXPECT_EQ(b.rxCell(5), "03@Stage");

    // Clear Route: 's' to B, this site's transmit descriptor zeroed, the route fields cleared.
    b.device.forget();
    b.h.onDialog([](CBrisel_ClientDlg& d) { d.OnClearRoute(); });
    auto stops = b.device.waitForRawSends('s');
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].destination, b.peer.address());
    EXPECT_EQ(routeOf(stops[0]).rxName, SiteName("B"));
    EXPECT_EQ(routeOf(stops[0]).rxAddress, b.peerB.publicAddress);
    ASSERT_TRUE(eventually([&] { return !b.device.writesTo(0x0400).empty(); }));
    EXPECT_EQ(b.device.writesTo(0x0400)[0].data, std::vector<std::uint8_t>(64, 0));
    EXPECT_EQ(b.rxCell(5), "");
    b.h.onDialog([](CBrisel_ClientDlg& d) { d.OnClearRoute(); });
    EXPECT_EQ(b.h.view.boxes(), std::vector<std::string>{"No route."});
}

TEST(ClientDialogRoutes, DirectRouteWhenThisSiteReceives) {
    RouteBed b;
    b.link();
    b.select(true, "B");  // TX B, and the RX combo moves to Stage
    ASSERT_EQ(b.drag(2, 4), std::optional<std::string>("02@B"));
    b.h.onDialog([](CBrisel_ClientDlg& d) { d.OnSetRoute(); });

    auto sends = b.device.waitForRawSends('q');
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].destination, b.peer.address());
    CRouteInfo route = routeOf(sends[0]);
    EXPECT_EQ(route.role, 1);
    EXPECT_EQ(route.clockWord, 0x4000);  // "Interpolation", the initial choice
    EXPECT_EQ(route.txAddress, b.peer.address());
    EXPECT_EQ(route.rxDevice, b.device.address());

    // The receive descriptor and its binding of slot 0, the stream coming from B.
    ASSERT_TRUE(eventually([&] { return !b.device.writesTo(0x0810).empty(); }));
    auto writes = b.device.registerWrites();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].reg, 0x0800);
    EXPECT_EQ(writes[1].reg, 0x0810);
    RxDescriptor rx = readRx(writes[0].data);
    EXPECT_EQ(rx.localPort, b.h.enginePort());
    EXPECT_EQ(rx.firstCode, code(4));
    EXPECT_EQ(rx.clockWord, 0x4000);
    RxBinding binding = readBinding(writes[1].data);
    EXPECT_EQ(binding.count, 1);
    EXPECT_EQ(binding.slot, 0);
    EXPECT_EQ(binding.localPort, b.h.enginePort());
    EXPECT_EQ(binding.device, b.device.address());
    EXPECT_EQ(binding.source, b.peer.address());
    EXPECT_EQ(b.rxCell(4), "02@B");

    // Clear Route: 't' to B; the receive descriptor and the binding zeroed, in that order.
    b.device.forget();
    b.h.onDialog([](CBrisel_ClientDlg& d) { d.OnClearRoute(); });
    ASSERT_EQ(b.device.waitForRawSends('t').size(), 1u);
    ASSERT_TRUE(eventually([&] { return b.device.registerWrites().size() >= 2; }));
    writes = b.device.registerWrites();
    EXPECT_EQ(writes[0].reg, 0x0800);
    EXPECT_EQ(writes[0].data, std::vector<std::uint8_t>(24, 0));
    EXPECT_EQ(writes[1].reg, 0x0810);
    EXPECT_EQ(writes[1].data, std::vector<std::uint8_t>(12, 0));
    EXPECT_EQ(b.rxCell(4), "");
}

TEST(ClientDialogRoutes, ARouteRequestFromThePeerProgramsThisSitesDevice) {
    RouteBed b;
    b.link();
    CRouteInfo route;
    route.role = 1;  // this site transmits
    route.txChannelCount = 2;
    route.txChannels = {1, 2};
    route.txDevice = b.device.address();
    route.rxAddress = b.peer.address();
    route.rxPort = 40500;
    route.rxChannelCount = 2;
    route.rxChannels = {7, 8};
    route.txName = SiteName("Stage");
    route.rxName = SiteName("B");
    b.routePacket(b.peer, Opcode::RouteRequest, route);
    ASSERT_TRUE(eventually([&] { return !b.device.writesTo(0x0400).empty(); }));
    TxDescriptor tx = readTx(b.device.writesTo(0x0400)[0].data);
    EXPECT_EQ(tx.destination, b.peer.address());
    EXPECT_EQ(tx.destinationPort, 40500);
    EXPECT_EQ(tx.channelCount, 2);
    EXPECT_EQ(b.rxCell(7), "01@Stage");
    EXPECT_EQ(b.rxCell(8), "02@Stage");

    // A route naming a device that is not in the device table writes nothing.
    b.device.forget();
    route.txDevice = b.h.net.device(7);
    b.routePacket(b.peer, Opcode::RouteRequest, route);
    ASSERT_TRUE(b.h.syncThroughEngine(b.peer, b.device));
    EXPECT_TRUE(b.device.registerWrites().empty());
}

// Route packets whose counts or slots lie outside the device: at most eight channels are
// written, and a slot above 31 writes nothing. Each case is followed by a route that writes a
// transmit descriptor to port 4242, so the writes of the case are those before it.
TEST(ClientDialogRoutes, RoutePacketsWithOutOfRangeFieldsStayWithinTheDevice) {
    RouteBed b;
    b.link();
    auto route = [&](std::uint16_t role) {
        CRouteInfo r;
        r.role = role;
        r.txDevice = b.device.address();
        r.rxDevice = b.device.address();
        r.txAddress = b.peer.address();
        r.rxAddress = b.peer.address();
        r.rxPort = 40500;
        r.txChannelCount = 2;
        r.rxChannelCount = 2;
        r.txChannels = {1, 2, 3, 4, 5, 6, 7, 8};
        r.rxChannels = {1, 2, 3, 4, 5, 6, 7, 8};
        r.txName = SiteName("Stage");
        r.rxName = SiteName("B");
        return r;
    };
    struct Case {
        const char* what;
        CRouteInfo route;
        std::vector<std::uint16_t> registers;  // written before the sentinel, in order
        std::uint8_t channels;                 // the count the last of them carries
    };
    std::vector<Case> cases;
    CRouteInfo r = route(1);
    r.txChannelCount = 200;
    cases.push_back({"transmit, 200 channels", r, {0x0400}, 8});
    r = route(1);
    r.txSlot = 40;
    cases.push_back({"transmit, slot 40", r, {}, 0});
    r = route(0);
    r.rxChannelCount = 200;
    cases.push_back({"receive, 200 channels", r, {0x0800, 0x0810}, 8});
    r = route(0);
    r.rxSlot = 32;
    cases.push_back({"receive, slot 32", r, {}, 0});
    CRouteInfo sentinel = route(1);
    sentinel.rxPort = 4242;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        b.device.forget();
        b.routePacket(b.peer, Opcode::RouteRequest, c.route);
        b.routePacket(b.peer, Opcode::RouteRequest, sentinel);
        std::vector<RegisterWrite> writes;
        ASSERT_TRUE(eventually([&] {
            writes = b.device.registerWrites();
            return !writes.empty() && writes.back().reg == 0x0400 &&
                   readTx(writes.back().data).destinationPort == 4242;
        }));
        writes.pop_back();
        std::vector<std::uint16_t> registers;
        for (const RegisterWrite& w : writes) registers.push_back(w.reg);
        EXPECT_EQ(registers, c.registers);
        if (writes.empty()) continue;
        const RegisterWrite& last = writes.back();
        EXPECT_EQ(
            last.reg == 0x0400 ? readTx(last.data).channelCount : readBinding(last.data).count,
            c.channels);
    }
}

TEST(ClientDialogRoutes, RelayRouteWhenThisSiteTransmits) {
    RouteBed b;
    ASSERT_TRUE(b.drag(1, 1));
    ASSERT_TRUE(b.drag(2, 3));
    b.h.onDialog([](CBrisel_ClientDlg& d) {
        d.selectClockMode(0);
        d.OnSetRoute();
    });
    // 'r' with role 2 to the server; no register written before the server answers.
    auto requests = b.device.waitForRawSends('r');
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].destination, b.server.address());
    EXPECT_EQ(requests[0].destinationPort, 7002);
    CRouteInfo route = routeOf(requests[0]);
    EXPECT_EQ(route.role, 2);
    EXPECT_EQ(route.clockWord, 0x0000);
    EXPECT_EQ(route.txChannelCount, 2);
    EXPECT_EQ(route.txAddress, b.own.publicAddress);
    EXPECT_EQ(route.txPort, b.own.publicPort);
    EXPECT_EQ(route.rxAddress, b.peerB.publicAddress);
    EXPECT_EQ(route.rxPort, b.peerB.publicPort);
    ASSERT_TRUE(b.h.syncThroughEngine(b.server, b.device));
    EXPECT_TRUE(b.device.registerWrites().empty());

    // 'u': the transmit descriptor towards the server's relay port.
    route.rxPort = 14370;
    b.routePacket(b.server, Opcode::RelayAnswerTransmitter, route);
    ASSERT_TRUE(eventually([&] { return !b.device.writesTo(0x0400).empty(); }));
    TxDescriptor tx = readTx(b.device.writesTo(0x0400)[0].data);
    EXPECT_EQ(tx.destination, b.server.address());
    EXPECT_EQ(tx.destinationPort, 14370);
    b.h.onDialog([](CBrisel_ClientDlg& d) { EXPECT_EQ(d.relayTxPort(), 14370); });

    // While the relay route is up, no new transmit pair.
    EXPECT_FALSE(b.drag(4, 4));
    EXPECT_EQ(b.h.view.boxes(), std::vector<std::string>{"Stage has tx route."});

    // Clear Route: 'x' with the relay port; the server's 't' zeroes the descriptor.
    b.h.onDialog([](CBrisel_ClientDlg& d) { d.OnClearRoute(); });
    auto releases = b.device.waitForRawSends('x');
    ASSERT_EQ(releases.size(), 1u);
    ASSERT_EQ(releases[0].payload.size(), 122u);
    EXPECT_EQ(getU16Le(releases[0].payload, 120), 14370);
    b.device.forget();
    b.routePacket(b.server, Opcode::StopTransmitting, route);
    ASSERT_TRUE(eventually([&] { return !b.device.writesTo(0x0400).empty(); }));
    EXPECT_EQ(b.device.writesTo(0x0400)[0].data, std::vector<std::uint8_t>(64, 0));
    b.h.onDialog([](CBrisel_ClientDlg& d) { EXPECT_EQ(d.relayTxPort(), 0); });
    EXPECT_EQ(b.rxCell(1), "");
}

TEST(ClientDialogRoutes, RelayRouteWhenThisSiteReceivesOpensTheRelayFirst) {
    RouteBed b;
    b.select(true, "B");
    ASSERT_TRUE(b.drag(5, 6));
    b.h.onDialog([](CBrisel_ClientDlg& d) { d.OnSetRoute(); });
    CRouteInfo route = routeOf(b.device.waitForRawSends('r').at(0));
    b.device.forget();

    // 'v': 'w' to the relay port, then the receive descriptor with the server as source.
    route.txPort = 14371;
    b.routePacket(b.server, Opcode::RelayAnswerReceiver, route);
    // The periodic keep-alives go out through the device too, at any moment: only the opening
    // and the register writes are looked at.
    const auto routeWrites = [&] {
        std::vector<RegisterWrite> out;
        for (RegisterWrite& w : b.device.writes()) {
            if (w.reg == kRawTransmitRegister) {
                const auto frame = parseRawFrame(w.data);
                if (!frame || frame->udpPayload.size() < 3 || frame->udpPayload[2] != 'w') continue;
            }
            out.push_back(std::move(w));
        }
        return out;
    };
    ASSERT_TRUE(eventually([&] { return routeWrites().size() >= 3; }));
    auto writes = routeWrites();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].reg, kRawTransmitRegister);
    EXPECT_EQ(writes[1].reg, 0x0800);
    EXPECT_EQ(writes[2].reg, 0x0810);
    auto openings = b.device.rawSends('w');
    ASSERT_EQ(openings.size(), 1u);
    EXPECT_EQ(openings[0].destination, b.server.address());
    EXPECT_EQ(openings[0].destinationPort, 14371);
    EXPECT_EQ(openings[0].payload.size(), 120u);
    EXPECT_EQ(readPeerInfo(openings[0].payload)->name, SiteName("Stage"));
    EXPECT_EQ(readBinding(writes[2].data).source, b.server.address());
    EXPECT_EQ(b.rxCell(6), "05@B");

    b.h.onDialog([](CBrisel_ClientDlg& d) { EXPECT_EQ(d.relayRxPort(), 14371); });
    EXPECT_FALSE(b.drag(1, 1));
    EXPECT_EQ(b.h.view.boxes(), std::vector<std::string>{"Stage has rx route."});

    // Clear Route sends the RX relay port; the server's 's' zeroes descriptor and binding.
    b.h.onDialog([](CBrisel_ClientDlg& d) { d.OnClearRoute(); });
    EXPECT_EQ(getU16Le(b.device.waitForRawSends('x').at(0).payload, 120), 14371);
    b.device.forget();
    b.routePacket(b.server, Opcode::StopReceiving, route);
    ASSERT_TRUE(eventually([&] { return b.device.registerWrites().size() >= 2; }));
    EXPECT_EQ(b.device.registerWrites()[0].data, std::vector<std::uint8_t>(24, 0));
    EXPECT_EQ(b.device.registerWrites()[1].data, std::vector<std::uint8_t>(12, 0));
    b.h.onDialog([](CBrisel_ClientDlg& d) { EXPECT_EQ(d.relayRxPort(), 0); });

    // The server repeats that stop (byte 3 marks the repeat) for a site that takes repeats:
    // the relayed route is gone already, so the repeat writes nothing (whatever this site
    // receives by then stays).
    b.device.forget();
    b.routePacket(b.server, Opcode::StopReceiving, route, kRepeatedStop);
    ASSERT_TRUE(b.h.syncThroughEngine(b.server, b.device));
    EXPECT_TRUE(b.device.writesTo(0x0800).empty());
    EXPECT_TRUE(b.device.writesTo(0x0810).empty());

    // Received through the relay again, and this time the first stop is lost: its repeat ends
    // the route. (The receive descriptor of the 'v' reaches the device first.)
    b.device.forget();
    b.routePacket(b.server, Opcode::RelayAnswerReceiver, route);
    ASSERT_TRUE(eventually([&] { return !b.device.writesTo(0x0810).empty(); }));
    ASSERT_TRUE(eventually([&] {
        std::uint16_t port = 0;
        b.h.onDialog([&](CBrisel_ClientDlg& d) { port = d.relayRxPort(); });
        return port == 14371;
    }));
    b.device.forget();
    b.routePacket(b.server, Opcode::StopReceiving, route, kRepeatedStop);
    ASSERT_TRUE(eventually([&] { return !b.device.writesTo(0x0810).empty(); }));
    EXPECT_EQ(b.device.writesTo(0x0800).at(0).data, std::vector<std::uint8_t>(24, 0));
    b.h.onDialog([](CBrisel_ClientDlg& d) { EXPECT_EQ(d.relayRxPort(), 0); });
}

TEST(ClientDialogRoutes, RefusalsAndMessages) {
    RouteBed b;
    // Set Route with nothing pending, or the same site on both sides: nothing is sent.
    b.h.onDialog([](CBrisel_ClientDlg& d) { d.OnSetRoute(); });
    // Eight pairs fill the route; the ninth drag is refused.
    for (int i = 1; i <= 8; ++i) ASSERT_TRUE(b.drag(i, i));
    EXPECT_FALSE(b.drag(1, 2));
    // A drop of text from elsewhere never adds a ninth pair.
    b.h.onDialog([](CBrisel_ClientDlg& d) {
        EXPECT_TRUE(
            d.dropOnRxRow(1, "foreign text that is rather long and will be cut at sixty-three"));
        EXPECT_EQ(d.pendingPairs().count(), 8);
        EXPECT_EQ(d.rxChannelRows()[1][1].size(), 63u);
    });
    // No relay port at the server.
    CRouteInfo refused;
    b.routePacket(b.server, Opcode::RelayAnswerTransmitter, refused);
    ASSERT_TRUE(b.h.view.waitForBox("Server No Port available."));
    EXPECT_EQ(b.h.view.boxes(),
              (std::vector<std::string>{"The route is full.", "Server No Port available."}));
    b.h.onDialog([](CBrisel_ClientDlg& d) { d.OnClearRoute(); });
    EXPECT_EQ(b.h.view.boxes().back(), "No route.");
    ASSERT_TRUE(b.h.syncThroughEngine(b.server, b.device));
    EXPECT_TRUE(b.device.rawSends('r').empty());
    EXPECT_TRUE(b.device.rawSends('q').empty());
}

TEST(ClientDialogRoutes, RoutedChannelsAreShownInTheirStoredOrder) {
    RouteBed b;
    struct Case {
        ChannelList rx;
        ChannelList tx;
        std::vector<std::string> cells;  // RX rows 1..6, column 1
    } cases[] = {
        {{2, 5}, {7, 3}, {"", "07@A", "", "", "03@A", ""}},
        {{5, 2}, {3, 7}, {"", "", "", "", "03@A", ""}},
    };
    for (const Case& c : cases) {
        CRouteInfo route;
        route.rxChannels = c.rx;
        route.txChannels = c.tx;
        route.rxChannelCount = 2;
        route.txChannelCount = 2;
        route.txName = SiteName("A");
        route.rxName = SiteName("B");
        route.txDevice = b.h.net.device(9);  // no such device: no register written
        b.h.onDialog([&](CBrisel_ClientDlg& d) { d.ApplyTransmitRoute('q', route); });
        for (int row = 1; row <= 6; ++row) EXPECT_EQ(b.rxCell(row), c.cells[row - 1]) << row;
    }
}

TEST(ClientDialogRoutes, SelectionsAreFoundAgainByNameInANewPeerList) {
    RouteBed b;
    ASSERT_TRUE(b.drag(1, 1));
    // A new list: B now sits before this site and has another device address.
    PeerInfo moved = b.peerB;
    moved.deviceAddress = b.h.net.peer(9);
    b.h.sendList(b.server, {siteRecord("A", 9, 9), moved, b.own});
    ASSERT_TRUE(
        b.h.waitOnDialog([](CBrisel_ClientDlg& d) { return d.remoteDevices().items.size() == 2; }));
    b.h.onDialog([](CBrisel_ClientDlg& d) {
        EXPECT_EQ(d.txSelection(), SiteName("Stage"));
        EXPECT_EQ(d.rxSelection(), SiteName("B"));
        d.OnSetRoute();
    });
    CRouteInfo route = routeOf(b.device.waitForRawSends('r').at(0));
    EXPECT_EQ(route.rxName, SiteName("B"));
    EXPECT_EQ(route.rxDevice, b.h.net.peer(9));
    EXPECT_EQ(route.txDevice, b.device.address());
}

TEST(ClientDialogRoutes, OneAndTheSameSiteInBothCombosStopsAfterOneSwap) {
    // This site without channels: both combos hold B alone.
    ClientHarness h;
    FakeDevice device(h.net.device(0), "Mute", 0, 0);
    Endpoint server(h.net.server(), 7002);
    PeerInfo own = h.logIn(device, server);
    h.sendList(server, {own, siteRecord("B", 1, 1)});
    ASSERT_TRUE(
        h.waitOnDialog([](CBrisel_ClientDlg& d) { return d.remoteDevices().items.size() == 1; }));
    h.onDialog([](CBrisel_ClientDlg& d) {
        d.selectRemoteDevice(0);
        EXPECT_EQ(d.txCombo().items, std::vector<SiteName>{SiteName("B")});
        EXPECT_EQ(d.rxCombo().items, std::vector<SiteName>{SiteName("B")});
        d.selectTxSite(0);
        d.selectRxSite(0);
        EXPECT_EQ(d.txSelection(), SiteName("B"));
        EXPECT_EQ(d.rxSelection(), SiteName("B"));
        ASSERT_TRUE(d.OnBeginChannelDrag(0).has_value());
        d.dropOnRxRow(0, "01@B");
        d.OnSetRoute();  // the same site on both sides: nothing
    });
    ASSERT_TRUE(h.syncThroughEngine(server, device));
    EXPECT_TRUE(device.rawSends('r').empty());
}

TEST(ClientDialogRoutes, BeforeAListNamesThisSiteTheCombosOfferTheChosenSiteAlone) {
    RouteBed b(false);
    const std::string bAt = formatIpv4(b.peerB.publicAddress) + " : 40100";
    b.h.onDialog([&](CBrisel_ClientDlg& d) {
        EXPECT_FALSE(d.ownEntry().has_value());
        EXPECT_EQ(d.txCombo().items, std::vector<SiteName>{SiteName("B")});
        EXPECT_EQ(d.rxCombo().items, std::vector<SiteName>{SiteName("B")});
        EXPECT_EQ(d.peerAddressTextShown(), bAt);
        EXPECT_TRUE(d.connectEnabled());
    });
    ASSERT_TRUE(b.drag(1, 1));
    b.h.onDialog([](CBrisel_ClientDlg& d) { d.OnSetRoute(); });
    ASSERT_TRUE(b.h.syncThroughEngine(b.server, b.device));
    EXPECT_TRUE(b.device.rawSends('r').empty());
}

// The link to B was made again from another address (its router restarted): the direct route
// this site transmits goes out again to B's new address, and this site's transmit descriptor
// follows it; a route B is not a side of stays as it is.
// A site with a direct route comes back from another public address: the user is asked, with
// the site's name and both addresses. No forgets the link and the routes with the site: no
// route goes out to it, whatever it asks (a link it asks for is a new site's). Yes trusts it:
// its request for a link is answered with probes to its new address, and the route is kept for
// the new link.
TEST(ClientDialogRoutes, ASiteBackFromAnotherAddressIsAskedAbout) {
    for (const bool yes : {false, true}) {
        SCOPED_TRACE(yes ? "Yes" : "No");
        RouteBed b;
        b.link();
        ASSERT_TRUE(b.drag(3, 5).has_value());
        b.h.onDialog([](CBrisel_ClientDlg& d) { d.OnSetRoute(); });
        ASSERT_EQ(b.device.waitForRawSends('q').size(), 1u);

        b.h.view.answerYes = yes;
        PeerInfo elsewhere = b.peerB;
        elsewhere.publicAddress = b.h.net.peer(7);
        b.h.sendList(b.server, {b.own, elsewhere});
        ASSERT_TRUE(eventually([&] { return b.h.view.questions().size() == 1; }));
        EXPECT_EQ(b.h.view.questions()[0],
                  "B came back from " + formatIpv4(b.h.net.peer(7)) + " (was " +
                      formatIpv4(b.peerB.publicAddress) + "). Link again and send the routes?");
        b.h.onDialog([&](CBrisel_ClientDlg& d) {
            EXPECT_FALSE(d.engine().held(SiteName("B")));
            EXPECT_EQ(d.directRoutes().size(), yes ? 1u : 0u);
            d.sendRoutesAgain(SiteName("B"));  // nothing to send while unlinked, or forgotten
        });
        const std::size_t probes = b.device.rawSends('l').size();
        b.h.toEngine(b.server, build(Opcode::ConnectRequest, kReachModeProbe, elsewhere));
        ASSERT_TRUE(b.h.syncThroughEngine(b.server, b.device));
        EXPECT_EQ(b.device.rawSends('q').size(), 1u);
        if (!yes) continue;
        const auto sweep = b.device.waitForRawSends('l', probes + 1);
        ASSERT_GT(sweep.size(), probes);
        EXPECT_EQ(sweep[probes].destination, b.h.net.peer(7));
    }
}

TEST(ClientDialogRoutes, ADirectRouteGoesOutAgainOverALinkMadeAgain) {
    RouteBed b;
    b.link();
    ASSERT_TRUE(b.drag(3, 5).has_value());
    b.h.onDialog([](CBrisel_ClientDlg& d) { d.OnSetRoute(); });
    ASSERT_EQ(b.device.waitForRawSends('q').size(), 1u);
    b.h.onDialog([](CBrisel_ClientDlg& d) { ASSERT_EQ(d.directRoutes().size(), 1u); });
    // The route is up, direct, since now, and stays up when it is sent again below.
    const Tick setAt = b.h.onDialog([](CBrisel_ClientDlg& d) { return d.linkTick(); });
    b.h.onDialog([&](CBrisel_ClientDlg& d) {
        ASSERT_EQ(d.routesUp().size(), 1u);
        EXPECT_FALSE(d.routesUp()[0].relayed);
        EXPECT_EQ(d.routesUp()[0].since, setAt);
        EXPECT_EQ(d.routesUp()[0].route.rxName, SiteName("B"));
    });

    // B is heard from a new endpoint, and tells this site how it sees it now.
    Endpoint moved(b.h.net.peer(0), 0);
    b.h.toEngine(moved, build(Opcode::Probe, 0, b.peerB));
    PeerInfo seen = b.own;
    seen.peerAddress = ipv4FromOctets(198, 51, 100, 7);
    seen.peerPort = 40200;
    b.h.toEngine(moved, build(Opcode::AddressReport, 0, seen));
    ASSERT_TRUE(b.h.waitOnDialog([&](CBrisel_ClientDlg& d) {
        const auto own = d.engine().findPeer(SiteName("Stage"));
        const auto peer = d.engine().findPeer(SiteName("B"));
        return own && own->peerPort == 40200 && peer && peer->peerPort == moved.port();
    }));
    b.device.forget();
    b.h.onDialog([](CBrisel_ClientDlg& d) { d.sendRoutesAgain(SiteName("Elsewhere")); });
    b.h.onDialog([](CBrisel_ClientDlg& d) { d.sendRoutesAgain(SiteName("B")); });
    auto sends = b.device.waitForRawSends('q');
    ASSERT_TRUE(b.device.settle());
    sends = b.device.rawSends('q');
    ASSERT_EQ(sends.size(), 1u);  // once: "Elsewhere" is no side of it
    EXPECT_EQ(sends[0].destination, moved.address());
    EXPECT_EQ(sends[0].destinationPort, moved.port());
    const CRouteInfo route = routeOf(sends[0]);
    EXPECT_EQ(route.role, 0);
    EXPECT_EQ(route.txAddress, seen.peerAddress);
    EXPECT_EQ(route.txPort, 40200);
    EXPECT_EQ(route.rxAddress, moved.address());
    EXPECT_EQ(route.rxPort, moved.port());
    EXPECT_EQ(route.txChannels[0], 3);
    EXPECT_EQ(route.rxChannels[0], 5);
    ASSERT_TRUE(eventually([&] { return !b.device.writesTo(0x0400).empty(); }));
    const TxDescriptor tx = readTx(b.device.writesTo(0x0400).back().data);
    EXPECT_EQ(tx.destination, moved.address());
    EXPECT_EQ(tx.destinationPort, moved.port());
    b.h.onDialog([&](CBrisel_ClientDlg& d) {
        ASSERT_EQ(d.routesUp().size(), 1u);
        EXPECT_EQ(d.routesUp()[0].since, setAt);
    });

    // Cleared: nothing goes out again, and the route is no longer up.
    b.h.onDialog([](CBrisel_ClientDlg& d) { d.OnClearRoute(); });
    ASSERT_EQ(b.device.waitForRawSends('s').size(), 1u);
    b.device.forget();
    b.h.onDialog([](CBrisel_ClientDlg& d) {
        EXPECT_TRUE(d.directRoutes().empty());
        EXPECT_TRUE(d.routesUp().empty());
        d.sendRoutesAgain(SiteName("B"));
    });
    ASSERT_TRUE(b.device.settle());
    EXPECT_TRUE(b.device.rawSends('q').empty());
}

void clearAtOnce(RouteBed& b, CRouteInfo&) {
    b.h.onDialog([](CBrisel_ClientDlg& d) { d.OnClearRoute(); });
}

// One lost route datagram: the dialog sends each route datagram again, paced and bounded, and
// stops as soon as the answer it waits for has come. Each case does what the user or the server
// does, then lets the repeat timer run for `ms` of the clock: how many of `opcode` went out by
// then in all (the first one included).
TEST(ClientDialogRoutes, RouteDatagramsAreSentAgainUntilAnsweredAndNoMore) {
    struct Case {
        const char* what;
        bool linked;
        char opcode;
        std::uint32_t ms;
        std::size_t total;
        // Runs after the first datagram went out (b, its route).
        void (*then)(RouteBed&, CRouteInfo&);
    };
    const Case cases[] = {
        {"a direct 'q' twice more, 1 s apart", true, 'q', 10000, 3, nullptr},
        {"a relay request once more after 8 s", false, 'r', 20000, 2, nullptr},
        {"no relay request again once 'u' came", false, 'r', 20000, 1,
         [](RouteBed& b, CRouteInfo& route) {
             route.rxPort = 14370;
             b.routePacket(b.server, Opcode::RelayAnswerTransmitter, route);
             ASSERT_TRUE(eventually([&] { return !b.device.writesTo(0x0400).empty(); }));
         }},
        {"no relay request again after a refusal", false, 'r', 20000, 1,
         [](RouteBed& b, CRouteInfo& route) {
             route.rxPort = 0;
             b.routePacket(b.server, Opcode::RelayAnswerTransmitter, route);
             ASSERT_TRUE(b.h.waitOnDialog([&](CBrisel_ClientDlg&) {
                 return b.h.view.boxes().size() == 1;
             }));
         }},
        {"a release three times more until its 't'", false, 'x', 20000, 4,
         [](RouteBed& b, CRouteInfo& route) {
             route.rxPort = 14370;
             b.routePacket(b.server, Opcode::RelayAnswerTransmitter, route);
             ASSERT_TRUE(b.h.waitOnDialog([](CBrisel_ClientDlg& d) { return d.relayTxPort(); }));
             b.h.onDialog([](CBrisel_ClientDlg& d) { d.OnClearRoute(); });
         }},
        {"no release again once its 't' came", false, 'x', 20000, 1,
         [](RouteBed& b, CRouteInfo& route) {
             route.rxPort = 14370;
             b.routePacket(b.server, Opcode::RelayAnswerTransmitter, route);
             ASSERT_TRUE(b.h.waitOnDialog([](CBrisel_ClientDlg& d) { return d.relayTxPort(); }));
             b.h.onDialog([](CBrisel_ClientDlg& d) { d.OnClearRoute(); });
             b.device.waitForRawSends('x');
             b.routePacket(b.server, Opcode::StopTransmitting, route);
             ASSERT_TRUE(b.h.waitOnDialog([](CBrisel_ClientDlg& d) { return !d.relayTxPort(); }));
         }},
        {"a direct stop twice more", true, 's', 10000, 3, clearAtOnce},
        {"no 'q' again after the route's Clear Route", true, 'q', 10000, 1, clearAtOnce},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RouteBed b;
        if (c.linked) b.link();
        ASSERT_TRUE(b.drag(1, 1));
        b.h.onDialog([](CBrisel_ClientDlg& d) { d.OnSetRoute(); });
        const char first = c.linked ? 'q' : 'r';
        CRouteInfo route = routeOf(b.device.waitForRawSends(first).at(0));
        if (c.then != nullptr) c.then(b, route);
        if (::testing::Test::HasFatalFailure()) return;
        // The clock runs for `ms`, and on until the repeat timer has been handled with nothing
        // left to repeat (its ticks may fold under load; every repeat is bounded).
        const Tick end = b.h.clock.tickMs() + c.ms;
        const auto pending = [&] {
            return b.h.onDialog([](CBrisel_ClientDlg& d) { return d.routeRepeatsPending(); });
        };
        for (int step = 0; step < 400 && (b.h.clock.tickMs() < end || pending() != 0); ++step) {
            b.h.clock.advance(250);
            b.h.onDialog([](CBrisel_ClientDlg&) {});
            if (b.h.clock.tickMs() >= end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(b.h.syncThroughEngine(b.server, b.device));
        b.h.onDialog([](CBrisel_ClientDlg&) {});
        EXPECT_EQ(b.device.rawSends(c.opcode).size(), c.total);
        // Nothing is left to repeat: the timer has stopped.
        b.h.onDialog([](CBrisel_ClientDlg& d) { EXPECT_EQ(d.routeRepeatsPending(), 0u); });
    }
}

// The receiving site opens the relay port again twice, 1 s apart (the relay takes the first
// opening that arrives), and once more for each answer 'v' the server sends again.
TEST(ClientDialogRoutes, TheRelayOpeningIsSentAgain) {
    RouteBed b;
    b.select(true, "B");
    ASSERT_TRUE(b.drag(5, 6));
    b.h.onDialog([](CBrisel_ClientDlg& d) { d.OnSetRoute(); });
    CRouteInfo route = routeOf(b.device.waitForRawSends('r').at(0));
    route.txPort = 14371;
    b.routePacket(b.server, Opcode::RelayAnswerReceiver, route);
    ASSERT_EQ(b.device.waitForRawSends('w').size(), 1u);
    // Until the repeat timer has been handled with nothing left (its ticks may fold).
    const auto pending = [&] {
        return b.h.onDialog([](CBrisel_ClientDlg& d) { return d.routeRepeatsPending(); });
    };
    for (int k = 0; k < 400 && (k < 20 || pending() != 0); ++k) {
        b.h.clock.advance(250);
        b.h.onDialog([](CBrisel_ClientDlg&) {});
        if (k >= 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(b.h.syncThroughEngine(b.server, b.device));
    const auto openings = b.device.rawSends('w');
    ASSERT_EQ(openings.size(), 3u);
    for (const RawSend& w : openings) {
        EXPECT_EQ(w.destination, b.server.address());
        EXPECT_EQ(w.destinationPort, 14371);
        EXPECT_EQ(w.payload.size(), 120u);
    }
    // The 'v' came, so the request is not sent again at 8 s.
    for (int k = 0; k < 40; ++k) {
        b.h.clock.advance(250);
        b.h.onDialog([](CBrisel_ClientDlg&) {});
    }
    ASSERT_TRUE(b.h.syncThroughEngine(b.server, b.device));
    EXPECT_EQ(b.device.rawSends('w').size(), 3u);
    EXPECT_EQ(b.device.rawSends('r').size(), 1u);
}

}  // namespace
}  // namespace brisel::test
