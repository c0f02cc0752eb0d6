// Plain file writes the state files share.
#pragma once

#include <cstddef>
#include <filesystem>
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

// A state file read whole, never through a symbolic link.
enum class StateFileRead { Read, Missing, Unreadable, TooLarge };
struct StateFileContents {
    StateFileRead status = StateFileRead::Missing;
    std::string text;  // Read: the whole file
};
StateFileContents readStateFile(const std::filesystem::path& path, std::size_t maxBytes);

// Replaces the file at `path` with `contents` as a new file of the owner's alone (mode 0600):
// written to a temporary beside it (whatever stood at the temporary's name, a file left by a
// crash or a symbolic link planted there, is removed first, and O_EXCL with O_NOFOLLOW refuses
// anything that appears there meanwhile), synced, then renamed over `path` (which replaces a
// link at `path` itself, never its target). False on any failure, with the old file kept.
bool replaceStateFile(const std::filesystem::path& path, std::string_view contents);

}  // namespace brisel
