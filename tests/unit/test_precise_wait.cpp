/*
 * Checks that waits never end early and that pacer deadlines stay fixed to the start time, however
 * late a step runs.
 */
#include <gtest/gtest.h>

#include "common/platform/precise_wait.h"

namespace brisel {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

TEST(Pacer, DeadlinesAreStartPlusWholePeriods) {
    const SteadyTime start = steady_clock::now();
    Pacer pacer(1ms, start);
    EXPECT_EQ(pacer.deadline(0), start);
    EXPECT_EQ(pacer.deadline(31), start + 31ms);
    EXPECT_EQ(pacer.deadline(1'000'000), start + 1'000'000ms);
}

TEST(Pacer, NeverWakesBeforeADeadlineAndLatenessDoesNotShiftTheNext) {
    Pacer pacer(1ms);
    for (std::uint64_t k = 0; k < 32; ++k) {
        EXPECT_EQ(pacer.nextDeadline(), pacer.deadline(k));
        const SteadyTime d = pacer.wait();
        EXPECT_EQ(d, pacer.deadline(k));
        EXPECT_GE(steady_clock::now(), d);
        // Step 10 ended no sooner than start + 10 ms, so this passes deadlines 11 to 13, yet the
        // loop still expects them unshifted.
        if (k == 10) sleepUntil(steady_clock::now() + 3ms);  // a stall of several periods
    }
    EXPECT_EQ(pacer.steps(), 32u);
}

TEST(SleepUntil, ReturnsForPastDeadlines) {
    // A default time point is the clock's epoch.
    sleepUntil(SteadyTime{});
    sleepUntil(steady_clock::now() - 1s);
    const SteadyTime d = steady_clock::now() + 2ms;
    sleepUntil(d);
    EXPECT_GE(steady_clock::now(), d);
}

}  // namespace
}  // namespace brisel
