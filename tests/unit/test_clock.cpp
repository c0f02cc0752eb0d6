#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "common/platform/clock.h"

namespace brisel {
namespace {

using namespace std::chrono_literals;

TEST(Tick, DifferencesAreTakenModulo2To32) {
    struct Case {
        Tick now, since;
        std::uint32_t elapsed;
    };
    for (const Case& c : {Case{1000, 400, 600}, Case{5, 0xFFFFFFF0u, 21}, Case{0, 0xFFFFFFFFu, 1},
                          Case{24'599, 0, 24'599}, Case{0x00005FF7u, 0xFFFFFFFFu, 24'568}}) {
        EXPECT_EQ(ticksSince(c.now, c.since), c.elapsed) << c.now << " - " << c.since;
    }
}

TEST(ManualClock, TickStartsWhereToldAndWraps) {
    ManualClock clock(0xFFFFFFF0u);
    const Tick start = clock.tickMs();
    EXPECT_EQ(start, 0xFFFFFFF0u);
    clock.advance(0x20);
    EXPECT_EQ(clock.tickMs(), 0x10u);
    EXPECT_EQ(ticksSince(clock.tickMs(), start), 0x20u);
}

TEST(ManualClock, WaitTimesOutExactlyAtItsDeadline) {
    ManualClock clock(0xFFFFF000u);  // the deadline lies across the wrap
    Event never;
    auto f = std::async(std::launch::async, [&] { return clock.waitFor(never, 24'600); });
    ASSERT_TRUE(clock.waitForWaiters(1));
    clock.advance(24'599);
    EXPECT_EQ(clock.blockedCount(), 1u);
    EXPECT_NE(f.wait_for(0ms), std::future_status::ready);
    clock.advance(1);
    EXPECT_EQ(clock.blockedCount(), 0u);
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(f.get());
}

// A deadline worked out before the wait holds however much time passed before the wait began:
// a wait until a tick the clock has reached meanwhile ends at once, and one until a tick still
// ahead ends at that tick, not that many milliseconds after the wait began.
TEST(ManualClock, WaitUntilATickEndsAtThatTick) {
    ManualClock clock(0xFFFFFF00u);  // the deadlines lie across the wrap
    Event never;
    const Tick read = clock.tickMs();
    clock.advance(0x200);  // between the caller's reading of the tick and its wait
    EXPECT_FALSE(clock.waitUntil(never, static_cast<Tick>(read + 0x100)));  // at once
    EXPECT_EQ(clock.blockedCount(), 0u);

    auto f = std::async(std::launch::async,
                        [&] { return clock.waitUntil(never, static_cast<Tick>(read + 0x300)); });
    ASSERT_TRUE(clock.waitForWaiters(1));
    clock.advance(0xFF);
    EXPECT_NE(f.wait_for(0ms), std::future_status::ready);
    clock.advance(1);
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(f.get());

    Event stop(Event::Reset::Auto);
    stop.set();
    EXPECT_TRUE(clock.waitUntil(stop, clock.tickMs()));  // a deadline reached still takes the event
}

TEST(ManualClock, EventWakesWaiterWithoutTimeMoving) {
    ManualClock clock;
    Event stop(Event::Reset::Auto);
    auto f = std::async(std::launch::async, [&] { return clock.waitFor(stop, 9000); });
    ASSERT_TRUE(clock.waitForWaiters(1));
    stop.set();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f.get());
    EXPECT_FALSE(stop.isSet()) << "the auto-reset signal is taken by the waiter";
    EXPECT_EQ(clock.tickMs(), 0u);
}

TEST(ManualClock, ForeverIsNotEndedByTime) {
    ManualClock clock;
    Event e;
    auto f = std::async(std::launch::async, [&] { return clock.waitFor(e, kWaitForever); });
    ASSERT_TRUE(clock.waitForWaiters(1));
    clock.advance(0xFFFFFFFFu);
    clock.advance(0xFFFFFFFFu);
    EXPECT_EQ(clock.blockedCount(), 1u);
    e.set();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f.get());
}

TEST(ManualClock, ZeroWaitsDoNotBlock) {
    ManualClock clock;
    Event e;
    EXPECT_FALSE(clock.waitFor(e, 0));
    clock.sleepFor(0);
    e.set();
    EXPECT_TRUE(clock.waitFor(e, 0));
    EXPECT_EQ(clock.waitsStarted(), 0u);
}

TEST(ManualClock, DrivesAPeriodicLoopStepByStep) {
    // A keep-alive loop: every 9000 ms of the clock it does one round, until stopped.
    ManualClock clock(0xFFFFFFFFu - 10'000);
    Event stop(Event::Reset::Auto);
    std::atomic<int> rounds{0};
    std::thread loop([&] {
        for (;;) {
            ++rounds;
            if (clock.waitFor(stop, 9000)) return;
        }
    });
    ASSERT_TRUE(clock.waitForWaitsStarted(1));
    EXPECT_EQ(rounds.load(), 1);
    for (int i = 2; i <= 4; ++i) {
        clock.advance(8999);
        EXPECT_EQ(rounds.load(), i - 1);
        clock.advance(1);
        ASSERT_TRUE(clock.waitForWaitsStarted(static_cast<std::uint64_t>(i)));
        EXPECT_EQ(rounds.load(), i);
    }
    stop.set();
    loop.join();
    EXPECT_EQ(rounds.load(), 4);
}

TEST(ManualClock, SleepEndsWhenTimeReachesIt) {
    ManualClock clock;
    std::atomic<bool> woke{false};
    std::thread t([&] {
        clock.sleepFor(5);
        woke = true;
    });
    ASSERT_TRUE(clock.waitForWaiters(1));
    clock.advance(4);
    EXPECT_FALSE(woke.load());
    clock.advance(1);
    t.join();
    EXPECT_TRUE(woke.load());
}

TEST(ManualClock, WaitForWaitersGivesUpAfterItsBound) {
    ManualClock clock;
    EXPECT_FALSE(clock.waitForWaiters(1, 10ms));
}

TEST(SystemClock, WaitsEndBySignalOrTime) {
    Clock& clock = systemClock();
    Event e;
    const Tick before = clock.tickMs();
    EXPECT_FALSE(clock.waitFor(e, 20));
    EXPECT_GE(ticksSince(clock.tickMs(), before), 19u);
    std::thread t([&] { e.set(); });
    EXPECT_TRUE(clock.waitFor(e, 10'000));
    t.join();
    EXPECT_EQ(&systemClock(), &SystemClock::instance());
}

}  // namespace
}  // namespace brisel
