#include "server/relay_choice_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "common/announcement.h"

namespace brisel {

namespace {

// More than any well-formed file holds; a longer file is not read to its end.
constexpr std::size_t kMaxFileBytes = 256;

constexpr char kHexDigits[] = "0123456789abcdef";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The byte of two hex digits at text[at]; nullopt when they are not two hex digits.
std::optional<std::uint8_t> hexByte(std::string_view text, std::size_t at) {
    if (at + 2 > text.size()) return std::nullopt;
    const int high = hexValue(text[at]);
    const int low = hexValue(text[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    return static_cast<std::uint8_t>(high * 16 + low);
}

void appendHex(std::string& out, std::uint8_t byte) {
    out += kHexDigits[byte >> 4u];
    out += kHexDigits[byte & 0x0Fu];
}

// The value of the line "<key> <value>" at the front of `rest`; advances `rest` past its LF.
std::optional<std::string_view> takeField(std::string_view& rest, std::string_view key) {
    const std::size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) return std::nullopt;  // every line ends with LF
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() <= key.size() || line.substr(0, key.size()) != key ||
        line[key.size()] != ' ') {
        return std::nullopt;
    }
    return line.substr(key.size() + 1);
}

std::optional<std::string> parseDeviceId(std::string_view hex) {
    if (hex.size() % 2 != 0 || hex.size() / 2 > kAnnouncementDeviceIdRoom) return std::nullopt;
    std::string id;
    for (std::size_t at = 0; at < hex.size(); at += 2) {
        const std::optional<std::uint8_t> byte = hexByte(hex, at);
        if (!byte || *byte == 0) return std::nullopt;
        id += static_cast<char>(*byte);
    }
    return id;
}

std::optional<MacAddress> parseMac(std::string_view text) {
    MacAddress mac{};
    if (text.size() != 17) return std::nullopt;
    for (std::size_t i = 0; i < mac.size(); ++i) {
        const std::optional<std::uint8_t> byte = hexByte(text, i * 3);
        if (!byte || (i + 1 < mac.size() && text[i * 3 + 2] != ':')) return std::nullopt;
        mac[i] = *byte;
    }
    return mac;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::filesystem::path relayChoicePathBeside(const std::filesystem::path& settingsPath) {
    return settingsPath.parent_path() / kRelayChoiceFileName;
}

std::string formatRelayChoice(const RelayChoice& choice) {
    std::string out = "id ";
    for (const char c : choice.deviceId) appendHex(out, static_cast<std::uint8_t>(c));
    out += "\nmac ";
    for (std::size_t i = 0; i < choice.mac.size(); ++i) {
        if (i != 0) out += ':';
        appendHex(out, choice.mac[i]);
    }
    out += '\n';
    return out;
}

std::optional<RelayChoice> parseRelayChoice(std::string_view contents) {
    std::string_view rest = contents;
    const std::optional<std::string_view> idHex = takeField(rest, "id");
    const std::optional<std::string_view> macText =
        idHex ? takeField(rest, "mac") : std::nullopt;
    if (!macText || rest.find_first_not_of("\r\n") != std::string_view::npos) return std::nullopt;
    std::optional<std::string> id = parseDeviceId(*idHex);
    const std::optional<MacAddress> mac = parseMac(*macText);
    if (!id || !mac) return std::nullopt;
    return RelayChoice{std::move(*id), *mac};
}

RelayChoiceFileResult readRelayChoiceFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {errno == ENOENT ? RelayChoiceFileStatus::Missing
                                : RelayChoiceFileStatus::Unreadable,
                std::nullopt};
    }
    std::string contents;
    std::array<char, kMaxFileBytes + 1> buffer{};
    bool failed = false;
    // Bounded: every pass adds at least one byte, and reading stops past kMaxFileBytes.
    while (contents.size() <= kMaxFileBytes) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        contents.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (failed) return {RelayChoiceFileStatus::Unreadable, std::nullopt};
    std::optional<RelayChoice> choice =
        contents.size() <= kMaxFileBytes ? parseRelayChoice(contents) : std::nullopt;
    if (!choice) return {RelayChoiceFileStatus::Malformed, std::nullopt};
    return {RelayChoiceFileStatus::Read, std::move(choice)};
}

bool writeRelayChoiceFile(const std::filesystem::path& path, const RelayChoice& choice) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = writeAll(fd, formatRelayChoice(choice)) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace brisel
