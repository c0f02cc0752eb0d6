/*
 * Turns the kernel's page count for this process into bytes, reading the file afresh on each call.
 */
#include "common/platform/process_memory.h"

#include <unistd.h>

#include <cstdio>

namespace brisel {

std::optional<std::uint64_t> residentMemoryBytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "re");
    if (f == nullptr) return std::nullopt;
    unsigned long long sizePages = 0;
    unsigned long long residentPages = 0;
    const int read = std::fscanf(f, "%llu %llu", &sizePages, &residentPages);
    std::fclose(f);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (read != 2 || pageSize <= 0) return std::nullopt;
    // The second field counts pages, not bytes: 2560 resident pages of 4096 bytes give 10485760.
    return static_cast<std::uint64_t>(residentPages) * static_cast<std::uint64_t>(pageSize);
}

}  // namespace brisel
