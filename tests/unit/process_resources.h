// What a process holds right now, read from /proc: its threads and its open file descriptors;
// and the CPU time it has used. Fault tests compare them before and after many start/stop
// cycles, and check that a waiting worker does not spin.
#pragma once

#include <time.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace brisel::test {

inline std::size_t entriesIn(const char* directory) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++n;
    return n;
}

inline std::size_t threadCount() {
    return entriesIn("/proc/self/task");
}

// The thread count once it is `expected`, looking again for at most `bound` while it is not:
// pthread_join returns when the kernel wakes the joiner on the thread's exit, a moment before
// the kernel removes the thread's entry from /proc/self/task, and on a loaded machine the
// exiting thread may not run again for a while. A thread left running keeps the count up for
// the whole bound; a count that is right returns at once.
inline std::size_t threadCountOnceAt(std::size_t expected,
                                     std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::size_t n = threadCount();
    while (n != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n = threadCount();
    }
    return n;
}

// The thread count to compare with after a test: taken once a thread has been started and
// joined, so that a runtime's own helper thread that comes with the first thread (as
// ThreadSanitizer's does) is already counted, and once the joined thread has left the list
// (see threadCountOnceAt: on a loaded machine it may stay listed for a moment).
inline std::size_t baselineThreadCount() {
    const std::size_t before = threadCount();
    std::thread([] {}).join();
    return threadCountOnceAt(before, std::chrono::seconds(1));
}

inline std::size_t openFileCount() {
    return entriesIn("/proc/self/fd");
}

// CPU time used by every thread of this process so far.
inline std::chrono::nanoseconds processCpuTime() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// CPU time the process uses while the calling thread sleeps for `window`: near zero when every
// other thread waits; about the window (or a share of it on a loaded machine) when one spins.
inline std::chrono::nanoseconds cpuTimeWhileIdle(std::chrono::milliseconds window) {
    const std::chrono::nanoseconds before = processCpuTime();
    std::this_thread::sleep_for(window);
    return processCpuTime() - before;
}

}  // namespace brisel::test
