/*
 * Reports incoming datagrams to a dialog as queue messages, using a watcher thread that never
 * reads the socket itself. After each message the watcher waits until receive() sets rearm_, so
 * unread data does not flood the queue. open() has to succeed before startReadNotifications(), and
 * close() ends the thread.
 */
#include "common/services/dialog_socket.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

namespace brisel {

DialogSocket::~DialogSocket() {
    close();
}

SocketStatus DialogSocket::open(std::uint32_t addressNet, std::span<const std::uint16_t> ports) {
    close();
    if (SocketStatus s = socket_.open(); !s) return s;
    // This is also the result when `ports` is empty; otherwise the first port that binds wins, or
    // the last error is returned.
    SocketStatus result{EADDRINUSE};
    for (std::uint16_t port : ports) {
        result = socket_.bind(addressNet, port);
        if (result) break;
    }
    return result;
}

bool DialogSocket::startReadNotifications(MessageQueue& queue, std::uint32_t messageId) {
    if (!socket_.isOpen() || socket_.localPort() == 0 || watcher_.joinable()) return false;
    // close() leaves stop_ set, and receive() sets rearm_ even without a watcher; either would
    // disturb the new thread.
    stop_.reset();
    rearm_.reset();
    watcher_ = std::thread([this, &queue, messageId] { watch(queue, messageId); });
    return true;
}

void DialogSocket::watch(MessageQueue& queue, std::uint32_t messageId) {
    for (;;) {
        // Wait for data (or the stop request).
        pollfd fds[2] = {{socket_.fd(), POLLIN, 0}, {stop_.pollFd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (stop_.isSet()) return;
        if ((fds[0].revents & (POLLIN | POLLERR)) == 0) continue;
        if (!queue.post(messageId, static_cast<std::intptr_t>(socket_.fd()), kFdRead)) return;
        // Wait until the dialog has taken a datagram (or the stop request).
        pollfd wait[2] = {{rearm_.pollFd(), POLLIN, 0}, {stop_.pollFd(), POLLIN, 0}};
        for (;;) {
            if (::poll(wait, 2, -1) < 0 && errno != EINTR) return;
            if (stop_.isSet()) return;
            if (rearm_.tryWait()) break;
        }
    }
}

ReceiveResult DialogSocket::receive(MutableBytes buffer) {
    ReceiveResult r = socket_.receiveFrom(buffer, std::chrono::milliseconds(0));
    // Set after the read, so the watcher does not report the same datagram again, and set even
    // when nothing was received, or notifications would end.
    rearm_.set();
    return r;
}

void DialogSocket::sendTo(std::uint32_t addressNet, std::uint16_t port, Bytes datagram) {
    socket_.sendTo(addressNet, port, datagram);
}

void DialogSocket::close() {
    if (watcher_.joinable()) {
        // The watcher polls the socket's descriptor, so it must have ended before the socket is
        // closed.
        stop_.set();
        watcher_.join();
    }
    socket_.close();
}

}  // namespace brisel
