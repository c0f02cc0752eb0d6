// The millisecond tick and the clock through which every tick read, time-out and periodic
// wait of the system goes, so that tests can drive time by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

#include "common/platform/event.h"

namespace brisel {

// A 32-bit millisecond tick that wraps after about 49.7 days. Ages and distances between
// ticks are unsigned differences modulo 2^32, never plain comparisons.
using Tick = std::uint32_t;

// Milliseconds from `since` to `now`, correct across one wrap of the tick.
constexpr std::uint32_t ticksSince(Tick now, Tick since) {
    return now - since;
}

// The age of a stamp that another thread may have written after `now` was read (a peer heard
// between reading the clock and taking the lock, say): 0 for a stamp up to half the tick's
// range ahead of `now`, rather than an age of about 49 days.
constexpr std::uint32_t ageAt(Tick now, Tick stamp) {
    const std::uint32_t age = now - stamp;
    return age < 0x80000000u ? age : 0;
}

class Clock {
public:
    virtual ~Clock() = default;

    // The current tick.
    virtual Tick tickMs() const = 0;
    // Waits until `event` is signalled (true; an auto-reset event is taken) or `ms`
    // milliseconds of this clock have passed (false). kWaitForever never times out; 0 only
    // looks at the event.
    virtual bool waitFor(Event& event, std::uint32_t ms) = 0;
    // The same until the tick `deadline` (up to half the tick's range ahead; one already
    // reached only looks at the event). For a deadline worked out from a tick read before the
    // wait: time that passes between that read and the wait counts, where a wait of so many
    // milliseconds would start them only then.
    virtual bool waitUntil(Event& event, Tick deadline) {
        return waitFor(event, ageAt(deadline, tickMs()));
    }
    // Sleeps `ms` milliseconds of this clock.
    virtual void sleepFor(std::uint32_t ms) = 0;
};

// Real time: the tick is the monotonic clock in milliseconds, truncated to 32 bits.
class SystemClock final : public Clock {
public:
    // The process-wide instance.
    static SystemClock& instance();

    Tick tickMs() const override;
    bool waitFor(Event& event, std::uint32_t ms) override;
    void sleepFor(std::uint32_t ms) override;
};

// Shorthand for SystemClock::instance().
inline Clock& systemClock() {
    return SystemClock::instance();
}

// Time that moves only when a test calls advance(). Waits on events still end at once when
// the event is signalled.
//
// A typical test: start the code under test on its threads, waitForWaiters(1) until its
// thread sits in its 9000 ms wait, advance(9000), then waitForWaitsStarted() until it has
// done its work and started its next wait.
class ManualClock final : public Clock {
public:
    explicit ManualClock(Tick initialTick = 0);
    ~ManualClock() override;

    Tick tickMs() const override;
    bool waitFor(Event& event, std::uint32_t ms) override;
    // The deadline is taken under the clock's lock, so that an advance() between the caller's
    // reading of the tick and its wait cannot move the deadline later.
    bool waitUntil(Event& event, Tick deadline) override;
    void sleepFor(std::uint32_t ms) override;

    // Moves the time forward and releases every wait whose deadline has been reached.
    void advance(std::uint32_t ms);

    // Number of waits (waitFor with a time-out other than 0, sleepFor other than 0) that are
    // blocked and have not been released by advance(). A wait released by its event counts
    // until its thread has returned from the clock.
    std::size_t blockedCount() const;
    // Total number of waits that have blocked on this clock so far.
    std::uint64_t waitsStarted() const;
    // Blocks (at most `realTimeout` of real time) until at least `n` waits are blocked;
    // false on time-out.
    bool waitForWaiters(std::size_t n,
                        std::chrono::milliseconds realTimeout = std::chrono::seconds(10)) const;
    // Blocks (at most `realTimeout` of real time) until waitsStarted() reaches `total`;
    // false on time-out.
    bool waitForWaitsStarted(std::uint64_t total, std::chrono::milliseconds realTimeout =
                                                      std::chrono::seconds(10)) const;

private:
    struct Waiter;
    std::uint64_t deadlineFor(std::uint32_t ms) const;  // needs mutex_
    // Waits for `event` or the deadline set by `deadlineOf` (called under mutex_; 0: none, only
    // the event is looked at).
    template <typename DeadlineOf>
    bool waitWith(Event& event, DeadlineOf deadlineOf);
    void addLocked(Waiter& w);
    void removeLocked(Waiter& w);

    const Tick initialTick_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;  // time moved or the set of waiters changed
    std::uint64_t now_ = 0;                    // milliseconds advanced so far
    std::list<Waiter*> waiters_;
    std::size_t blocked_ = 0;
    std::uint64_t waitsStarted_ = 0;
};

}  // namespace brisel
