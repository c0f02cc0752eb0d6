// Short paced waits (1 ms probe spacing): sleeps to absolute deadlines on the monotonic
// clock, so that neither oversleeping nor the work between waits adds up over a sweep.
#pragma once

#include <chrono>
#include <cstdint>

namespace brisel {

using SteadyTime = std::chrono::steady_clock::time_point;

// Sleeps until `deadline` (returns at once if it has passed). The thread sleeps in the kernel
// (clock_nanosleep with an absolute time on CLOCK_MONOTONIC, the clock of steady_clock) and
// is woken by the kernel's high-resolution timer; nothing spins.
void sleepUntil(SteadyTime deadline);

// Hands out the deadlines start, start + period, start + 2 * period, ... and sleeps to them.
// The k-th deadline depends only on start and k, so a late wake-up does not delay the ones
// that follow.
class Pacer {
public:
    explicit Pacer(std::chrono::nanoseconds period,
                   SteadyTime start = std::chrono::steady_clock::now());

    // The deadline of step k (k = 0 is the start).
    SteadyTime deadline(std::uint64_t k) const { return start_ + period_ * k; }
    // The deadline that the next wait() sleeps to.
    SteadyTime nextDeadline() const { return deadline(next_); }
    // Sleeps to the next deadline, moves on to the one after it and returns the deadline it
    // slept to.
    SteadyTime wait();
    // Number of waits done so far.
    std::uint64_t steps() const { return next_; }

private:
    std::chrono::nanoseconds period_;
    SteadyTime start_;
    std::uint64_t next_ = 0;
};

}  // namespace brisel
