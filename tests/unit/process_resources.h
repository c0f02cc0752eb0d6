// What a process holds right now, read from /proc: its threads and its open file descriptors.
// Fault tests compare them before and after many start/stop cycles.
#pragma once

#include <cstddef>
#include <filesystem>

namespace brisel::test {

inline std::size_t entriesIn(const char* directory) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++n;
    return n;
}

inline std::size_t threadCount() {
    return entriesIn("/proc/self/task");
}

inline std::size_t openFileCount() {
    return entriesIn("/proc/self/fd");
}

}  // namespace brisel::test
