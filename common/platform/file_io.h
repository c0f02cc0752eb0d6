// Plain file writes the state files share.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brisel {

// Writes all of `bytes` to the open descriptor, again after an interrupted or short write;
// false on any failure.
bool writeAll(int fd, std::string_view bytes);

// Reads the open descriptor to its end, or until more than maxBytes are held (a larger file is
// cut there, with at least one byte past maxBytes, so the caller can tell); nullopt when a
// read fails.
std::optional<std::string> readAtMost(int fd, std::size_t maxBytes);

}  // namespace brisel
