// Accuracy of 1 ms pacing (probe sweeps: 32 sends 1 ms apart).
//
//   build/bench/bench_pacing
//
// Counters: late_mean_us / late_max_us = how long after its deadline each step woke;
// sweep_us = time from the first to the last of 32 steps (ideal: 31000 us).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/platform/precise_wait.h"

namespace {

using namespace std::chrono_literals;
using brisel::Pacer;
using brisel::SteadyTime;
using std::chrono::steady_clock;

constexpr int kSweep = 32;

double micros(steady_clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

void reportSweeps(benchmark::State& state, double lateSum, double lateMax, double sweepSum,
                  long steps, long sweeps) {
    state.counters["late_mean_us"] = steps ? lateSum / static_cast<double>(steps) : 0;
    state.counters["late_max_us"] = lateMax;
    state.counters["sweep_us"] = sweeps ? sweepSum / static_cast<double>(sweeps) : 0;
}

// Absolute deadlines start + k * 1 ms.
void BM_PacerSweep1ms(benchmark::State& state) {
    double lateSum = 0, lateMax = 0, sweepSum = 0;
    long steps = 0, sweeps = 0;
    for (auto _ : state) {
        Pacer pacer(1ms);
        SteadyTime first{}, last{};
        for (int k = 0; k < kSweep; ++k) {
            const SteadyTime deadline = pacer.wait();
            const SteadyTime woke = steady_clock::now();
            const double late = micros(woke - deadline);
            lateSum += late;
            lateMax = std::max(lateMax, late);
            ++steps;
            if (k == 0) first = woke;
            last = woke;
        }
        sweepSum += micros(last - first);
        ++sweeps;
    }
    reportSweeps(state, lateSum, lateMax, sweepSum, steps, sweeps);
}
BENCHMARK(BM_PacerSweep1ms)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

// The same sweep with relative sleeps, for comparison: the oversleep of every step adds up.
void BM_RelativeSleepSweep1ms(benchmark::State& state) {
    double lateSum = 0, lateMax = 0, sweepSum = 0;
    long steps = 0, sweeps = 0;
    for (auto _ : state) {
        const SteadyTime start = steady_clock::now();
        SteadyTime first{}, last{};
        for (int k = 0; k < kSweep; ++k) {
            if (k > 0) std::this_thread::sleep_for(1ms);
            const SteadyTime woke = steady_clock::now();
            const double late = micros(woke - (start + k * 1ms));
            lateSum += late;
            lateMax = std::max(lateMax, late);
            ++steps;
            if (k == 0) first = woke;
            last = woke;
        }
        sweepSum += micros(last - first);
        ++sweeps;
    }
    reportSweeps(state, lateSum, lateMax, sweepSum, steps, sweeps);
}
BENCHMARK(BM_RelativeSleepSweep1ms)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
