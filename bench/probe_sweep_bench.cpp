// The link engine's probe sweeps as they run: pacing accuracy of the probes and the CPU time of
// a full probing run (157 sweeps, 5024 probes, about 5 s) through the real send path.
//
//   build/bench/bench_probe_sweep
//
// Each probe goes the way the engine sends it: SendThroughDevice builds the raw frame and the
// register frame and sends the datagram from a UDP socket, here to a loopback socket that
// nobody reads.
//
// Counters:
//   late_mean_us, late_p99_us, late_max_us  how long after its ideal time (start + k ms) probe k
//                                           left; late_max_us is the worst probe of the run
//   sweep_mean_us                           first to last probe of a sweep (ideal: 31000 us)
//   run_wall_ms                             wall time of the run (ideal: probes x 1 ms)
//   run_cpu_ms, cpu_percent                 CPU time of the probing thread, and as a share of
//                                           one core over the run
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "client/probe_sweep.h"
#include "client/device_send_path.h"
#include "common/wire/datagram_sender.h"
#include "common/wire/ipv4_address.h"
#include "common/wire/packet.h"
#include "common/platform/udp_socket.h"

namespace {

using brisel::Bytes;
using std::chrono::steady_clock;

const std::uint32_t kLoopback = brisel::ipv4FromOctets(127, 0, 0, 1);

class SocketSender : public brisel::DatagramSender {
public:
    explicit SocketSender(brisel::UdpSocket& socket) : socket_(socket) {}
    void sendTo(std::uint32_t addressNet, std::uint16_t port, Bytes datagram) override {
        socket_.sendTo(addressNet, port, datagram);
    }

private:
    brisel::UdpSocket& socket_;
};

double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// sweeps: how many sweeps to run (the full run: kMaxSweeps, ended by the limit).
void runSweeps(benchmark::State& state, unsigned sweeps) {
    brisel::UdpSocket sink, dialogSocket;
    sink.open();
    sink.bind(kLoopback, 0);
    dialogSocket.open();
    dialogSocket.bind(kLoopback, 0);
    SocketSender sender(dialogSocket);
    brisel::DeviceSendSite site;
    // The "device" is the sink: the register frames land there unread.
    site.currentDevice = brisel::ThroughDevice{kLoopback, {0x02, 0, 0, 0, 0, 1}};
    site.enginePort = 14350;
    brisel::PeerInfo own;
    own.name = brisel::SiteName("SiteA");
    const auto probe = brisel::build(brisel::Opcode::Probe, 0, own);
    const std::uint16_t sinkPort = sink.localPort();

    std::vector<double> late;
    double lateMax = 0, sweepSum = 0, wallSum = 0, cpuSum = 0;
    long sweepCount = 0;
    for (auto _ : state) {
        std::vector<steady_clock::time_point> sent;
        sent.reserve(brisel::kMaxProbes);
        std::atomic<bool> stop{false};
        unsigned asked = 0;
        const double cpu0 = threadCpuMs();
        const auto wall0 = steady_clock::now();
        brisel::runProbeSweeps(
            20000,
            [&](std::uint16_t) {
                sent.push_back(steady_clock::now());
                // The frame goes to the sink's port instead of the device port 4440.
                brisel::SendThroughDevice(sender, site, kLoopback, sinkPort, probe.data(),
                                          probe.size());
            },
            [&] { return ++asked >= sweeps; }, stop);
        const double wallMs =
            std::chrono::duration<double, std::milli>(steady_clock::now() - wall0).count();
        cpuSum += threadCpuMs() - cpu0;
        wallSum += wallMs;
        for (std::size_t k = 0; k < sent.size(); ++k) {
            const double l = std::chrono::duration<double, std::micro>(
                                 sent[k] - (sent[0] + k * brisel::kProbeSpacing))
                                 .count();
            late.push_back(l);
            lateMax = std::max(lateMax, l);
        }
        for (std::size_t s = 0; s + brisel::kProbesPerSweep <= sent.size();
             s += brisel::kProbesPerSweep) {
            sweepSum += std::chrono::duration<double, std::micro>(
                            sent[s + brisel::kProbesPerSweep - 1] - sent[s])
                            .count();
            ++sweepCount;
        }
    }
    std::sort(late.begin(), late.end());
    double lateSum = 0;
    for (double l : late) lateSum += l;
    const double runs = static_cast<double>(state.iterations());
    state.counters["late_mean_us"] = late.empty() ? 0 : lateSum / static_cast<double>(late.size());
    state.counters["late_p99_us"] = late.empty() ? 0 : late[late.size() * 99 / 100];
    state.counters["late_max_us"] = lateMax;
    state.counters["sweep_mean_us"] = sweepCount ? sweepSum / static_cast<double>(sweepCount) : 0;
    state.counters["run_wall_ms"] = wallSum / runs;
    state.counters["run_cpu_ms"] = cpuSum / runs;
    state.counters["cpu_percent"] = wallSum > 0 ? 100.0 * cpuSum / wallSum : 0;
}

// Pacing accuracy over runs of 10 sweeps (320 probes).
void BM_ProbeSweepPacing(benchmark::State& state) {
    runSweeps(state, 10);
}
BENCHMARK(BM_ProbeSweepPacing)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// A full unanswered probing run, to the sweep limit: 5024 probes.
void BM_FullProbingRun(benchmark::State& state) {
    runSweeps(state, brisel::kMaxSweeps + 1);
}
BENCHMARK(BM_FullProbingRun)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
