/*
 * Sends probes sweep by sweep on the calling thread, blocking it until an answer, a stop or the
 * limit. An answer that comes mid-sweep is noticed only after the sweep's last wait.
 */
#include "client/probe_sweep.h"

#include <optional>

#include "common/platform/precise_wait.h"

namespace brisel {

SweepEnd runProbeSweeps(std::uint16_t firstPort,
                        const std::function<void(std::uint16_t)>& sendProbe,
                        const std::function<bool()>& answered,
                        const std::atomic<bool>& stopRequested, const std::function<void()>& pace) {
    // The first wait ends one spacing after the first probe, the k-th k + 1 spacings after it.
    std::optional<Pacer> pacer;
    if (!pace) pacer.emplace(kProbeSpacing, std::chrono::steady_clock::now() + kProbeSpacing);
    std::uint16_t probeCount = 0;
    do {
        for (unsigned k = 0; k < kProbesPerSweep; ++k) {
            if (stopRequested.load(std::memory_order_acquire)) return SweepEnd::Stopped;
            sendProbe(sweepPort(firstPort, k));
            if (pacer) {
                pacer->wait();
            } else {
                pace();
            }
        }
        // After 156 sweeps the count is 4992, so one more runs and ends at 5024, well before 16
        // bits would wrap.
        probeCount = static_cast<std::uint16_t>(probeCount + kProbesPerSweep);
        if (answered()) return SweepEnd::Answered;
    } while (probeCount < kProbeCountLimit);
    return SweepEnd::LimitReached;
}

}  // namespace brisel
