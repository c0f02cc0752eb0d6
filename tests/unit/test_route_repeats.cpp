// Route repeats: which route datagrams go again, when, and which newer datagram ends an older
// one's repeats (the latest word about a receiving site wins, by either path).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/route_repeats.h"

namespace brisel {
namespace {

RouteRepeats::Datagram routeDatagram(RouteRepeats::Kind kind, Opcode opcode, const char* rx) {
    RouteRepeats::Datagram d;
    d.kind = kind;
    d.opcode = opcode;
    d.route.txName = SiteName("Alpha");
    d.route.rxName = SiteName(rx);
    return d;
}

// What goes out in the first 20 s after the datagrams were sent (one every 250 ms of the
// dialog's repeat timer): opcode and receiving site of each repeat, in order.
std::vector<std::string> repeatsOver20s(RouteRepeats& repeats) {
    std::vector<std::string> out;
    for (Tick now = 250; now <= 20000; now += kRouteRepeatTimerMs) {
        for (const RouteRepeats::Datagram& d : repeats.due(now)) {
            out.push_back(std::string(1, static_cast<char>(d.opcode)) + "@" + d.route.rxName.str());
        }
    }
    return out;
}

TEST(RouteRepeats, TheLatestWordAboutAReceivingSiteEndsTheOlderRepeatsByEitherPath) {
    using K = RouteRepeats::Kind;
    struct Sent {
        K kind;
        Opcode opcode;
        const char* rx;
    };
    struct Case {
        const char* what;
        std::vector<Sent> sent;  // all at time 0, in this order
        std::vector<std::string> repeats;
    };
    const Case cases[] = {
        {"a direct route twice more", {{K::Direct, Opcode::RouteRequest, "Bravo"}}, {"q@Bravo", "q@Bravo"}},
        {"a relay request once more", {{K::RelayRequest, Opcode::RelayRequest, "Bravo"}}, {"r@Bravo"}},
        {"a direct stop after the route replaces it",
         {{K::Direct, Opcode::RouteRequest, "Bravo"}, {K::Direct, Opcode::StopReceiving, "Bravo"}},
         {"s@Bravo", "s@Bravo"}},
        {"a relayed route after a direct stop ends the stop's repeats",
         {{K::Direct, Opcode::StopReceiving, "Bravo"}, {K::RelayRequest, Opcode::RelayRequest, "Bravo"}},
         {"r@Bravo"}},
        {"a direct route after a relay request ends the request's repeat",
         {{K::RelayRequest, Opcode::RelayRequest, "Bravo"}, {K::Direct, Opcode::RouteRequest, "Bravo"}},
         {"q@Bravo", "q@Bravo"}},
        {"another receiving site keeps its repeats",
         {{K::Direct, Opcode::StopReceiving, "Bravo"}, {K::RelayRequest, Opcode::RelayRequest, "Charlie"}},
         {"s@Bravo", "s@Bravo", "r@Charlie"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RouteRepeats repeats;
        for (const Sent& s : c.sent) repeats.sent(routeDatagram(s.kind, s.opcode, s.rx), 0);
        EXPECT_EQ(repeatsOver20s(repeats), c.repeats);
        EXPECT_TRUE(repeats.empty());
    }
}

TEST(RouteRepeats, AnOpeningOrAReleaseIsReplacedOnlyByOneOfItsOwnKind) {
    RouteRepeats repeats;
    RouteRepeats::Datagram opening;
    opening.kind = RouteRepeats::Kind::Opening;
    opening.opcode = Opcode::RelayOpening;
    opening.relayPort = 14371;
    repeats.sent(opening, 0);
    repeats.sent(routeDatagram(RouteRepeats::Kind::RelayRequest, Opcode::RelayRequest, "Bravo"), 0);
    RouteRepeats::Datagram release;
    release.kind = RouteRepeats::Kind::ReleaseTx;
    release.opcode = Opcode::RelayRelease;
    release.relayPort = 14370;
    repeats.sent(release, 0);
    repeats.sent(release, 0);  // the same release again: its repeats start over, once
    std::size_t openings = 0, releases = 0, requests = 0;
    for (Tick now = 250; now <= 20000; now += kRouteRepeatTimerMs) {
        for (const RouteRepeats::Datagram& d : repeats.due(now)) {
            openings += d.kind == RouteRepeats::Kind::Opening;
            releases += d.kind == RouteRepeats::Kind::ReleaseTx;
            requests += d.kind == RouteRepeats::Kind::RelayRequest;
        }
    }
    EXPECT_EQ(openings, 2u);
    EXPECT_EQ(releases, 3u);
    EXPECT_EQ(requests, 1u);
}

}  // namespace
}  // namespace brisel
