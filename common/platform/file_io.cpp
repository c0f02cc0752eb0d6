#include "common/platform/file_io.h"

#include <unistd.h>

#include <array>
#include <cerrno>

namespace brisel {

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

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

}  // namespace brisel
