#include "common/platform/precise_wait.h"

#include <time.h>

#include <cerrno>
#include <type_traits>

namespace brisel {

// steady_clock is CLOCK_MONOTONIC with libstdc++ and libc++ on Linux; the absolute deadline
// handed to clock_nanosleep relies on that.
static_assert(std::chrono::steady_clock::is_steady);

void sleepUntil(SteadyTime deadline) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    if (ns <= 0) return;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    // Interrupted by a signal: sleep again to the same absolute time.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

Pacer::Pacer(std::chrono::nanoseconds period, SteadyTime start) : period_(period), start_(start) {}

SteadyTime Pacer::wait() {
    const SteadyTime d = deadline(next_);
    sleepUntil(d);
    ++next_;
    return d;
}

}  // namespace brisel
