#include "common/platform/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/platform/file_io.h"

namespace brisel {

namespace {

// More than two lines of an address and a port ever need; a longer file is read this far.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

}  // namespace

std::optional<ServerSettings> readSettingsFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const std::optional<std::string> contents = readAtMost(fd, kMaxSettingsBytes);
    ::close(fd);
    if (!contents) return std::nullopt;
    return parseSettings(*contents);
}

bool writeSettingsFile(const std::filesystem::path& path, std::string_view publicAddressText,
                       std::uint32_t servicePort) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          kStateFileMode);
    if (fd < 0) return false;
    // A file that was there before keeps its mode through open(): make it the owner's alone.
    const bool written = ::fchmod(fd, kStateFileMode) == 0 &&
                         writeAll(fd, formatSettings(publicAddressText, servicePort));
    const bool closed = ::close(fd) == 0;
    return written && closed;
}

}  // namespace brisel
