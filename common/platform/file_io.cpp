/*
 * Reads and replaces small files through raw descriptors, retrying interrupted calls and reporting
 * failure by return value. Reading is capped, and replacing goes through a temporary file that
 * takes the final name only once its contents are complete.
 */
#include "common/platform/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "common/platform/settings_file.h"

namespace brisel {

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A write that makes no progress counts as a failure, since retrying it could loop
        // forever.
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// May return up to 4095 bytes beyond the first one past the limit: with maxBytes 10000 and full
// reads, the size goes 4096, 8192, 12288 and then reading stops.
std::optional<std::string> readAtMost(int fd, std::size_t maxBytes) {
    std::string contents;
    std::array<char, 4096> buffer{};
    // Bounded: every pass adds at least one byte, and reading stops past maxBytes.
    while (contents.size() <= maxBytes) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        contents.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return contents;
}

StateFileContents readStateFile(const std::filesystem::path& path, std::size_t maxBytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A symbolic link at the last path component makes the open fail with ELOOP, so it is
        // reported as Unreadable, not Missing.
        return {errno == ENOENT ? StateFileRead::Missing : StateFileRead::Unreadable, {}};
    }
    std::optional<std::string> contents = readAtMost(fd, maxBytes);
    ::close(fd);
    if (!contents) return {StateFileRead::Unreadable, {}};
    if (contents->size() > maxBytes) return {StateFileRead::TooLarge, {}};
    return {StateFileRead::Read, std::move(*contents)};
}

bool replaceStateFile(const std::filesystem::path& path, std::string_view contents) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kStateFileMode);
    if (fd < 0) return false;
    // Synced before the rename, so that the final name does not come to refer to data still
    // unwritten when the system crashes.
    const bool written = writeAll(fd, contents) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace brisel
