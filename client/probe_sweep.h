// Probe sweeps: how a site opens a path through the NAT routers between itself and a peer. A
// sweep sends one probe to each of 32 consecutive ports from the peer's public port (port
// numbers wrap modulo 65,536), one every millisecond; sweeps repeat until the peer answers or
// the probe count, a 16-bit count that grows by 32 per sweep, reaches 5000: at most 157 sweeps,
// 5024 probes, about 5 s.
//
// The 1 ms spacing is finer than a plain sleep keeps: each probe's send time is an absolute
// deadline (start + k ms) on the monotonic clock and the thread sleeps in the kernel until it,
// so lateness never adds up over a sweep and no core spins.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace brisel {

inline constexpr std::uint16_t kProbesPerSweep = 32;
// Sweeps go on while the 16-bit probe count is below this.
inline constexpr std::uint16_t kProbeCountLimit = 5000;
// The most sweeps and probes of one run: 157 and 5024.
inline constexpr unsigned kMaxSweeps = (kProbeCountLimit + kProbesPerSweep - 1) / kProbesPerSweep;
inline constexpr unsigned kMaxProbes = kMaxSweeps * kProbesPerSweep;
static_assert(kMaxSweeps == 157 && kMaxProbes == 5024);
inline constexpr std::chrono::milliseconds kProbeSpacing{1};

// The port of probe k (0..31) of a sweep from firstPort.
constexpr std::uint16_t sweepPort(std::uint16_t firstPort, unsigned k) {
    return static_cast<std::uint16_t>(firstPort + k);
}

enum class SweepEnd {
    Answered,      // answered() held after a sweep
    LimitReached,  // the probe count reached the limit without an answer
    Stopped,       // stopRequested was set
};

// Runs sweeps towards ports firstPort .. firstPort + 31: sendProbe(port) sends one probe and is
// followed by the pacing wait; answered() is asked after each whole sweep; stopRequested is read
// before every probe, so a stop ends the run within one spacing. pace, when given, replaces the
// real 1 ms deadline wait (tests count probes without waiting for them).
SweepEnd runProbeSweeps(std::uint16_t firstPort,
                        const std::function<void(std::uint16_t)>& sendProbe,
                        const std::function<bool()>& answered,
                        const std::atomic<bool>& stopRequested,
                        const std::function<void()>& pace = {});

}  // namespace brisel
