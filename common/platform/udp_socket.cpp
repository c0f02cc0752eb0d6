/*
 * Owns one socket descriptor, with -1 standing for none, and reports failures as errno values. A
 * socket is opened first, then given its options, then bound; address reuse in particular has to
 * be set before the bind. The receiveFrom overloads all lead to receive(), which polls the socket
 * together with the optional interrupt and then has takeDatagram() read without blocking. Ports
 * are converted to and from network order here, while addresses pass through unchanged.
 */
#include "common/platform/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace brisel {

namespace {

sockaddr_in makeAddress(std::uint32_t addressNet, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addressNet;
    sa.sin_port = portToNet(port);
    return sa;
}

// Call this directly after the failing call, before anything else can overwrite errno.
SocketStatus lastError() {
    return SocketStatus{errno};
}

}  // namespace

std::uint16_t portToNet(std::uint16_t portHost) {
    return htons(portHost);
}
std::uint16_t portFromNet(std::uint16_t portNet) {
    return ntohs(portNet);
}

UdpSocket::~UdpSocket() {
    close();
}

// The source is left with -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    // Without this check, moving a socket onto itself would close the descriptor it is meant to
    // keep.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

SocketStatus UdpSocket::open() {
    // A descriptor still held would leak when fd_ is overwritten. If socket() fails, fd_ is
    // negative and isOpen() is false.
    close();
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return fd_ < 0 ? lastError() : SocketStatus{};
}

void UdpSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the number makes a second close() harmless; the kernel may already have given the
    // same number to another file.
    fd_ = -1;
}

SocketStatus UdpSocket::setIntOption(int level, int name, int value) {
    if (::setsockopt(fd_, level, name, &value, sizeof value) != 0) return lastError();
    return {};
}

SocketStatus UdpSocket::bind(std::uint32_t addressNet, std::uint16_t port, bool reuseAddress) {
    if (reuseAddress) {
        if (auto s = setIntOption(SOL_SOCKET, SO_REUSEADDR, 1); !s) return s;
    }
    const sockaddr_in sa = makeAddress(addressNet, port);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return lastError();
    return {};
}

SocketStatus UdpSocket::sendTo(std::uint32_t addressNet, std::uint16_t port, Bytes bytes) {
    const sockaddr_in sa = makeAddress(addressNet, port);
    // Only an interrupted call is repeated; any other error goes back to the caller at once. A
    // datagram is sent whole or not at all, so there is no remainder to send.
    for (;;) {
        const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                                   reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        if (n >= 0) return {};
        if (errno != EINTR) return lastError();
    }
}

ReceiveResult UdpSocket::receiveFrom(MutableBytes buffer) {
    return receive(buffer, nullptr, std::nullopt);
}
ReceiveResult UdpSocket::receiveFrom(MutableBytes buffer, Event& interrupt) {
    return receive(buffer, &interrupt, std::nullopt);
}
ReceiveResult UdpSocket::receiveFrom(MutableBytes buffer, std::chrono::milliseconds timeout) {
    return receive(buffer, nullptr, timeout);
}
ReceiveResult UdpSocket::receiveFrom(MutableBytes buffer, Event& interrupt,
                                     std::chrono::milliseconds timeout) {
    return receive(buffer, &interrupt, timeout);
}

ReceiveResult UdpSocket::receive(MutableBytes buffer, Event* interrupt,
                                 std::optional<std::chrono::milliseconds> timeout) {
    using std::chrono::steady_clock;
    // poll() ignores negative descriptors, so a closed socket would otherwise wait until the
    // time-out, or for ever without one.
    if (fd_ < 0) {
        ReceiveResult r;
        r.status = ReceiveStatus::WaitFailed;
        r.error = EBADF;
        return r;
    }
    // The end is fixed once, so that wake-ups do not lengthen the wait: with 100 ms allowed and an
    // interruption after 30, the next poll() gets about 70. Without a time-out the value is not
    // used.
    const auto deadline = timeout ? steady_clock::now() + *timeout : steady_clock::time_point{};
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {interrupt ? interrupt->pollFd() : -1, POLLIN, 0}};
        int waitMs = -1;
        if (timeout) {
            const auto left = deadline - steady_clock::now();
            // Round up, so that the wait does not end a fraction of a millisecond early.
            const auto leftMs = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            // With 0.4 ms left, leftMs is 1. At or past the deadline the wait is 0, and poll()
            // still looks once, so a time-out of zero takes a datagram that is already there.
            waitMs = leftMs <= 0 ? 0 : static_cast<int>(leftMs);
        }
        const int ready = ::poll(fds, interrupt ? 2 : 1, waitMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            ReceiveResult r;
            r.status = ReceiveStatus::WaitFailed;
            r.error = errno;
            return r;
        }
        // A stop request wins over a waiting datagram.
        if (interrupt && (fds[1].revents & POLLIN) && interrupt->tryWait()) {
            ReceiveResult r;
            r.status = ReceiveStatus::Interrupted;
            return r;
        }
        // POLLERR goes to the receive call as well, which returns the pending socket error and
        // clears it.
        if (fds[0].revents & (POLLIN | POLLERR)) {
            ReceiveResult r = takeDatagram(buffer);
            // Nothing there after all (another reader took it): wait again.
            if (r.status == ReceiveStatus::ReceiveFailed &&
                (r.error == EAGAIN || r.error == EWOULDBLOCK || r.error == EINTR))
                continue;
            return r;
        }
        // The descriptor is not open; polling it again would return at once each time.
        if (fds[0].revents & POLLNVAL) {
            ReceiveResult r;
            r.status = ReceiveStatus::WaitFailed;
            r.error = EBADF;
            return r;
        }
        // The clock decides, not poll() alone: if it came back a little early, the loop waits for
        // the rest.
        if (ready == 0 && timeout && steady_clock::now() >= deadline) {
            ReceiveResult r;
            r.status = ReceiveStatus::TimedOut;
            return r;
        }
    }
}

ReceiveResult UdpSocket::takeDatagram(MutableBytes buffer) {
    sockaddr_in from{};
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ReceiveResult r;
    // The socket itself is blocking, so MSG_DONTWAIT is what keeps this call from hanging when the
    // datagram poll() announced is gone.
    const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
    // Zero is not a failure or an end of stream: it is a datagram without payload.
    if (n < 0) {
        r.status = ReceiveStatus::ReceiveFailed;
        r.error = errno;
        return r;
    }
    r.status = ReceiveStatus::Received;
    // This counts the bytes stored: a datagram of 1500 bytes in a buffer of 1000 gives 1000, with
    // truncated set.
    r.byteCount = static_cast<std::size_t>(n);
    r.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    r.sourceAddressNet = from.sin_addr.s_addr;
    r.sourcePort = portFromNet(from.sin_port);
    return r;
}

SocketStatus UdpSocket::joinGroup(std::uint32_t groupNet, std::uint32_t interfaceNet) {
    ip_mreq mreq{};
    mreq.imr_multiaddr.s_addr = groupNet;
    mreq.imr_interface.s_addr = interfaceNet;
    if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0)
        return lastError();
    return {};
}

// The membership is named by group and interface, so pass the same pair as to joinGroup().
SocketStatus UdpSocket::leaveGroup(std::uint32_t groupNet, std::uint32_t interfaceNet) {
    ip_mreq mreq{};
    mreq.imr_multiaddr.s_addr = groupNet;
    mreq.imr_interface.s_addr = interfaceNet;
    if (::setsockopt(fd_, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mreq, sizeof mreq) != 0)
        return lastError();
    return {};
}

SocketStatus UdpSocket::setMulticastTtl(int ttl) {
    return setIntOption(IPPROTO_IP, IP_MULTICAST_TTL, ttl);
}

// The option takes an in_addr here and not an int, so it does not go through setIntOption().
SocketStatus UdpSocket::setMulticastInterface(std::uint32_t interfaceNet) {
    in_addr a{};
    a.s_addr = interfaceNet;
    if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) != 0) return lastError();
    return {};
}

SocketStatus UdpSocket::setMulticastLoop(bool enabled) {
    return setIntOption(IPPROTO_IP, IP_MULTICAST_LOOP, enabled ? 1 : 0);
}

SocketStatus UdpSocket::setMulticastAll(bool enabled) {
    return setIntOption(IPPROTO_IP, IP_MULTICAST_ALL, enabled ? 1 : 0);
}

SocketStatus UdpSocket::setBroadcast(bool enabled) {
    return setIntOption(SOL_SOCKET, SO_BROADCAST, enabled ? 1 : 0);
}

// After a bind to port 0 this gives the port the kernel chose. A closed socket and a failed query
// give 0 too.
std::uint16_t UdpSocket::localPort() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return portFromNet(sa.sin_port);
}

// A socket bound to any address also gives 0, so the result alone does not tell whether it is
// bound.
std::uint32_t UdpSocket::localAddressNet() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return sa.sin_addr.s_addr;
}

}  // namespace brisel
