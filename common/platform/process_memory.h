// The memory the running process holds: its resident set, read from /proc/self/statm.
#pragma once

#include <cstdint>
#include <optional>

namespace brisel {

// The resident set size of this process in bytes; nullopt when /proc cannot be read.
std::optional<std::uint64_t> residentMemoryBytes();

}  // namespace brisel
