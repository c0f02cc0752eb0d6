/*
 * Keeps a flag for threads blocked on the condition variable and an eventfd for threads in poll(),
 * changing both under one mutex so that they agree.
 */
#include "common/platform/event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace brisel {

Event::Event(Reset reset, bool initiallySignalled) : reset_(reset) {
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    if (initiallySignalled) set();
}

Event::~Event() {
    ::close(fd_);
}

void Event::set() {
    std::lock_guard lock(mutex_);
    // A second set() must not write again: the counter would become 2 and no longer match the
    // flag.
    if (signalled_) return;
    signalled_ = true;
    std::uint64_t one = 1;
    // The counter is 0 here (kept in step with signalled_), so this cannot block or fail.
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
    // Wakes all waiters even for an auto-reset event; the first to get the lock takes the signal
    // and the others find it cleared and wait on.
    cv_.notify_all();
}

void Event::reset() {
    std::lock_guard lock(mutex_);
    clearLocked();
}

bool Event::isSet() const {
    std::lock_guard lock(mutex_);
    return signalled_;
}

bool Event::tryWait() {
    std::lock_guard lock(mutex_);
    if (!signalled_) return false;
    takeLocked();
    return true;
}

void Event::wait() {
    waitUnless([] { return false; });
}

bool Event::waitFor(std::uint32_t ms) {
    if (ms == kWaitForever) {
        wait();
        return true;
    }
    // Fixed once, so spurious wake-ups do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock lock(mutex_);
    if (!cv_.wait_until(lock, deadline, [this] { return signalled_; })) return false;
    takeLocked();
    return true;
}

void Event::wakeWaiters() {
    // A waiter holds this mutex from testing its condition until it sleeps, so the notification
    // cannot fall between the two and be lost.
    std::lock_guard lock(mutex_);
    cv_.notify_all();
}

void Event::takeLocked() {
    if (reset_ == Reset::Auto) clearLocked();
}

void Event::clearLocked() {
    if (!signalled_) return;
    signalled_ = false;
    std::uint64_t value;
    [[maybe_unused]] ssize_t n = ::read(fd_, &value, sizeof value);
}

}  // namespace brisel
