// One site's PeerLink through its life, on the injected clock: a connect probes, a probe answered
// makes the link direct, keep-alives unanswered for two periods lose it, a probing run makes it
// again, a disconnect takes it down; and a lost link that every probing run fails to make again
// is given up. At each step: the state, whether the site counts as linked (what the P2P Connect
// caption shows), and whether the link is kept.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "client/peer_link.h"
#include "common/platform/clock.h"
#include "common/wire/ipv4_address.h"

namespace brisel {
namespace {

const SiteName kBravo("Bravo");
constexpr UdpEndpoint kBravoLink{ipv4FromOctets(203, 0, 113, 2), 40100};
constexpr UdpEndpoint kBravoMoved{ipv4FromOctets(203, 0, 113, 2), 40177};
constexpr std::uint32_t kPeriod = 8000;  // the link keep-alive's period
constexpr std::uint32_t kSettle = 3000;  // before the first link keep-alive

struct Step {
    const char* what;
    std::uint32_t advanceMs;  // the clock moves this far first
    std::function<void(PeerLinkTable&, Tick)> act;
    LinkKind kind;
    bool linked;
    bool kept;
};

void run(const std::vector<Step>& steps) {
    ManualClock clock(1000);
    PeerLinkTable table;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        clock.advance(s.advanceMs);
        s.act(table, clock.tickMs());
        const PeerLink* link = table.find(kBravo);
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(link->state.kind, s.kind);
        EXPECT_EQ(link->linked(), s.linked);
        EXPECT_EQ(table.anyLinked(), s.linked);
        EXPECT_EQ(link->state.kept, s.kept);
    }
}

const auto probe = [](PeerLinkTable& t, Tick) {
    EXPECT_TRUE(t.probing(kBravo));
    for (unsigned k = 0; k < 32; ++k) t.probeSent(kBravo);
};
const auto answeredFrom = [](UdpEndpoint from) {
    return [from](PeerLinkTable& t, Tick now) {
        EXPECT_TRUE(t.linked(kBravo, from, false, now));
        t.at(kBravo).direct = from;
    };
};
// A link keep-alive goes out; `lostNow` says whether this one finds the link lost.
const auto keepAlive = [](bool lostNow) {
    return [lostNow](PeerLinkTable& t, Tick now) {
        EXPECT_EQ(t.keepAliveSent(kBravo, now, kPeriod), lostNow);
    };
};

TEST(PeerLinkLife, ConnectProbingDirectLostProbingAgainDirectAgainDisconnect) {
    run({
        {"before anything: a link with nothing in it", 0,
         [](PeerLinkTable& t, Tick) { t.at(kBravo); }, LinkKind::None, false, false},
        {"Connect: probing (not yet linked: the caption waits for an answer)", 0, probe,
         LinkKind::Probing, false, false},
        {"a probe answered: direct, kept", 40, answeredFrom(kBravoLink), LinkKind::Direct, true,
         true},
        {"the settle wait over: the first keep-alive", kSettle, keepAlive(false), LinkKind::Direct,
         true, true},
        {"answered 30 ms later: a round trip", 30,
         [](PeerLinkTable& t, Tick now) {
             EXPECT_FALSE(t.answered(kBravo, now));
             EXPECT_DOUBLE_EQ(*t.state(kBravo)->rttMs, 30.0);
         },
         LinkKind::Direct, true, true},
        {"the next keep-alive unanswered: still direct", kPeriod - 30, keepAlive(false),
         LinkKind::Direct, true, true},
        {"the one after it, 15970 ms after the answer: still direct", kPeriod, keepAlive(false),
         LinkKind::Direct, true, true},
        {"the next, two periods and more without an answer: lost, still kept and linked", kPeriod,
         keepAlive(true), LinkKind::Lost, true, true},
        {"the probing run that makes it again", 0, probe, LinkKind::Probing, true, true},
        {"its answer from the peer's new port: direct again", 2000, answeredFrom(kBravoMoved),
         LinkKind::Direct, true, true},
        {"Disconnect: down, no longer kept", 5000,
         [](PeerLinkTable& t, Tick) {
             EXPECT_TRUE(t.down(kBravo));
             t.at(kBravo).direct = UdpEndpoint{};
         },
         LinkKind::None, false, false},
    });
}

TEST(PeerLinkLife, ALostLinkIsGivenUpAfterTheLastProbingRun) {
    std::vector<Step> steps = {
        {"Connect", 0, probe, LinkKind::Probing, false, false},
        {"direct", 40, answeredFrom(kBravoLink), LinkKind::Direct, true, true},
        {"lost: two periods without an answer", 2 * kPeriod, keepAlive(true), LinkKind::Lost, true,
         true},
    };
    for (int run = 0; run < kRelinkTries; ++run) {
        steps.push_back({"a probing run after its wait", relinkWaitMs(run), probe,
                         LinkKind::Probing, true, true});
        steps.push_back(
            {"it finds no path: lost again", 5000,
             [run](PeerLinkTable& t, Tick) { EXPECT_EQ(t.relinkFailed(kBravo), run + 1); },
             LinkKind::Lost, true, true});
    }
    steps.push_back({"after the last run: given up, failed", 0,
                     [](PeerLinkTable& t, Tick) {
                         EXPECT_EQ(t.state(kBravo)->relinkFailures, kRelinkTries);
                         EXPECT_TRUE(t.giveUp(kBravo));
                     },
                     LinkKind::Failed, false, false});
    run(steps);
}

// The direct-link endpoint of each link is what the site record's peerAddress/peerPort say, and
// the table finds a link by it (a keep-alive's answer names no site).
TEST(PeerLinkLife, TheDirectEndpointIsFoundByAddressAndPort) {
    PeerLinkTable t;
    EXPECT_FALSE(t.siteAt(kBravoLink).has_value());
    t.at(kBravo).direct = kBravoLink;
    EXPECT_EQ(t.siteAt(kBravoLink), kBravo);
    EXPECT_FALSE(t.siteAt(kBravoMoved).has_value());
    EXPECT_TRUE(t.anyDirectAddress(kBravoLink.addressNet));
    t.at(kBravo).direct = UdpEndpoint{0, kBravoLink.port};  // cleared, its port left
    EXPECT_FALSE(t.siteAt(UdpEndpoint{0, kBravoLink.port}).has_value());
    EXPECT_FALSE(t.anyDirectAddress(0));
    EXPECT_EQ(t.find(kBravo)->directAddress(), 0u);
}

}  // namespace
}  // namespace brisel
