/*
 * Finds out whether a display answers by really connecting to its socket and closing it again.
 * findDisplay reads the environment in a fixed order: a platform chosen by hand, then Wayland,
 * then X11. The X11 name goes through parseX11Display, which decides between a Unix socket and
 * TCP; both probes end in connectWithin. A Wayland failure does not end the search, but its text
 * is kept for the final message.
 */
#include "common/qt/display_check.h"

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

// Connects a non-blocking socket, waiting at most the time-out; true when it connected.
bool connectWithin(int fd, const sockaddr* address, socklen_t length) {
    // Non-blocking mode makes connect() return at once, so that poll() below can bound the wait.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (::connect(fd, address, length) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, kConnectTimeoutMs) != 1) return false;
    int error = 0;
    socklen_t size = sizeof error;
    // A failed connection also makes the socket writable, so poll() alone proves nothing; SO_ERROR
    // tells whether the attempt succeeded.
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// A Unix stream socket at that path (or, with a leading '@', in the abstract namespace).
bool unixSocketAccepts(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave at least one byte of sun_path free; the zeroed address then ends it with
    // a null.
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    // An abstract name starts with a null byte, which takes the place of the '@'.
    if (path[0] == '@') address.sun_path[0] = '\0';
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The length covers exactly the name. In the abstract namespace each byte counted belongs to
    // the name, so passing the full structure size would look for a different, zero-padded one.
    const bool ok =
        connectWithin(fd, reinterpret_cast<const sockaddr*>(&address),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size()));
    ::close(fd);
    return ok;
}

bool tcpAccepts(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return false;
    bool ok = false;
    // A host may resolve to several addresses, for example IPv6 and IPv4; the first that connects
    // ends the loop, and a family without socket support is passed over.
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
    // The last colon separates the display, so a host may contain colons itself: "::1:0" gives
    // host "::1" and display 0.
    const std::size_t colon = display.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = display.substr(0, colon);
    std::string_view number = display.substr(colon + 1);
    if (const std::size_t dot = number.find('.'); dot != std::string_view::npos) {
        number = number.substr(0, dot);  // the screen does not matter
    }
    int n = -1;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), n);
    // The whole text must be a number, so "0x" and an empty display are refused. The upper limit
    // keeps the port valid: 6000 + 59535 = 65535.
    if (error != std::errc() || end != number.data() + number.size() || n < 0 || n > 59535) {
        return std::nullopt;
    }
    X11DisplayAddress address;
    if (host.starts_with("unix/")) host.remove_prefix(5);
    // ":0" and "unix:0" both lead to /tmp/.X11-unix/X0, while "localhost:10.0" leads to TCP port
    // 6010.
    if (host.empty() || host == "unix") {
        address.local = true;
        address.socketPath = "/tmp/.X11-unix/X" + std::to_string(n);
    } else {
        address.local = false;
        address.host = std::string(host);
        address.port = 6000 + n;
    }
    return address;
}

DisplayCheck findDisplay(const std::function<const char*(const char*)>& getenv) {
    // An unset variable and an empty one both come back as an empty string and are treated alike
    // below.
    auto value = [&getenv](const char* name) -> std::string {
        const char* v = getenv(name);
        return v != nullptr ? std::string(v) : std::string();
    };
    if (const std::string platform = value("QT_QPA_PLATFORM"); !platform.empty()) {
        return {true, "the platform " + platform + " was chosen with QT_QPA_PLATFORM"};
    }
    std::string tried;
    if (const std::string wayland = value("WAYLAND_DISPLAY"); !wayland.empty()) {
        std::string path = wayland;
        // A relative name lies in the runtime directory: "wayland-0" with
        // XDG_RUNTIME_DIR=/run/user/1000 gives /run/user/1000/wayland-0.
        if (path[0] != '/') path = value("XDG_RUNTIME_DIR") + "/" + wayland;
        if (unixSocketAccepts(path)) return {true, "the Wayland display " + wayland};
        tried = "the Wayland display " + wayland + " does not answer; ";
    }
    const std::string x11 = value("DISPLAY");
    if (x11.empty()) return {false, tried + "DISPLAY is not set"};
    const std::optional<X11DisplayAddress> address = parseX11Display(x11);
    if (!address) return {false, tried + "DISPLAY=" + x11 + " is no X display name"};
    // An X server may listen on the file path, on the abstract name of the same spelling, or on
    // both, so the second is tried when the first fails.
    const bool ok = address->local ? (unixSocketAccepts(address->socketPath) ||
                                      unixSocketAccepts("@" + address->socketPath))
                                   : tcpAccepts(address->host, address->port);
    if (ok) return {true, "the X display " + x11};
    return {false, tried + "the X display " + x11 + " does not answer"};
}

}  // namespace brisel
