/*
 * Looks for a usable display by connecting to it and closing the connection again at once.
 * findDisplay() tries the platform variable, then Wayland, then X11, and returns at the first that
 * works; failures are collected into one text for the operator. Each connection attempt goes
 * through connectWithin(), which bounds the wait. No Qt call is made, so this can run before the
 * toolkit starts.
 */
#include "server/qt/display_check.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace brisel {

namespace {

constexpr int kConnectTimeoutMs = 2000;

// Null becomes an empty string, so an unset variable and an empty one are treated alike.
std::string nonEmpty(const char* value) {
    return value != nullptr ? std::string(value) : "";
}

// Connects without blocking longer than the time-out; true when the peer accepted.
bool connectWithin(int fd, const sockaddr* address, socklen_t length) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (::connect(fd, address, length) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, kConnectTimeoutMs) != 1) return false;
    // poll also reports a socket as writable when the connection failed, so SO_ERROR has to tell
    // the two apart.
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

bool unixSocketAnswers(const std::string& path, bool abstract) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name begins with a zero byte; the zeroed structure already holds it, and the
    // name is copied in behind it.
    const std::size_t offset = abstract ? 1 : 0;
    if (path.size() + offset >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    // In an abstract name every byte within the length counts, so no terminator is included there,
    // while a file path includes its own. For "/tmp/.X11-unix/X0", 17 characters, both forms come
    // to 18 bytes after the offset.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                               path.size() + (abstract ? 0 : 1));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = connectWithin(fd, reinterpret_cast<const sockaddr*>(&address), length);
    ::close(fd);
    return ok;
}

bool tcpAnswers(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        return false;
    }
    bool ok = false;
    // Addresses are tried in the resolver's order until one accepts. The time-out applies to each
    // address anew, so a host with several silent ones takes a multiple of it.
    for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        ok = connectWithin(fd, a->ai_addr, a->ai_addrlen);
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return ok;
}

}  // namespace

std::optional<X11DisplayAddress> parseX11Display(std::string_view display) {
    // The last colon separates the display number, so a host that contains colons stays whole:
    // "::1:0" gives host "::1" and display 0.
    const std::size_t colon = display.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = display.substr(0, colon);
    std::string_view rest = display.substr(colon + 1);
    if (const std::size_t dot = rest.find('.'); dot != std::string_view::npos) {
        rest = rest.substr(0, dot);
    }
    int number = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
    // The whole text must be a number, so "0x" is refused. The upper limit keeps the TCP port in
    // range: 6000 + 59535 = 65535.
    if (error != std::errc() || end != rest.data() + rest.size() || rest.empty() || number < 0 ||
        number > 59535) {
        return std::nullopt;
    }
    if (host.ends_with("/unix")) host.remove_suffix(5);
    X11DisplayAddress address;
    if (host.empty() || host == "unix") {
        address.local = true;
        address.socketPath = "/tmp/.X11-unix/X" + std::to_string(number);
    } else {
        address.local = false;
        address.host = std::string(host);
        address.port = 6000 + number;
    }
    return address;
}

DisplayCheck findDisplay(const std::function<const char*(const char*)>& getenv) {
    const std::string platform = nonEmpty(getenv("QT_QPA_PLATFORM"));
    if (!platform.empty()) return {true, "platform '" + platform + "' (QT_QPA_PLATFORM)"};

    std::string problems;
    const std::string wayland = nonEmpty(getenv("WAYLAND_DISPLAY"));
    if (!wayland.empty()) {
        std::string path = wayland;
        if (path.front() != '/') {
            const std::string runtime = nonEmpty(getenv("XDG_RUNTIME_DIR"));
            // A relative name without a runtime directory leads nowhere; the empty path makes it
            // count as not answering.
            path = runtime.empty() ? std::string() : runtime + "/" + wayland;
        }
        if (!path.empty() && unixSocketAnswers(path, false)) {
            return {true, "Wayland display '" + wayland + "'"};
        }
        problems += "the Wayland display '" + wayland + "' does not answer; ";
    }
    const std::string x11 = nonEmpty(getenv("DISPLAY"));
    if (!x11.empty()) {
        const std::optional<X11DisplayAddress> address = parseX11Display(x11);
        bool answers = false;
        if (address && address->local) {
            // The abstract socket is tried first, then the socket file of the same name; either
            // one is enough.
            answers = unixSocketAnswers(address->socketPath, true) ||
                      unixSocketAnswers(address->socketPath, false);
        } else if (address) {
            answers = tcpAnswers(address->host, address->port);
        }
        if (answers) return {true, "X11 display '" + x11 + "'"};
        problems += "the X11 display '" + x11 + "' does not answer; ";
    }
    if (problems.empty()) return {false, "neither DISPLAY nor WAYLAND_DISPLAY is set"};
    // Each problem ends in "; ", so the last two characters are cut off.
    problems.resize(problems.size() - 2);
    return {false, problems};
}

}  // namespace brisel
