// The NAT kind a site is judged to be behind, from the server's view, the peers' views and the
// PC's STUN answers: one row per kind of router and per mix of what was seen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/nat_kind.h"
#include "common/wire/ipv4_address.h"

namespace brisel {
namespace {

// Addresses for the rows: the PC's private address, the public address of its own router, and a
// second public address that plays an unrelated router. Peers and STUN answers only tell something
// about the NAT when they report kPublic.
constexpr std::uint32_t kDevice = ipv4FromOctets(192, 168, 1, 100);
constexpr std::uint32_t kPublic = ipv4FromOctets(203, 0, 113, 7);
constexpr std::uint32_t kOther = ipv4FromOctets(198, 51, 100, 9);
constexpr std::uint16_t kEngine = 14352;
// Both servers share one address and differ only in port, so a router that maps per destination
// can be told from one that reuses its mapping.
constexpr UdpEndpoint kStun1{ipv4FromOctets(198, 51, 100, 1), 3478};
constexpr UdpEndpoint kStun2{ipv4FromOctets(198, 51, 100, 1), 3479};

struct Peer {
    const char* name;
    UdpEndpoint seenAs;
};
// One row of the table. An absent `server` or `stun` means that the view is never reported at all,
// which differs from a StunView without answers. An empty `restsOn` leaves the sentence unchecked,
// so the row then tests only the kind.
struct Case {
    const char* what;
    std::optional<UdpEndpoint> server;  // the server's view of the site (engine port kEngine)
    std::vector<Peer> peers;
    std::optional<StunView> stun;
    NatKind kind;
    std::vector<std::string> restsOn;  // pieces the sentence must hold
};

// Builds the view of one local socket. Answers are credited to the two servers in turn: {40001,
// 40002} becomes 40001 from port 3478 and 40002 from port 3479, and a third entry would belong to
// the first server again.
StunView stun(std::uint16_t local, std::vector<UdpEndpoint> mapped) {
    StunView v{local, {}};
    const UdpEndpoint servers[] = {kStun1, kStun2};
    for (std::size_t i = 0; i < mapped.size(); ++i)
        v.answers.push_back({servers[i % 2], mapped[i]});
    return v;
}

// Feeds each row into fresh observations and checks the kind together with the reasons given for
// it. Sentence pieces are matched as substrings, so the wording around them may change without
// breaking a row.
TEST(NatKind, JudgedFromWhatTheServerThePeersAndStunSaw) {
    // Distance and direction from the server's port decide between the last two kinds. Against
    // 40000, a peer at 40017 is Sequential, while 52311 is too far and 39990, only ten away but
    // below, is Symmetric. The row with kSequentialStepReach + 1 pins the first step beyond the
    // limit, so it follows the constant if that changes.
    const Case cases[] = {
        {"nothing seen", std::nullopt, {}, std::nullopt, NatKind::Unknown, {"nothing seen yet"}},
        {"no NAT: the server sees the device itself",
         UdpEndpoint{kDevice, kEngine},
         {},
         std::nullopt,
         NatKind::None,
         {"192.168.1.100:14352"}},
        {"port kept, only the server's view",
         UdpEndpoint{kPublic, kEngine},
         {},
         std::nullopt,
         NatKind::PortKept,
         {"203.0.113.7:14352", "engine port 14352"}},
        {"port kept, a peer hears the same port",
         UdpEndpoint{kPublic, kEngine},
         {{"Bravo", {kPublic, kEngine}}},
         std::nullopt,
         NatKind::PortKept,
         {"Bravo hears it at the same port"}},
        {"a LAN peer's view says nothing of the router",
         UdpEndpoint{kPublic, 40000},
         {{"Bravo", {kDevice, kEngine}}},
         std::nullopt,
         NatKind::NewPortUnsure,
         {}},
        {"new port, unknown per destination",
         UdpEndpoint{kPublic, 40000},
         {},
         std::nullopt,
         NatKind::NewPortUnsure,
         {"203.0.113.7:40000"}},
        {"new port, a peer hears the same one",
         UdpEndpoint{kPublic, 40000},
         {{"Bravo", {kPublic, 40000}}},
         std::nullopt,
         NatKind::PortChanged,
         {}},
        {"new port per peer, a few ports on",
         UdpEndpoint{kPublic, 40000},
         {{"Bravo", {kPublic, 40000}}, {"Charlie", {kPublic, 40017}}},
         std::nullopt,
         NatKind::Sequential,
         {"Charlie hears it at port 40017"}},
        {"new port per peer, far away",
         UdpEndpoint{kPublic, 40000},
         {{"Bravo", {kPublic, 52311}}},
         std::nullopt,
         NatKind::Symmetric,
         {"port 52311"}},
        {"a port below the server's is not a count upwards",
         UdpEndpoint{kPublic, 40000},
         {{"Bravo", {kPublic, 39990}}},
         std::nullopt,
         NatKind::Symmetric,
         {}},
        {"wide steps are out of reach",
         UdpEndpoint{kPublic, 40000},
         {{"Bravo", {kPublic, 40000 + kSequentialStepReach + 1}}},
         std::nullopt,
         NatKind::Symmetric,
         {}},
        {"STUN: two servers, one mapping, port kept",
         UdpEndpoint{kPublic, kEngine},
         {},
         stun(45000, {{kPublic, 45000}, {kPublic, 45000}}),
         NatKind::PortKept,
         {"local port 45000 mapped to 203.0.113.7:45000 by 198.51.100.1:3478"}},
        {"STUN: a new port, the same for both servers",
         UdpEndpoint{kPublic, 40000},
         {},
         stun(45000, {{kPublic, 40001}, {kPublic, 40001}}),
         NatKind::PortChanged,
         {}},
        {"STUN: the next port for the second server",
         UdpEndpoint{kPublic, 40000},
         {},
         stun(45000, {{kPublic, 40001}, {kPublic, 40002}}),
         NatKind::Sequential,
         {}},
        {"STUN: random ports",
         UdpEndpoint{kPublic, 31000},
         {},
         stun(45000, {{kPublic, 61234}, {kPublic, 2345}}),
         NatKind::Symmetric,
         {}},
        {"STUN alone, before the login",
         std::nullopt,
         {},
         stun(45000, {{kPublic, 45000}}),
         NatKind::PortKept,
         {"local port 45000"}},
        {"STUN answers for another router are not counted",
         UdpEndpoint{kPublic, kEngine},
         {},
         stun(45000, {{kOther, 1}, {kOther, 2}}),
         NatKind::PortKept,
         {"not counted"}},
        {"no STUN server answered",
         UdpEndpoint{kPublic, kEngine},
         {},
         StunView{45000, {}},
         NatKind::PortKept,
         {"no STUN server answered"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NatObservations seen;
        // The server's view goes in before the peers', because a login on a new engine port
        // empties the peer views, as the next test shows.
        if (c.server) seen.serverSaw({kDevice, kEngine}, *c.server);
        for (const Peer& p : c.peers) seen.peerSaw(p.name, p.seenAs);
        // A view with no answers is still reported, since the judgement then has to say that no
        // server answered.
        if (c.stun) seen.stunSaw(*c.stun);
        const NatJudgement j = judgeNat(seen);
        EXPECT_EQ(j.kind, c.kind) << natKindText(j.kind) << ": " << j.restsOn;
        for (const std::string& piece : c.restsOn) {
            EXPECT_NE(j.restsOn.find(piece), std::string::npos) << j.restsOn;
        }
        // Holds for every kind in the table, Unknown included: the explanation is never blank.
        EXPECT_FALSE(j.means.empty());
    }
}

// Changes one set of observations step by step, where the table starts afresh for each row. It
// shows that a judgement follows the latest views and that outdated ones are dropped.
TEST(NatKind, WhatEachKindMeansForDirectLinks) {
    NatObservations seen;
    seen.serverSaw({kDevice, kEngine}, {kPublic, 40000});
    // Three above the server's 40000, a small upward step like the one the table calls Sequential.
    seen.peerSaw("Bravo", {kPublic, 40003});
    EXPECT_NE(judgeNat(seen).means.find("need the other site's router to keep its port"),
              std::string::npos);
    seen.peerSaw("Bravo", {kPublic, 50003});  // a newer view of the same peer replaces it
    // Now 10003 above the server's port, so the count upwards no longer explains it.
    EXPECT_EQ(judgeNat(seen).kind, NatKind::Symmetric);
    EXPECT_NE(judgeNat(seen).means.find("relay"), std::string::npos);
    // A login on a new engine port: the peers' views were of the old mapping.
    seen.serverSaw({kDevice, kEngine + 1}, {kPublic, kEngine + 1});
    // Without this the stale 50003 would still speak against the new mapping, where 14353 inside
    // is 14353 outside and the port counts as kept.
    EXPECT_TRUE(seen.peerViews().empty());
    EXPECT_EQ(judgeNat(seen).kind, NatKind::PortKept);
}

}  // namespace
}  // namespace brisel
