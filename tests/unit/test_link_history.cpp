// How a link's round trip moved: the bounded history of keep-alive answers and of the moments a
// link was lost and came up (client/link_history.h), as the links table writes it on the ticks
// the test gives, as the console prints it, and as the engine hands it out for a real link on
// loopback (direct, lost, direct again).
#include <gtest/gtest.h>

#include "client/link_history.h"
#include "client/link_overview.h"
#include "client/peer_link.h"
#include "common/wire/ipv4_address.h"
#include "link_engine_harness.h"

namespace brisel {
namespace {

const SiteName kBravo("Bravo");
constexpr UdpEndpoint kBravoLink{ipv4FromOctets(203, 0, 113, 2), 40100};
constexpr std::uint32_t kPeriod = 8000;

std::vector<Tick> ticksOf(const std::vector<RoundTripSample>& answers) {
    std::vector<Tick> out;
    for (const RoundTripSample& a : answers) out.push_back(a.at);
    return out;
}

// The history keeps the latest answers and marks of the last ten minutes, whatever the tick's
// wrap, and no more than its rings hold however long the link lives.
TEST(LinkHistory, KeepsTheLastTenMinutesInBoundedRings) {
    struct Case {
        const char* what;
        Tick start;        // the first answer's tick
        std::uint32_t gap;  // between answers
        std::size_t count;
        Tick now;
        std::size_t kept;   // answers shown at `now`
        Tick firstShown;
    };
    const Case cases[] = {
        {"a few answers", 1000, 8000, 5, 1000 + 4 * 8000, 5, 1000},
        {"older than ten minutes are left out", 0, 8000, 100, 99 * 8000, 76, 24 * 8000},
        {"the ring holds the latest", 0, 1000, 300, 299 * 1000, kLinkHistoryAnswers,
         (300 - kLinkHistoryAnswers) * 1000},
        {"across the wrap of the tick", 0xFFFFFFFFu - 20000, 8000, 6, 0xFFFFFFFFu - 20000 + 40000,
         6, 0xFFFFFFFFu - 20000},
        {"a stamp written after now was read is now", 5000, 8000, 1, 4990, 1, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LinkHistory h;
        for (std::size_t i = 0; i < c.count; ++i) {
            h.answered(static_cast<Tick>(c.start + i * c.gap), 10.0 + static_cast<double>(i));
        }
        const std::vector<RoundTripSample> shown = h.answers(c.now);
        ASSERT_EQ(shown.size(), c.kept);
        EXPECT_EQ(shown.front().at, c.firstShown);
        // Oldest first, each with its own round trip.
        const std::vector<Tick> ticks = ticksOf(shown);
        for (std::size_t i = 1; i < ticks.size(); ++i) {
            EXPECT_EQ(static_cast<Tick>(ticks[i] - ticks[i - 1]), c.gap);
        }
        EXPECT_DOUBLE_EQ(shown.back().rttMs, 10.0 + static_cast<double>(c.count - 1));
    }
    LinkHistory marks;
    for (std::size_t i = 0; i < 3 * kLinkHistoryMarks; ++i) {
        marks.mark(static_cast<Tick>(i * 1000),
                   i % 2 == 0 ? LinkMarkKind::Lost : LinkMarkKind::Linked);
    }
    const std::vector<LinkMark> shown = marks.marks(static_cast<Tick>(3 * kLinkHistoryMarks * 1000));
    ASSERT_EQ(shown.size(), kLinkHistoryMarks);
    EXPECT_EQ(shown.back().at, static_cast<Tick>((3 * kLinkHistoryMarks - 1) * 1000));
}

// The links table writes the history: a point per answered keep-alive (its own round trip, not
// the smoothed one), a mark when the link came up, when it was lost, and when an answer or a
// probe made it again. A duplicate answer and a second probe of a link that is up add nothing.
TEST(LinkHistory, TheLinksTableMarksUpLostAndUpAgainAndAPointPerAnswer) {
    PeerLinkTable t;
    EXPECT_FALSE(t.history(kBravo).has_value());
    t.probing(kBravo);
    t.linked(kBravo, kBravoLink, false, 1000);
    t.linked(kBravo, kBravoLink, false, 1200);  // a second probe: the link is up already
    t.keepAliveSent(kBravo, 4000, kPeriod);
    t.answered(kBravo, 4040);
    t.answered(kBravo, 4050);  // no keep-alive out: no point
    t.keepAliveSent(kBravo, 12000, kPeriod);
    t.answered(kBravo, 12070);
    // Two periods unanswered: lost.
    t.keepAliveSent(kBravo, 20000, kPeriod);
    t.keepAliveSent(kBravo, 28070, kPeriod);
    ASSERT_EQ(t.state(kBravo)->kind, LinkKind::Lost);
    // The answer of the last keep-alive brings it back.
    t.answered(kBravo, 28100);
    ASSERT_EQ(t.state(kBravo)->kind, LinkKind::Direct);
    // Lost again, then made again by a probing run.
    t.lost(kBravo, 40000);
    t.probing(kBravo);
    t.linked(kBravo, kBravoLink, false, 45000);

    const LinkHistory h = *t.history(kBravo);
    EXPECT_EQ(h.answers(45000), (std::vector<RoundTripSample>{{4040, 40.0}, {12070, 70.0},
                                                              {28100, 30.0}}));
    EXPECT_EQ(h.marks(45000), (std::vector<LinkMark>{{1000, LinkMarkKind::Linked},
                                                     {28070, LinkMarkKind::Lost},
                                                     {28100, LinkMarkKind::Linked},
                                                     {40000, LinkMarkKind::Lost},
                                                     {45000, LinkMarkKind::Linked}}));
}

TEST(LinkHistory, TheLinesOfTheConsole) {
    LinkHistory h;
    h.mark(1000, LinkMarkKind::Linked);
    h.answered(4040, 40.0);
    h.mark(20000, LinkMarkKind::Lost);
    h.mark(24000, LinkMarkKind::Linked);
    h.answered(24000, 12.25);
    EXPECT_EQ(linkHistoryLines(SiteName("Br\x1bvo"), h, 25000),
              (std::vector<std::string>{"history Br\\x1bvo: 2 answers, 3 marks in the last 600 s",
                                        "linked -24.0 s", "rtt -21.0 s 40.0 ms", "lost -5.0 s",
                                        "linked -1.0 s", "rtt -1.0 s 12.2 ms"}));
    EXPECT_EQ(linkHistoryLines(kBravo, LinkHistory{}, 0),
              std::vector<std::string>{"history Bravo: 0 answers, 0 marks in the last 600 s"});
}

// The short texts of the client window's status lines.
TEST(LinkHistory, TheShortTextsOfLinksAndRoutes) {
    LinkState s;
    s.kind = LinkKind::Direct;
    EXPECT_EQ(linkSummaryText(kBravo, s), "Bravo direct");
    s.rttMs = 12.34;
    s.jitterMs = 1.5;
    EXPECT_EQ(linkSummaryText(kBravo, s), "Bravo direct 12.3 ms \u00b11.5 ms");
    s.kind = LinkKind::Lost;  // the last round trip is no longer the link's
    EXPECT_EQ(linkSummaryText(kBravo, s), "Bravo lost");

    RouteUp up;
    up.route.txName = SiteName("Stage");
    up.route.txChannelCount = 2;
    up.route.txChannels = {1, 2};
    up.route.rxName = SiteName("Bravo");
    up.route.rxChannelCount = 2;
    up.route.rxChannels = {5, 6};
    up.since = 1000;
    EXPECT_EQ(routeUpText(up, 1000 + 125'000), "Stage 01/02 -> Bravo 05/06 | direct | up 2 m 05 s");
    up.relayed = true;
    EXPECT_EQ(routeUpText(up, 1000 + 3'725'000), "Stage 01/02 -> Bravo 05/06 | relayed | up 1 h 02 m");
    EXPECT_EQ(durationText(59'999), "59 s");
}

}  // namespace

namespace test {
namespace {

using LinkHistoryOfTheEngine = EngineFixture;

// A link this site made, on the engine's clock: up at 0, a keep-alive at 3 s answered 30 ms
// later (a point), two more unanswered periods (lost: a mark), the probing run's probe of the
// peer (linked again: a mark). The engine hands the history out as a copy.
TEST_F(LinkHistoryOfTheEngine, DirectLostAndDirectAgain) {
    loggedIn();
    const PeerInfo own = registeredOwn();
    PeerInfo b = site("SiteB", kPeerAddress, peer.port());
    sendList({own, b});
    ASSERT_EQ(owner.waitForMessages(WM_PEER_LIST_UPDATED).size(), 1u);
    EXPECT_FALSE(engine.linkHistory(b.name).has_value());

    engine.connect(b.name);
    ASSERT_GE(owner.waitForSent('l').size(), 1u);
    sendFrom(peer, build(Opcode::Probe, 0, b));
    ASSERT_EQ(owner.waitForMessages(WM_PEER_CONNECTED).size(), 1u);
    ASSERT_TRUE(owner.clock_.waitForWaiters(2));
    owner.clock_.advance(3'000);
    ASSERT_EQ(owner.waitForSent('z').size(), 1u);
    ASSERT_TRUE(owner.clock_.waitForWaiters(2));
    owner.clock_.advance(30);
    sendFrom(peer, build(Opcode::LinkKeepAliveAnswer, 0, b));
    sync(peer);
    {
        const LinkHistory h = engine.linkHistory(b.name).value();
        EXPECT_EQ(h.answers(engine.tickMs()), (std::vector<RoundTripSample>{{3030, 30.0}}));
        EXPECT_EQ(h.marks(engine.tickMs()), (std::vector<LinkMark>{{0, LinkMarkKind::Linked}}));
    }

    // 11000, 19000 and 27000 unanswered: 16 s and more since the answer, lost at 27000; the
    // probing run asks again.
    owner.clock_.advance(7'970);
    for (std::size_t k = 2; k <= 4; ++k) {
        ASSERT_EQ(owner.waitForSent('z', k).size(), k);
        if (k == 4) break;
        ASSERT_TRUE(owner.clock_.waitForWaiters(2));
        owner.clock_.advance(8'000);
    }
    ASSERT_EQ(owner.waitForSent('p', 2).size(), 2u);
    const std::size_t probes = owner.sent('l').size();
    ASSERT_GT(owner.waitForSent('l', probes + 1).size(), probes);  // the run sweeps
    {
        const std::vector<LinkMark> marks = engine.linkHistory(b.name)->marks(engine.tickMs());
        ASSERT_EQ(marks.size(), 2u);
        EXPECT_EQ(marks[1], (LinkMark{27'000, LinkMarkKind::Lost}));
    }
    sendFrom(peer, build(Opcode::Probe, 0, b));
    ASSERT_EQ(owner.waitForMessages(WM_PEER_CONNECTED, 2).size(), 2u);
    const LinkHistory h = engine.linkHistory(b.name).value();
    const std::vector<LinkMark> marks = h.marks(engine.tickMs());
    ASSERT_EQ(marks.size(), 3u);
    EXPECT_EQ(marks[2].kind, LinkMarkKind::Linked);
    EXPECT_EQ(h.answers(engine.tickMs()).size(), 1u);
}

}  // namespace
}  // namespace test
}  // namespace brisel
