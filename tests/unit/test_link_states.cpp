// The link state of each site: the state changes of the links table (client/peer_link.h) and
// the round-trip figures, on ticks the test gives; and the engine's states through a real link
// on loopback.
#include <gtest/gtest.h>

#include "client/link_states.h"
#include "client/peer_link.h"
#include "common/wire/ipv4_address.h"
#include "link_engine_harness.h"

namespace brisel {
namespace {

const SiteName kBravo("Bravo");
constexpr UdpEndpoint kBravoLink{ipv4FromOctets(203, 0, 113, 2), 40100};
constexpr std::uint32_t kPeriod = 8000;  // the link keep-alive's period

TEST(LinkStates, AConnectGoesFromProbingToDirectOrLanOrFailed) {
    struct Case {
        const char* what;
        bool answered;
        bool lan;
        LinkKind kind;
    };
    const Case cases[] = {
        {"answered from the public side", true, false, LinkKind::Direct},
        {"answered on the shared LAN", true, true, LinkKind::Lan},
        {"no path", false, false, LinkKind::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PeerLinkTable t;
        EXPECT_TRUE(t.probing(kBravo));
        for (int i = 0; i < 40; ++i) t.probeSent(kBravo);
        EXPECT_EQ(t.state(kBravo)->kind, LinkKind::Probing);
        EXPECT_TRUE(c.answered ? t.linked(kBravo, kBravoLink, c.lan, 1000) : t.failed(kBravo));
        const LinkState s = *t.state(kBravo);
        EXPECT_EQ(s.kind, c.kind);
        EXPECT_EQ(s.probes, 40u);
        EXPECT_EQ(s.endpoint, c.answered ? kBravoLink : UdpEndpoint{});
        // A second report of the same state is no change.
        EXPECT_FALSE(c.answered ? t.linked(kBravo, kBravoLink, c.lan, 1001) : t.failed(kBravo));
    }
}

// Whether the peer was heard during a connect that failed: heard (a keep-alive of its reached
// this site) or not at all; a new connect forgets it.
TEST(LinkStates, AFailedConnectKnowsWhetherThePeerWasHeard) {
    PeerLinkTable t;
    t.probing(kBravo);
    t.failed(kBravo);
    EXPECT_FALSE(t.state(kBravo)->heardSinceProbing);
    t.probing(kBravo);
    t.heard(kBravo, 2000);
    t.failed(kBravo);
    EXPECT_TRUE(t.state(kBravo)->heardSinceProbing);
    t.probing(kBravo);
    EXPECT_FALSE(t.state(kBravo)->heardSinceProbing);
}

// Which links are kept and made again: a direct link is kept, a LAN link is not; on the side
// that does not send the keep-alive, a peer silent for 19 s loses the link, and 20 s later this
// side makes it again unless a thread of its own keeps it; a link taken down is not kept.
TEST(LinkStates, KeptLinksAreLostWhenSilentAndMadeAgainWhenNobodyElseDoes) {
    PeerLinkTable t;
    const SiteName lanSite("Lan");
    t.linked(kBravo, kBravoLink, false, 1000);
    t.linked(lanSite, kBravoLink, true, 1000);
    EXPECT_TRUE(t.isKept(kBravo));
    EXPECT_FALSE(t.isKept(lanSite));

    t.heard(kBravo, 5000);
    EXPECT_TRUE(t.silentLinks(5000 + kLinkSilentMs - 1).empty());
    EXPECT_EQ(t.silentLinks(5000 + kLinkSilentMs), std::vector<SiteName>{kBravo});
    EXPECT_EQ(t.state(kBravo)->kind, LinkKind::Lost);
    EXPECT_TRUE(t.silentLinks(90000).empty());  // lost once
    EXPECT_TRUE(t.state(lanSite)->kind == LinkKind::Lan);  // never silent: not kept

    const Tick lostAt = 5000 + kLinkSilentMs;
    EXPECT_TRUE(t.orphans(lostAt + kOrphanRelinkMs - 1).empty());
    EXPECT_EQ(t.orphans(lostAt + kOrphanRelinkMs), std::vector<SiteName>{kBravo});
    EXPECT_TRUE(t.state(kBravo)->owned);
    EXPECT_TRUE(t.orphans(lostAt + 10 * kOrphanRelinkMs).empty());  // owned now

    // A link a thread of this site keeps is never silent nor an orphan: that thread watches it.
    const SiteName charlie("Charlie");
    t.linked(charlie, kBravoLink, false, 1000);
    t.own(charlie, true);
    EXPECT_TRUE(t.silentLinks(1'000'000).empty());
    EXPECT_TRUE(t.lost(charlie, 1'000'000));
    EXPECT_TRUE(t.orphans(2'000'000).empty());

    // Taken down: not kept, and nothing more happens to it.
    t.down(charlie);
    EXPECT_FALSE(t.isKept(charlie));
    EXPECT_FALSE(t.lost(charlie, 3'000'000));
}

TEST(LinkStates, ProbingRunsAgainArePacedAndGivenUpAfterSix) {
    const std::uint32_t waits[] = {0, 5000, 10000, 20000, 40000, 60000, 60000};
    for (int failures = 0; failures < 7; ++failures) {
        EXPECT_EQ(relinkWaitMs(failures), waits[failures]) << failures;
    }
    PeerLinkTable t;
    t.linked(kBravo, kBravoLink, false, 1000);
    t.own(kBravo, true);
    EXPECT_TRUE(t.lost(kBravo, 20000));
    for (int run = 1; run <= kRelinkTries; ++run) {
        t.probing(kBravo);
        EXPECT_EQ(t.relinkFailed(kBravo), run);
        EXPECT_EQ(t.state(kBravo)->kind, LinkKind::Lost);  // lost between the runs
    }
    EXPECT_TRUE(t.giveUp(kBravo));
    EXPECT_EQ(t.state(kBravo)->kind, LinkKind::Failed);
    EXPECT_FALSE(t.isKept(kBravo));
    // A link made again starts counting afresh.
    t.linked(kBravo, kBravoLink, false, 90000);
    EXPECT_EQ(t.state(kBravo)->relinkFailures, 0);
    EXPECT_TRUE(t.isKept(kBravo));
}

// The engine stopped: every kept link is lost and no thread keeps it any more.
TEST(LinkStates, AStoppedEngineLosesEveryKeptLink) {
    PeerLinkTable t;
    t.linked(kBravo, kBravoLink, false, 1000);
    t.own(kBravo, true);
    t.loseAll(5000);
    const LinkState s = *t.state(kBravo);
    EXPECT_EQ(s.kind, LinkKind::Lost);
    EXPECT_FALSE(s.owned);
    EXPECT_EQ(s.lostAt, Tick{5000});
}

// Two periods of the link keep-alive without an answer: lost; an answer brings it back.
TEST(LinkStates, TwoUnansweredPeriodsLoseTheLinkAndAnAnswerBringsItBack) {
    PeerLinkTable t;
    t.probing(kBravo);
    t.linked(kBravo, kBravoLink, false, 10000);
    EXPECT_FALSE(t.keepAliveSent(kBravo, 10000 + 16000 - 1, kPeriod));
    EXPECT_EQ(t.state(kBravo)->kind, LinkKind::Direct);
    EXPECT_TRUE(t.keepAliveSent(kBravo, 10000 + 16000, kPeriod));
    EXPECT_EQ(t.state(kBravo)->kind, LinkKind::Lost);
    EXPECT_FALSE(t.keepAliveSent(kBravo, 10000 + 24000, kPeriod));  // still lost
    EXPECT_TRUE(t.answered(kBravo, 10000 + 24050));
    const LinkState s = *t.state(kBravo);
    EXPECT_EQ(s.kind, LinkKind::Direct);
    EXPECT_EQ(s.rttMs, 50.0);
    EXPECT_EQ(s.lastHeard, Tick{10000 + 24050});
}

// The keeping thread reads the clock, then takes the table's lock; meanwhile the receive thread
// may stamp the link a few milliseconds later (a probe or an answer of the peer). Such a stamp
// is an age of 0, not of 49 days: the link is neither lost, nor silent, nor an orphan.
TEST(LinkStates, AStampWrittenAfterTheClockWasReadIsNoAge) {
    constexpr Tick kRead = 50000;           // when the keeping thread read the clock
    constexpr Tick kStamped = kRead + 3;    // when the receive thread stamped the link
    {
        PeerLinkTable t;
        t.linked(kBravo, kBravoLink, false, kStamped);  // lastAnswer = kStamped
        t.own(kBravo, true);
        EXPECT_FALSE(t.keepAliveSent(kBravo, kRead, kPeriod));
        EXPECT_EQ(t.state(kBravo)->kind, LinkKind::Direct);
        EXPECT_NE(linkStateText(kBravo, *t.state(kBravo), kRead).find("| heard 0.0 s ago |"),
                  std::string::npos);
    }
    {
        PeerLinkTable t;
        t.linked(kBravo, kBravoLink, false, 1000);
        t.heard(kBravo, kStamped);
        EXPECT_TRUE(t.silentLinks(kRead).empty());
        EXPECT_EQ(t.state(kBravo)->kind, LinkKind::Direct);
    }
    {
        PeerLinkTable t;
        t.linked(kBravo, kBravoLink, false, 1000);
        t.lost(kBravo, kStamped);
        EXPECT_TRUE(t.orphans(kRead).empty());
        EXPECT_FALSE(t.state(kBravo)->owned);
    }
}

TEST(LinkStates, RoundTripIsSmoothedWithItsJitter) {
    PeerLinkTable t;
    t.linked(kBravo, kBravoLink, false, 0);
    // Samples 40, 40, 80 ms: first taken as it is (jitter half of it), then 7/8 old + 1/8 new,
    // jitter 3/4 old + 1/4 of the difference.
    const struct {
        Tick sent;
        Tick answer;
        double rtt;
        double jitter;
    } steps[] = {
        {8000, 8040, 40.0, 20.0},
        {16000, 16040, 40.0, 15.0},
        {24000, 24080, 45.0, 21.25},
    };
    for (const auto& step : steps) {
        t.keepAliveSent(kBravo, step.sent, kPeriod);
        t.answered(kBravo, step.answer);
        const LinkState s = *t.state(kBravo);
        ASSERT_TRUE(s.rttMs.has_value());
        EXPECT_DOUBLE_EQ(*s.rttMs, step.rtt) << step.sent;
        EXPECT_DOUBLE_EQ(s.jitterMs, step.jitter) << step.sent;
    }
    // An answer without a keep-alive out (a late duplicate) gives no sample.
    t.answered(kBravo, 30000);
    EXPECT_DOUBLE_EQ(*t.state(kBravo)->rttMs, 45.0);
}

TEST(LinkStates, RelayAndTakingTheLinkDown) {
    PeerLinkTable t;
    EXPECT_FALSE(t.down(kBravo));  // unknown site: nothing
    const UdpEndpoint relay{ipv4FromOctets(198, 51, 100, 1), 14367};
    EXPECT_TRUE(t.relayed(kBravo, relay));
    EXPECT_EQ(t.state(kBravo)->endpoint, relay);
    EXPECT_TRUE(t.down(kBravo));
    EXPECT_EQ(t.state(kBravo)->kind, LinkKind::None);
    EXPECT_EQ(t.state(kBravo)->endpoint, UdpEndpoint{});
}

TEST(LinkStates, TheLineOfASite) {
    PeerLinkTable t;
    t.probing(kBravo);
    t.probeSent(kBravo);
    t.linked(kBravo, kBravoLink, false, 1000);
    EXPECT_EQ(linkStateText(kBravo, *t.state(kBravo), 3500),
              "Bravo | direct | 203.0.113.2:40100 | rtt - | jitter - | heard 2.5 s ago | probes 1");
    t.keepAliveSent(kBravo, 4000, kPeriod);
    t.answered(kBravo, 4012);
    EXPECT_EQ(linkStateText(kBravo, *t.state(kBravo), 4012),
              "Bravo | direct | 203.0.113.2:40100 | rtt 12.0 ms | jitter 6.0 ms | heard 0.0 s "
              "ago | probes 1");
    EXPECT_EQ(linkStateText(SiteName("C"), LinkState{}, 0),
              "C | none | - | rtt - | jitter - | heard - | probes 0");
}

}  // namespace

namespace test {
namespace {

using LinkStatesOfTheEngine = EngineFixture;

// A probe from the peer links the site; a link keep-alive answered 30 ms later on the clock is
// the round trip; a '{' from anyone but the linked peer counts for nothing.
TEST_F(LinkStatesOfTheEngine, ALinkAndItsRoundTrip) {
    loggedIn();
    PeerInfo b = site("SiteB", kPeerAddress, peer.port());
    sendList({registeredOwn(), b});
    ASSERT_EQ(owner.waitForMessages(WM_PEER_LIST_UPDATED).size(), 1u);
    linkingTo(b);
    sendFrom(peer, build(Opcode::Probe, 0, b));
    // One event, one announcement: 1030 says the link is up, no link-state notice beside it.
    ASSERT_EQ(owner.waitForMessages(WM_PEER_CONNECTED).size(), 1u);
    auto states = engine.linkStates();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].first, b.name);
    EXPECT_EQ(states[0].second.kind, LinkKind::Direct);
    EXPECT_EQ(states[0].second.endpoint, (UdpEndpoint{kPeerAddress, peer.port()}));

    // The engine does not send 'z' on the responding side; the answer of a 'z' it did not send
    // gives no sample, and a stranger's '{' is not looked at.
    sendFrom(stranger, build(Opcode::LinkKeepAliveAnswer, 0, b));
    sendFrom(peer, build(Opcode::LinkKeepAliveAnswer, 0, b));
    sync(peer);
    EXPECT_FALSE(engine.linkStates()[0].second.rttMs.has_value());
    EXPECT_EQ(owner.sent('{').size(), 1u);  // only the answer of sync's own 'z'
    EXPECT_TRUE(owner.messages(WM_LINK_STATE).empty());
}

}  // namespace
}  // namespace test
}  // namespace brisel
