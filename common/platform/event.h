// Events that threads wait on and that a socket receive can wait on together with its socket.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace brisel {

// A time-out value that never expires.
inline constexpr std::uint32_t kWaitForever = 0xFFFFFFFFu;

// A manual-reset or auto-reset event.
//
// A manual-reset event stays signalled until reset() and releases every waiter. An auto-reset
// event releases one waiter per set(): the waiter that takes the signal clears it.
//
// pollFd() is readable exactly while the event is signalled, so poll() can wait on the event
// and on sockets at once; a poller then calls tryWait() to take the signal (an auto-reset event
// may have been taken by another waiter in between, and tryWait() then returns false).
class Event {
public:
    enum class Reset { Manual, Auto };

    explicit Event(Reset reset = Reset::Manual, bool initiallySignalled = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void reset();
    bool isSet() const;

    // Takes the signal without blocking: true if the event was signalled (an auto-reset event
    // is cleared by it).
    bool tryWait();
    // Blocks until the event is signalled.
    void wait();
    // Blocks until the event is signalled (true) or `ms` milliseconds of real time have passed
    // (false). kWaitForever never times out.
    bool waitFor(std::uint32_t ms);

    // A file descriptor that polls readable while the event is signalled. Owned by the event.
    int pollFd() const { return fd_; }

    // Building block for waits on other time bases (see ManualClock) and for waits that end
    // for another reason: blocks until the event is signalled (returns true; the signal is
    // taken when `consume` is set and the event is auto-reset) or until `abandon()` returns true
    // (returns false). `abandon` is evaluated with the event's lock held and must not take
    // locks that are held while calling wakeWaiters(); whoever makes it true must call
    // wakeWaiters() afterwards.
    template <class Abandon>
    bool waitUnless(Abandon abandon, bool consume = true) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (signalled_) {
                if (consume) takeLocked();
                return true;
            }
            if (abandon()) return false;
            cv_.wait(lock);
        }
    }
    // Wakes every waiter so that it re-evaluates its condition.
    void wakeWaiters();

private:
    void takeLocked();  // an auto-reset event clears itself when a waiter takes the signal
    void clearLocked();

    const Reset reset_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_ = false;
    int fd_ = -1;  // eventfd, counter 1 while signalled, 0 otherwise
};

}  // namespace brisel
