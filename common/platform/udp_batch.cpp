/*
 * Moves many datagrams per system call by keeping parallel arrays, in which header i points at
 * address i and at the bytes to send or the slot to fill. Sending either spreads one payload over
 * a destination list or gathers copies in slots until a flush; both step over a message the kernel
 * refuses. Receiving prepares the headers, takes what is waiting and then translates the headers
 * into datagrams. The batch classes size their arrays once, in the constructor, because the
 * headers hold raw pointers into them.
 */
#include "common/platform/udp_batch.h"

#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace brisel {

namespace {

constexpr std::size_t kSendBatch = 64;

}  // namespace

std::size_t sendToEach(UdpSocket& socket, std::span<const UdpEndpoint> destinations,
                       Bytes payload) {
    std::array<sockaddr_in, kSendBatch> to{};
    std::array<mmsghdr, kSendBatch> headers{};
    // Every message points at the same bytes.
    iovec vector{const_cast<std::uint8_t*>(payload.data()), payload.size()};
    std::size_t done = 0;  // destinations handled (sent or skipped)
    std::size_t sent = 0;
    while (done < destinations.size()) {
        // For 150 destinations, with none refused, the rounds take 64, 64 and 22.
        const std::size_t n = std::min(kSendBatch, destinations.size() - done);
        for (std::size_t i = 0; i < n; ++i) {
            const UdpEndpoint& d = destinations[done + i];
            to[i] = {};
            to[i].sin_family = AF_INET;
            to[i].sin_addr.s_addr = d.addressNet;
            to[i].sin_port = portToNet(d.port);
            headers[i] = {};
            headers[i].msg_hdr.msg_name = &to[i];
            headers[i].msg_hdr.msg_namelen = sizeof to[i];
            headers[i].msg_hdr.msg_iov = &vector;
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        const int r =
            ::sendmmsg(socket.fd(), headers.data(), static_cast<unsigned>(n), MSG_NOSIGNAL);
        // A negative result means that nothing of this round went out, so the same destinations
        // are set up and tried again.
        if (r < 0 && errno == EINTR) continue;
        // If 64 were offered and r is 10, messages 0 to 9 went out: done grows by 10, then by 1 to
        // pass message 10, and the next round starts at the one after it. With r at -1 only the
        // skip applies, so the loop still moves forward.
        if (r > 0) {
            done += static_cast<std::size_t>(r);
            sent += static_cast<std::size_t>(r);
        }
        // A batch cut short stopped at a message that failed (the kernel drops its error):
        // skip that one, as a failed sendTo is not tried again.
        if (r < static_cast<int>(n)) ++done;
    }
    return sent;
}

// The capacity must be at least 1, since queue() writes into a slot even straight after a flush.
UdpSendBatch::UdpSendBatch(std::size_t capacity, std::size_t slotSize)
    : slotSize_(slotSize),
      storage_(capacity * slotSize),
      headers_(capacity),
      vectors_(capacity),
      destinations_(capacity) {}

std::size_t UdpSendBatch::queue(UdpSocket& socket, std::uint32_t addressNet, std::uint16_t port,
                                Bytes payload) {
    if (payload.size() > slotSize_) {
        const std::size_t sent = flush(socket);
        return sent + (socket.sendTo(addressNet, port, payload) ? 1 : 0);
    }
    // With a capacity of 4, the fifth call flushes the four, fills slot 0 again and leaves count_
    // at 1. The slot is worked out only after this, because flush() resets count_.
    const std::size_t sent = count_ == headers_.size() ? flush(socket) : 0;
    std::uint8_t* slot = storage_.data() + count_ * slotSize_;
    std::copy(payload.begin(), payload.end(), slot);
    // The length is the payload's, not the slot's: the rest of the slot may still hold bytes of an
    // earlier, longer datagram.
    vectors_[count_] = {slot, payload.size()};
    sockaddr_in& to = destinations_[count_];
    to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addressNet;
    to.sin_port = portToNet(port);
    mmsghdr& h = headers_[count_];
    h = {};
    h.msg_hdr.msg_name = &to;
    h.msg_hdr.msg_namelen = sizeof to;
    h.msg_hdr.msg_iov = &vectors_[count_];
    h.msg_hdr.msg_iovlen = 1;
    ++count_;
    return sent;
}

std::size_t UdpSendBatch::flush(UdpSocket& socket) {
    std::size_t done = 0;  // handled (sent or skipped)
    std::size_t sent = 0;
    while (done < count_) {
        const std::size_t n = count_ - done;
        const int r = ::sendmmsg(socket.fd(), headers_.data() + done, static_cast<unsigned>(n),
                                 MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r > 0) {
            done += static_cast<std::size_t>(r);
            sent += static_cast<std::size_t>(r);
        }
        // Cut short at a message that failed: skip that one, as a failed sendTo is not tried
        // again.
        if (r < static_cast<int>(n)) ++done;
    }
    // Refused datagrams are dropped along with the sent ones; nothing stays queued for a later
    // flush.
    count_ = 0;
    return sent;
}

SocketStatus setReceiveBufferSize(UdpSocket& socket, int bytes) {
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0)
        return SocketStatus{errno};
    return {};
}

SocketStatus setReusePort(UdpSocket& socket) {
    const int on = 1;
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
        return SocketStatus{errno};
    return {};
}

UdpReceiveBatch::UdpReceiveBatch(std::size_t capacity, std::size_t slotSize)
    : slotSize_(slotSize),
      storage_(capacity * slotSize),
      headers_(capacity),
      dirty_(capacity),  // every header is set up before the first call
      vectors_(capacity),
      sources_(capacity),
      datagrams_(capacity) {}

int UdpReceiveBatch::takeWaiting(UdpSocket& socket) {
    // recvmmsg writes only into the headers of the datagrams it takes: those are set up again.
    for (std::size_t i = 0; i < dirty_; ++i) {
        vectors_[i] = {storage_.data() + i * slotSize_, slotSize_};
        headers_[i] = {};
        headers_[i].msg_hdr.msg_name = &sources_[i];
        headers_[i].msg_hdr.msg_namelen = sizeof sources_[i];
        headers_[i].msg_hdr.msg_iov = &vectors_[i];
        headers_[i].msg_hdr.msg_iovlen = 1;
    }
    dirty_ = 0;
    const int r = ::recvmmsg(socket.fd(), headers_.data(), static_cast<unsigned>(headers_.size()),
                             MSG_DONTWAIT, nullptr);
    // After 5 datagrams the next call sets up only headers 0 to 4 again. When the call fails,
    // dirty_ stays 0 and the headers are used again as they are.
    if (r > 0) dirty_ = static_cast<std::size_t>(r);
    return r;
}

void UdpReceiveBatch::collect(std::size_t count) {
    count_ = count;
    for (std::size_t i = 0; i < count_; ++i) {
        const msghdr& h = headers_[i].msg_hdr;
        Datagram& d = datagrams_[i];
        // The view points into storage_, so the next receive may overwrite the bytes: use or copy
        // them before that.
        d.bytes = Bytes(storage_.data() + i * slotSize_,
                        std::min<std::size_t>(headers_[i].msg_len, slotSize_));
        d.truncated = (h.msg_flags & MSG_TRUNC) != 0;
        d.sourceAddressNet = sources_[i].sin_addr.s_addr;
        d.sourcePort = portFromNet(sources_[i].sin_port);
    }
}

ReceiveStatus UdpReceiveBatch::receiveNow(UdpSocket& socket) {
    // Cleared first, so that after a failure size() is 0 and not the count of the call before.
    count_ = 0;
    error_ = 0;
    if (!socket.isOpen()) {
        error_ = EBADF;
        return ReceiveStatus::WaitFailed;
    }
    const int r = takeWaiting(socket);
    if (r < 0) {
        // An interrupted call counts as an empty one here, whereas receive() goes back to waiting
        // on the same errors.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return ReceiveStatus::Received;
        error_ = errno;
        return ReceiveStatus::ReceiveFailed;
    }
    collect(static_cast<std::size_t>(r));
    return ReceiveStatus::Received;
}

ReceiveStatus UdpReceiveBatch::receive(UdpSocket& socket, Event& interrupt) {
    count_ = 0;
    error_ = 0;
    // poll() ignores negative descriptors, so without this check a closed socket would leave the
    // call waiting for the interrupt alone.
    if (!socket.isOpen()) {
        error_ = EBADF;
        return ReceiveStatus::WaitFailed;
    }
    for (;;) {
        pollfd fds[2] = {{socket.fd(), POLLIN, 0}, {interrupt.pollFd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            return ReceiveStatus::WaitFailed;
        }
        // A stop request wins over a waiting datagram.
        if ((fds[1].revents & POLLIN) && interrupt.tryWait()) return ReceiveStatus::Interrupted;
        if (fds[0].revents & POLLNVAL) {
            error_ = EBADF;
            return ReceiveStatus::WaitFailed;
        }
        // POLLERR counts as ready: the receive call fetches the pending error and clears it.
        // Waiting again instead would make poll() return at once, over and over.
        if (!(fds[0].revents & (POLLIN | POLLERR))) continue;

        const int r = takeWaiting(socket);
        if (r < 0) {
            // Nothing there after all (another reader took it): wait again.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            error_ = errno;
            return ReceiveStatus::ReceiveFailed;
        }
        collect(static_cast<std::size_t>(r));
        return ReceiveStatus::Received;
    }
}

}  // namespace brisel
