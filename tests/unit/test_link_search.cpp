// The port search's pure parts: roles from the feature words, the plans, and the run (probes
// counted, never timed).
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <vector>

#include "client/link_search.h"

namespace brisel {
namespace {

constexpr std::uint16_t kKept = kFeatureSearch | kFeaturePortKept;
constexpr std::uint16_t kChanges = kFeatureSearch | kFeaturePortPerDestination;

TEST(LinkSearch, FeatureWordFromTheRouterKind) {
    struct Case {
        NatKind kind;
        std::uint16_t word;
    };
    const std::vector<Case> cases = {
        {NatKind::Unknown, kFeatureSearch},  {NatKind::None, kKept},
        {NatKind::PortKept, kKept},          {NatKind::PortChanged, kKept},
        {NatKind::NewPortUnsure, kChanges},  {NatKind::Sequential, kChanges},
        {NatKind::Symmetric, kChanges},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(searchFeatures(c.kind), c.word) << natKindText(c.kind);
    }
}

TEST(LinkSearch, RolesFromBothFeatureWords) {
    struct Case {
        std::uint16_t own;
        std::uint16_t peer;
        SearchRole role;
    };
    const std::vector<Case> cases = {
        // A zero word (a client that knows nothing of the search) on either side: nothing.
        {0, 0, SearchRole::None},
        {kKept, 0, SearchRole::None},
        {kChanges, 0, SearchRole::None},
        {0, kChanges, SearchRole::None},
        // Kind bits without the support bit are not support.
        {kKept, kFeaturePortPerDestination, SearchRole::None},
        // The own router decides the role.
        {kKept, kChanges, SearchRole::Easy},
        {kChanges, kKept, SearchRole::Hard},
        // A peer that judged nothing yet does not stop it.
        {kKept, kFeatureSearch, SearchRole::Easy},
        {kChanges, kFeatureSearch, SearchRole::Hard},
        // Both alike: the sweeps serve two kept ports; two changing ones never match.
        {kKept, kKept, SearchRole::None},
        {kChanges, kChanges, SearchRole::None},
        // A site that does not know its own router takes no role.
        {kFeatureSearch, kChanges, SearchRole::None},
        {kFeatureSearch, kFeatureSearch, SearchRole::None},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(searchRole(c.own, c.peer), c.role) << std::hex << c.own << " / " << c.peer;
    }
}

TEST(LinkSearch, EasyPlanAimsAtDistinctPortsAfterTheStartDelay) {
    std::mt19937 rng(7);
    const SearchPlan plan = planSearch(SearchRole::Easy, [&] { return rng(); },
                                       [](std::uint16_t) { return true; });
    ASSERT_EQ(plan.ports.size(), kSearchEasyProbes);
    EXPECT_EQ(std::set<std::uint16_t>(plan.ports.begin(), plan.ports.end()).size(),
              plan.ports.size());
    for (const std::uint16_t port : plan.ports) EXPECT_GE(port, kSearchLowestPort);
    EXPECT_EQ(plan.startDelay, kSearchEasyStartDelay);
}

TEST(LinkSearch, HardPlanHoldsOnlyPortsItCouldBind) {
    std::mt19937 rng(11);
    unsigned asked = 0;
    const SearchPlan plan = planSearch(SearchRole::Hard, [&] { return rng(); },
                                       [&](std::uint16_t port) {
                                           ++asked;
                                           return port % 2 == 0;  // every odd port is taken
                                       });
    ASSERT_EQ(plan.ports.size(), kSearchHardPorts);
    for (const std::uint16_t port : plan.ports) {
        EXPECT_EQ(port % 2, 0);
        EXPECT_GE(port, kSearchBindFirst);
        EXPECT_LE(port, kSearchBindLast);
    }
    EXPECT_EQ(std::set<std::uint16_t>(plan.ports.begin(), plan.ports.end()).size(),
              plan.ports.size());
    EXPECT_LE(asked, kSearchBindTries);
    // The hard side listens until the easy side is through.
    EXPECT_EQ(plan.startDelay.count(), 0);
    EXPECT_EQ(plan.listenAfter + kSearchSpacing * kSearchHardPorts, searchLength());
}

TEST(LinkSearch, HardPlanGivesUpWhenNothingBinds) {
    std::mt19937 rng(3);
    unsigned asked = 0;
    const SearchPlan plan = planSearch(SearchRole::Hard, [&] { return rng(); },
                                       [&](std::uint16_t) {
                                           ++asked;
                                           return false;
                                       });
    EXPECT_TRUE(plan.ports.empty());
    EXPECT_LE(asked, kSearchBindTries);
    EXPECT_GT(asked, 0u);
}

TEST(LinkSearch, NoRoleNoPlan) {
    const SearchPlan plan =
        planSearch(SearchRole::None, [] { return 1u; }, [](std::uint16_t) { return true; });
    EXPECT_TRUE(plan.ports.empty());
    std::atomic<bool> stop{false};
    unsigned sent = 0;
    EXPECT_EQ(runSearch(
                  plan, [&](std::uint16_t) { ++sent; }, [] { return false; }, stop,
                  [](std::chrono::milliseconds) { return false; }, [] {}),
              SearchEnd::Exhausted);
    EXPECT_EQ(sent, 0u);
}

struct Recorded {
    std::vector<std::uint16_t> sent;
    std::vector<std::chrono::milliseconds> waits;
    unsigned paces = 0;
};

SearchPlan planOf(std::vector<std::uint16_t> ports) {
    SearchPlan plan;
    plan.role = SearchRole::Easy;
    plan.ports = std::move(ports);
    plan.startDelay = std::chrono::milliseconds{1000};
    plan.listenAfter = std::chrono::milliseconds{250};
    return plan;
}

TEST(LinkSearch, RunStopsAtTheFirstMatch) {
    Recorded run;
    std::atomic<bool> stop{false};
    const SearchEnd end = runSearch(
        planOf({5000, 5001, 5002, 5003, 5004}),
        [&](std::uint16_t port) { run.sent.push_back(port); },
        [&] { return run.sent.size() == 2; }, stop,
        [&](std::chrono::milliseconds ms) {
            run.waits.push_back(ms);
            return false;
        },
        [&] { ++run.paces; });
    EXPECT_EQ(end, SearchEnd::Matched);
    EXPECT_EQ(run.sent, (std::vector<std::uint16_t>{5000, 5001}));
    EXPECT_EQ(run.paces, 2u);  // one pacing wait after each probe
    EXPECT_EQ(run.waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds{1000}}));
}

TEST(LinkSearch, RunListensAfterItsLastProbeThenEnds) {
    Recorded run;
    std::atomic<bool> stop{false};
    const SearchEnd end = runSearch(
        planOf({7, 8, 9}), [&](std::uint16_t port) { run.sent.push_back(port); },
        [] { return false; }, stop,
        [&](std::chrono::milliseconds ms) {
            run.waits.push_back(ms);
            return false;
        },
        [&] { ++run.paces; });
    EXPECT_EQ(end, SearchEnd::Exhausted);
    EXPECT_EQ(run.sent, (std::vector<std::uint16_t>{7, 8, 9}));
    using ms = std::chrono::milliseconds;
    EXPECT_EQ(run.waits, (std::vector<ms>{ms{1000}, ms{100}, ms{100}, ms{50}}));
}

TEST(LinkSearch, MatchWhileListeningEndsTheSearch) {
    Recorded run;
    std::atomic<bool> stop{false};
    const SearchEnd end = runSearch(
        planOf({7}), [&](std::uint16_t port) { run.sent.push_back(port); },
        [&] { return run.waits.size() >= 2; }, stop,
        [&](std::chrono::milliseconds ms) {
            run.waits.push_back(ms);
            return false;
        },
        [] {});
    EXPECT_EQ(end, SearchEnd::Matched);
    EXPECT_EQ(run.waits.size(), 2u);  // the start delay and one listening step
}

TEST(LinkSearch, StopEndsTheRun) {
    std::atomic<bool> stop{false};
    unsigned sent = 0;
    // A stop during the probes.
    EXPECT_EQ(runSearch(
                  planOf({1, 2, 3, 4}),
                  [&](std::uint16_t) {
                      if (++sent == 2) stop = true;
                  },
                  [] { return false; }, stop, [](std::chrono::milliseconds) { return false; },
                  [] {}),
              SearchEnd::Stopped);
    EXPECT_EQ(sent, 2u);
    // A wait that says stop (the engine's stop event) before the first probe.
    stop = false;
    sent = 0;
    EXPECT_EQ(runSearch(
                  planOf({1, 2}), [&](std::uint16_t) { ++sent; }, [] { return false; }, stop,
                  [](std::chrono::milliseconds) { return true; }, [] {}),
              SearchEnd::Stopped);
    EXPECT_EQ(sent, 0u);
}

TEST(LinkSearch, NoSearchTowardsASiteForAMinuteAfterOneFoundNothing) {
    struct Case {
        std::optional<std::uint32_t> lastInVain;
        std::uint32_t now;
        bool paused;
    };
    const Case cases[] = {
        {std::nullopt, 5000, false},          // never searched in vain
        {1000, 1000, true},                   // just now
        {1000, 1000 + kSearchPauseMs - 1, true},
        {1000, 1000 + kSearchPauseMs, false},  // the minute is over
        {0xFFFFFF00u, 0x00000100u, true},     // across the tick's wrap
        {0xFFFFFF00u, 0xFFFFFF00u + kSearchPauseMs, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(searchPaused(c.lastInVain, c.now), c.paused)
            << (c.lastInVain ? *c.lastInVain : 0u) << " " << c.now;
    }
}

TEST(LinkSearch, TheMatchedPortHandsOnEverythingFromThePeerAndAnAnswerMovesIt) {
    using D = SearchDatagram;
    struct Case {
        std::optional<std::size_t> matched;
        std::size_t port;
        D datagram;
        SearchCatch caught;
    };
    const Case cases[] = {
        // Before a match only a probe or its answer counts, at any search port.
        {std::nullopt, 0, D::Probe, SearchCatch::Match},
        {std::nullopt, 7, D::Answer, SearchCatch::Match},
        {std::nullopt, 7, D::Other, SearchCatch::Ignore},
        // After it: the peer's address report (no probe) at the matched port goes on; it is
        // the only word of where the peer hears this side, which its receiving routes need.
        {3, 3, D::Other, SearchCatch::Take},
        {3, 3, D::Probe, SearchCatch::Take},
        {3, 3, D::Answer, SearchCatch::Take},
        // At another port: the peer's answer says its link is there (it answers only there);
        // its probes and anything else are dropped.
        {3, 4, D::Answer, SearchCatch::Match},
        {3, 4, D::Probe, SearchCatch::Ignore},
        {3, 4, D::Other, SearchCatch::Ignore},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(searchCatch(c.matched, c.port, c.datagram), c.caught)
            << (c.matched ? static_cast<int>(*c.matched) : -1) << " " << c.port << " "
            << static_cast<int>(c.datagram);
    }
}

}  // namespace
}  // namespace brisel
