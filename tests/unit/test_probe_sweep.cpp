// Probe sweeps: ports, the sweep limit, ending on an answer or a stop. The pacing itself is
// measured in bench/probe_pacing_bench.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "client/probe_sweep.h"

namespace brisel {
namespace {

struct SweepRun {
    std::vector<std::uint16_t> ports;
    unsigned sweepsAsked = 0;
    unsigned paceCalls = 0;
    SweepEnd end{};
};

// answerAfter: answered() holds from the answerAfter-th sweep on (0: never); stopAfter: the stop
// flag is set once that many probes are out (0: never).
SweepRun sweep(std::uint16_t firstPort, unsigned answerAfter, std::size_t stopAfter = 0) {
    SweepRun run;
    std::atomic<bool> stop{false};
    run.end = runProbeSweeps(
        firstPort,
        [&](std::uint16_t port) {
            run.ports.push_back(port);
            if (stopAfter != 0 && run.ports.size() == stopAfter) stop = true;
        },
        [&] { return ++run.sweepsAsked == answerAfter; }, stop, [&] { ++run.paceCalls; });
    return run;
}

TEST(ProbeSweep, UnansweredSweepsStopAtTheLimit) {
    const SweepRun run = sweep(14350, 0);
    EXPECT_EQ(run.end, SweepEnd::LimitReached);
    EXPECT_EQ(run.sweepsAsked, 157u);
    ASSERT_EQ(run.ports.size(), 5024u);
    EXPECT_EQ(run.paceCalls, 5024u);  // one spacing after every probe
    for (std::size_t i = 0; i < run.ports.size(); ++i) {
        ASSERT_EQ(run.ports[i], 14350 + i % 32) << i;
    }
}

TEST(ProbeSweep, PortsWrapAt65536) {
    const SweepRun run = sweep(65530, 1);
    ASSERT_EQ(run.ports.size(), 32u);
    std::vector<std::uint16_t> expected;
    for (unsigned p = 65530; p <= 65535; ++p) expected.push_back(static_cast<std::uint16_t>(p));
    for (std::uint16_t p = 0; p <= 25; ++p) expected.push_back(p);
    EXPECT_EQ(run.ports, expected);
}

TEST(ProbeSweep, AnAnswerEndsTheRunAfterTheWholeSweep) {
    const SweepRun run = sweep(1000, 3);
    EXPECT_EQ(run.end, SweepEnd::Answered);
    EXPECT_EQ(run.ports.size(), 96u);
}

TEST(ProbeSweep, AStopEndsTheRunBeforeTheNextProbe) {
    const SweepRun run = sweep(1000, 0, 40);
    EXPECT_EQ(run.end, SweepEnd::Stopped);
    EXPECT_EQ(run.ports.size(), 40u);
}

// Probes go out 1 ms apart: probe k leaves no sooner than k ms after the run began, so one
// sweep of 32 probes takes at least 31 ms. Only this lower bound is checked; how close the
// pacing keeps to the figure is measured in the bench.
TEST(ProbeSweep, RealPacingSendsProbeKNoSoonerThanKMillisecondsAfterTheStart) {
    std::atomic<bool> stop{false};
    std::vector<std::chrono::steady_clock::time_point> sentAt;
    sentAt.reserve(32);
    const auto start = std::chrono::steady_clock::now();
    const SweepEnd end = runProbeSweeps(
        2000, [&](std::uint16_t) { sentAt.push_back(std::chrono::steady_clock::now()); },
        [] { return true; }, stop);
    EXPECT_EQ(end, SweepEnd::Answered);
    ASSERT_EQ(sentAt.size(), 32u);
    for (std::size_t k = 0; k < sentAt.size(); ++k) {
        EXPECT_GE(sentAt[k] - start, std::chrono::milliseconds(k)) << k;
    }
}

}  // namespace
}  // namespace brisel
