/*
 * Supplies time and waiting in two forms: one follows the steady clock, the other moves only when
 * advance is called. A blocking wait on the manual clock registers a Waiter from its own stack,
 * sleeps until its event is signalled or advance marks it expired, then removes itself. One mutex
 * guards the time, the list and the counts.
 */
#include "common/platform/clock.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>

namespace brisel {

SystemClock& SystemClock::instance() {
    static SystemClock clock;
    return clock;
}

Tick SystemClock::tickMs() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<Tick>(ms.count());
}

bool SystemClock::waitFor(Event& event, std::uint32_t ms) {
    return event.waitFor(ms);
}

void SystemClock::sleepFor(std::uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

struct ManualClock::Waiter {
    std::uint64_t deadline;
    Event* event;  // null for sleepFor
    std::atomic<bool> expired{false};
};

ManualClock::ManualClock(Tick initialTick) : initialTick_(initialTick) {}

ManualClock::~ManualClock() = default;

Tick ManualClock::tickMs() const {
    std::lock_guard lock(mutex_);
    return static_cast<Tick>(initialTick_ + now_);
}

std::uint64_t ManualClock::deadlineFor(std::uint32_t ms) const {
    return ms == kWaitForever ? std::numeric_limits<std::uint64_t>::max() : now_ + ms;
}

void ManualClock::addLocked(Waiter& w) {
    waiters_.push_back(&w);
    ++blocked_;
    ++waitsStarted_;
    changed_.notify_all();
}

void ManualClock::removeLocked(Waiter& w) {
    waiters_.remove(&w);
    // advance has already taken an expired waiter off the count; taking it off again here would
    // count it twice.
    if (!w.expired.load()) --blocked_;
    changed_.notify_all();
}

template <typename DeadlineOf>
bool ManualClock::waitWith(Event& event, DeadlineOf deadlineOf) {
    Waiter w{0, &event};
    {
        std::lock_guard lock(mutex_);
        // The deadline is computed under the same lock that registers the waiter, so no advance
        // can slip in between and be missed.
        w.deadline = deadlineOf();
        // Zero means already due: the event is tried once, and the call does not count as a
        // started wait.
        if (w.deadline == 0) return event.tryWait();
        addLocked(w);
    }
    // The clock's lock is not held while blocking, because advance needs it to expire this waiter.
    const bool signalled = event.waitUnless([&w] { return w.expired.load(); });
    std::lock_guard lock(mutex_);
    removeLocked(w);
    return signalled;
}

bool ManualClock::waitFor(Event& event, std::uint32_t ms) {
    if (ms == 0) return event.tryWait();
    return waitWith(event, [&] { return deadlineFor(ms); });
}

bool ManualClock::waitUntil(Event& event, Tick deadline) {
    return waitWith(event, [&]() -> std::uint64_t {
        const std::uint32_t left = ageAt(deadline, static_cast<Tick>(initialTick_ + now_));
        // Waiter deadlines are measured in now_, without the initial tick: with 50 ms left at now_
        // = 100 the deadline is 150.
        return left == 0 ? 0 : now_ + left;
    });
}

void ManualClock::sleepFor(std::uint32_t ms) {
    if (ms == 0) return;
    Waiter w{0, nullptr};
    std::unique_lock lock(mutex_);
    w.deadline = deadlineFor(ms);
    addLocked(w);
    // changed_ is also notified when waiters come and go, so only the expired flag ends the sleep.
    changed_.wait(lock, [&w] { return w.expired.load(); });
    removeLocked(w);
}

void ManualClock::advance(std::uint32_t ms) {
    std::lock_guard lock(mutex_);
    now_ += ms;
    for (Waiter* w : waiters_) {
        // An expired waiter stays listed until its own thread removes it, so it is skipped here. A
        // deadline equal to now_ is due.
        if (w->expired.load() || w->deadline > now_) continue;
        w->expired.store(true);
        --blocked_;
        // Lock order: the clock's lock, then the event's. A waiter holds only the event's lock
        // while it evaluates its `expired` flag.
        if (w->event) w->event->wakeWaiters();
    }
    changed_.notify_all();
}

std::size_t ManualClock::blockedCount() const {
    std::lock_guard lock(mutex_);
    return blocked_;
}

std::uint64_t ManualClock::waitsStarted() const {
    std::lock_guard lock(mutex_);
    return waitsStarted_;
}

bool ManualClock::waitForWaiters(std::size_t n, std::chrono::milliseconds realTimeout) const {
    std::unique_lock lock(mutex_);
    // The timeout runs in real time, so this returns false if too few waiters appear, even when
    // nobody advances the clock.
    return changed_.wait_for(lock, realTimeout, [&] { return blocked_ >= n; });
}

bool ManualClock::waitForWaitsStarted(std::uint64_t total,
                                      std::chrono::milliseconds realTimeout) const {
    std::unique_lock lock(mutex_);
    // This total never falls, so a wait that has already ended still counts, unlike in
    // waitForWaiters.
    return changed_.wait_for(lock, realTimeout, [&] { return waitsStarted_ >= total; });
}

}  // namespace brisel
