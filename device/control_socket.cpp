/*
 * Carries one request and one answer per connection over a Unix stream socket, for both the
 * serving and the asking side. The server's worker thread polls the listening socket together with
 * an eventfd, and stop() writes to the latter to end it. Each accepted connection is read up to a
 * newline, handed to the handler on the worker thread, answered and closed. The client sends a
 * line and takes everything up to that close as the answer. Both sides use non-blocking sends and
 * receives and wait for readiness against a single deadline per exchange.
 */
#include "device/control_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brisel {

namespace {

constexpr std::size_t kMaxRequest = 256;
constexpr int kConnectionTimeoutMs = 2000;

bool fillAddress(const std::string& path, sockaddr_un& address) {
    // The path must leave room for its terminating zero, which the copy below includes.
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    // The time left is computed anew each round, so an interrupted poll does not extend the wait.
    // It is cut to whole milliseconds: with less than 1 ms left the wait counts as over. A hangup
    // or error also returns true, and the caller's next send or receive then reports it.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// Continues after partial sends from the first unsent byte. MSG_NOSIGNAL turns a peer that has
// gone into an error return; otherwise SIGPIPE could end the process.
bool writeAll(int fd, const std::string& text, std::chrono::steady_clock::time_point deadline) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n =
            ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLOUT, deadline)) {
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace

ControlServer::ControlServer(std::string path, Handler handler)
    : path_(std::move(path)), handler_(std::move(handler)) {
    sockaddr_un address{};
    if (!fillAddress(path_, address)) {
        error_ = "control socket path is empty or too long: " + path_;
        return;
    }
    struct stat info {};
    // Only a socket is removed. A regular file at the path stays, and bind then fails with an
    // error. lstat looks at a symbolic link itself, not at its target.
    if (::lstat(path_.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) ::unlink(path_.c_str());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0 ||
        ::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ||
        ::listen(listenFd_, 8) < 0) {
        // The message is built before close(), which may change errno.
        error_ = "control socket " + path_ + ": " + std::strerror(errno);
        if (listenFd_ >= 0) ::close(listenFd_);
        // A negative listenFd_ is what makes ok() false and start() a no-op.
        listenFd_ = -1;
        return;
    }
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        error_ = std::string("eventfd: ") + std::strerror(errno);
        ::close(listenFd_);
        ::unlink(path_.c_str());
        listenFd_ = -1;
    }
}

ControlServer::~ControlServer() {
    // The worker has to be joined before the descriptors it polls are closed.
    stop();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(path_.c_str());
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void ControlServer::start() {
    // The joinable test keeps a second call from assigning over a running thread, which would
    // terminate the process.
    if (ok() && !worker_.joinable()) worker_ = std::thread([this] { serve(); });
}

void ControlServer::stop() {
    if (!worker_.joinable()) return;
    const std::uint64_t one = 1;
    // serve() does not read the eventfd, so the wake-up stays visible even if the worker is busy
    // with a connection now. The join then waits for that connection to finish.
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    worker_.join();
}

void ControlServer::serve() {
    for (;;) {
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the listening socket, so a stop wins over connections still waiting.
        if (fds[0].revents != 0) return;
        if ((fds[1].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) continue;
        serveConnection(fd);
        ::close(fd);
    }
}

void ControlServer::serveConnection(int fd) {
    // Reading the request and writing the answer share these 2000 ms.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectionTimeoutMs);
    std::string request;
    char chunk[128];
    // The limit is tested before each read, so a request can end up longer than 256 bytes: 255
    // bytes plus a full chunk make 383.
    while (request.find('\n') == std::string::npos && request.size() < kMaxRequest) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            request.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        // End of input also ends the request, so a last line without a newline is still handled. A
        // timeout or a receive error returns without any answer.
        if (n == 0) break;
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLIN, deadline)) continue;
        return;
    }
    // Anything after the first newline is discarded.
    if (const auto end = request.find('\n'); end != std::string::npos) request.resize(end);
    writeAll(fd, handler_(request), deadline);
}

std::optional<std::string> controlRequest(const std::string& path, const std::string& request,
                                          std::chrono::milliseconds timeout, std::string& error) {
    sockaddr_un address{};
    if (!fillAddress(path, address)) {
        error = "control socket path is empty or too long: " + path;
        return std::nullopt;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return std::nullopt;
    }
    // One deadline for sending the request and receiving the answer together.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<std::string> answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        error = "cannot reach control socket " + path + ": " + std::strerror(errno);
    } else if (!writeAll(fd, request + "\n", deadline)) {
        error = "cannot send to control socket " + path;
    } else {
        std::string text;
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) {
                text.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) {
                // Only the server's close makes the text an answer, even an empty one. On a
                // timeout or error the part received so far is dropped and the result stays
                // nullopt.
                answer = std::move(text);
                break;
            }
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLIN, deadline)) {
                continue;
            }
            error = "no answer from control socket " + path;
            break;
        }
    }
    ::close(fd);
    return answer;
}

}  // namespace brisel
