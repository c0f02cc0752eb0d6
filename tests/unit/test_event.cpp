/*
 * Checks an event that threads wait on and that also exposes a descriptor for poll(). A
 * manual-reset event stays signalled for every waiter until reset(), while an auto-reset one is
 * cleared by the wait that succeeds on it. Both behaviours are seen from waiting threads, from
 * zero-time waits and from the descriptor, which has to agree with the signal state.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "common/platform/event.h"

namespace brisel {
namespace {

using namespace std::chrono_literals;

// The zero timeout makes poll() report the present state at once, and polling reads nothing, so
// the check does not use up an auto-reset signal.
bool pollReadable(const Event& e) {
    pollfd p{e.pollFd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(Event, ManualResetReleasesEveryWaiterAndStaysSet) {
    Event e(Event::Reset::Manual);
    auto a = std::async(std::launch::async, [&] { return e.waitFor(10'000); });
    auto b = std::async(std::launch::async, [&] { return e.waitFor(10'000); });
    // This may run before either task has begun to wait; both still succeed because the signal
    // stays set.
    e.set();
    ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    EXPECT_TRUE(e.isSet());
    EXPECT_TRUE(e.tryWait());
    EXPECT_TRUE(e.isSet());
    e.reset();
    EXPECT_FALSE(e.isSet());
    EXPECT_FALSE(e.waitFor(0));
}

TEST(Event, AutoResetReleasesOneWaiterPerSet) {
    Event e(Event::Reset::Auto);
    std::atomic<int> released{0};
    auto waiter = [&] {
        if (e.waitFor(10'000)) ++released;
    };
    std::thread t1(waiter), t2(waiter);
    e.set();
    // Exactly one of the two takes the first signal; the second set releases the other.
    for (int i = 0; i < 1000 && released.load() < 1; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(released.load(), 1);
    EXPECT_FALSE(e.isSet());
    e.set();
    t1.join();
    t2.join();
    EXPECT_EQ(released.load(), 2);
    EXPECT_FALSE(e.isSet());
}

TEST(Event, WaitForTimesOutWhenNotSignalled) {
    Event e;
    EXPECT_FALSE(e.waitFor(20));
    Event initially(Event::Reset::Auto, true);
    EXPECT_TRUE(initially.waitFor(0));
    // The wait above took the initial signal, so a second one finds nothing.
    EXPECT_FALSE(initially.waitFor(0));
}

TEST(Event, PollFdIsReadableExactlyWhileSignalled) {
    Event manual(Event::Reset::Manual);
    EXPECT_FALSE(pollReadable(manual));
    manual.set();
    manual.set();  // setting twice is one signal
    EXPECT_TRUE(pollReadable(manual));
    manual.reset();
    EXPECT_FALSE(pollReadable(manual));

    Event autoReset(Event::Reset::Auto);
    autoReset.set();
    EXPECT_TRUE(pollReadable(autoReset));
    EXPECT_TRUE(autoReset.tryWait());
    EXPECT_FALSE(pollReadable(autoReset));
    EXPECT_FALSE(autoReset.tryWait());
}

TEST(Event, WaitUnlessEndsWhenTheConditionIsMadeTrue) {
    Event e;
    std::atomic<bool> abandon{false};
    auto f = std::async(std::launch::async,
                        [&] { return e.waitUnless([&] { return abandon.load(); }); });
    // The flag has to be true before the wake-up: a waiter woken earlier would find the condition
    // still false and could sleep on with no further wake-up coming.
    abandon = true;
    e.wakeWaiters();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(f.get());
}

}  // namespace
}  // namespace brisel
