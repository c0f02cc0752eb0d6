// The client lists of one round of the service's receive queues: the changes of a round give
// one list, sent once to every site after the round's other datagrams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/wire/ipv4_address.h"
#include "common/wire/packet.h"
#include "common/platform/clock.h"
#include "common/platform/message_queue.h"
#include "server/client_registry.h"
#include "server/rendezvous_service.h"
#include "server/server_messages.h"
#include "tests/unit/recording_sender.h"

namespace brisel {
namespace {

PeerInfo siteRecord(const std::string& name) {
    PeerInfo p;
    p.name = SiteName(name);
    p.txChannelCount = 8;
    p.rxChannelCount = 8;
    p.enginePort = 14350;
    return p;
}

std::uint32_t addressOf(const std::string& name) {
    return ipv4FromOctets(198, 51, 100, static_cast<std::uint8_t>(name[0]));
}

// One datagram of a round: `opcode` from the site `name` (at its own address, port 14350);
// for a connect request, to the site `target`.
struct Sent {
    char opcode;
    std::string name;
    std::string target;
};

// What went out, one line a datagram: "g>alpha", "p>beta", "h[alpha,beta]>gamma".
std::string describe(const test::SentDatagram& d) {
    std::string to = "?";
    for (const char* name : {"alpha", "beta", "gamma", "delta"}) {
        if (addressOf(name) == d.addressNet && d.port == 14350) to = name;
    }
    std::string what(1, static_cast<char>(d.bytes[2]));
    if (what == "h") {
        what += "[";
        for (const PeerInfo& p : parseClientList(d.bytes)) {
            what += (what.size() > 2 ? "," : "") + p.name.str();
        }
        what += "]";
    }
    return what + ">" + to;
}

TEST(ServerListRounds, TheChangesOfOneRoundGiveOneListAfterTheRound) {
    struct Case {
        const char* what;
        std::vector<std::string> before;  // logged in, one at a time, first
        std::vector<Sent> round;
        std::vector<std::string> sent;
    };
    const std::vector<Case> cases = {
        {"three logins: three answers, then the list of all three to each",
         {},
         {{'e', "alpha", ""}, {'e', "beta", ""}, {'e', "gamma", ""}},
         {"g>alpha", "g>beta", "g>gamma", "h[alpha,beta,gamma]>alpha", "h[alpha,beta,gamma]>beta",
          "h[alpha,beta,gamma]>gamma"}},
        {"a login and a logout: the list without the site that left",
         {"alpha", "beta"},
         {{'e', "gamma", ""}, {'f', "alpha", ""}},
         {"g>gamma", "h[beta,gamma]>beta", "h[beta,gamma]>gamma"}},
        {"a connect request after a login: the list that shows the new site leaves first",
         {"alpha", "beta"},
         {{'e', "gamma", ""}, {'p', "gamma", "alpha"}, {'e', "delta", ""}},
         {"g>gamma", "h[alpha,beta,gamma]>alpha", "h[alpha,beta,gamma]>beta",
          "h[alpha,beta,gamma]>gamma", "p>alpha", "g>delta", "h[alpha,beta,gamma,delta]>alpha",
          "h[alpha,beta,gamma,delta]>beta", "h[alpha,beta,gamma,delta]>gamma",
          "h[alpha,beta,gamma,delta]>delta"}},
        {"no change: no list",
         {"alpha", "beta"},
         {{'k', "alpha", ""}, {'p', "beta", "alpha"}},
         {"p>alpha"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ManualClock clock(1000);
        MessageQueue queue;
        ClientRegistry registry;
        // The lists of a round, with no gap between lists (their gap has tests of its own).
        RendezvousService service(registry, queue, clock, nullptr, 0);
        test::RecordingSender out;
        for (const std::string& name : c.before) {
            service.handleDatagram(build(Opcode::Login, 0, siteRecord(name)), addressOf(name),
                                   14350, out);
        }
        out.sent.clear();

        std::vector<std::vector<std::uint8_t>> bytes;
        for (const Sent& s : c.round) {
            const PeerInfo me = siteRecord(s.name);
            if (s.opcode == 'p') {
                const ConnectRequestPacket p =
                    build(Opcode::ConnectRequest, kReachModeProbe, me, SiteName(s.target));
                bytes.emplace_back(p.begin(), p.end());
            } else {
                const BasicPacket p = build(static_cast<Opcode>(s.opcode), 0, me);
                bytes.emplace_back(p.begin(), p.end());
            }
        }
        std::vector<SourceQueues::Datagram> round;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            round.push_back({bytes[i], addressOf(c.round[i].name), 14350});
        }
        service.handleRound(round, out);

        std::vector<std::string> sent;
        for (const test::SentDatagram& d : out.sent) sent.push_back(describe(d));
        EXPECT_EQ(sent, c.sent);
    }
}

// The dialog logs "Foward p2p_connect." for every forwarded request: it hears of a round's
// requests in one message with their count, and in order with the round's other messages.
TEST(ServerListRounds, TheDialogHearsOfForwardedRequestsOncePerRoundInOrder) {
    ManualClock clock(1000);
    MessageQueue queue;
    ClientRegistry registry;
    RendezvousService service(registry, queue, clock, nullptr);
    test::RecordingSender out;
    for (const std::string name : {"alpha", "beta"}) {
        service.handleDatagram(build(Opcode::Login, 0, siteRecord(name)), addressOf(name), 14350,
                               out);
    }
    std::vector<std::pair<std::uint32_t, std::intptr_t>> heard;
    queue.setHandler([&](Message& m) {
        heard.emplace_back(m.id, m.wParam);
        return 0;
    });
    queue.dispatchPending();
    heard.clear();

    const ConnectRequestPacket p =
        build(Opcode::ConnectRequest, kReachModeProbe, siteRecord("beta"), SiteName("alpha"));
    const BasicPacket login = build(Opcode::Login, 0, siteRecord("gamma"));
    const std::vector<SourceQueues::Datagram> round = {
        {p, addressOf("beta"), 14350},
        {p, addressOf("beta"), 14350},
        {login, addressOf("gamma"), 14350},
        {p, addressOf("beta"), 14350},
    };
    service.handleRound(round, out);
    queue.dispatchPending();
    const std::vector<std::pair<std::uint32_t, std::intptr_t>> expected = {
        {WM_CONNECT_FORWARDED, 2}, {WM_CLIENT_LOGIN, 0}, {WM_CONNECT_FORWARDED, 1}};
    EXPECT_EQ(heard, expected);

    // Outside a round (a datagram handled alone), each request is told at once.
    heard.clear();
    service.handleDatagram(p, addressOf("beta"), 14350, out);
    queue.dispatchPending();
    EXPECT_EQ(heard, (std::vector<std::pair<std::uint32_t, std::intptr_t>>{
                         {WM_CONNECT_FORWARDED, 1}}));
}

}  // namespace
}  // namespace brisel
