// Batched UDP for busy sockets: one payload to many destinations with sendmmsg, and every
// waiting datagram taken with one recvmmsg. The datagrams on the wire, and their order, are
// the same as with one sendTo / receiveFrom per datagram; only the number of system calls falls.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/wire/bytes.h"
#include "common/wire/datagram_sender.h"
#include "common/platform/event.h"
#include "common/platform/udp_socket.h"

namespace brisel {

// Sends `payload` to every destination, in order, as one datagram each, in batches of up to
// 64 per system call. A destination the kernel refuses is skipped and the rest still go out
// (sends are fire-and-forget, as with sendTo). Returns how many datagrams the kernel took.
std::size_t sendToEach(UdpSocket& socket, std::span<const UdpEndpoint> destinations, Bytes payload);

// Datagrams to different destinations gathered and sent with one sendmmsg: queue() copies
// each into a slot of its own, flush() sends every queued one in the order queued. A payload
// longer than a slot first sends what is queued and then goes out alone, so the order of all
// datagrams sent through one batch stays the order of the calls. A queued datagram the kernel
// refuses is skipped, as a failed sendTo is. The owner flushes before anything else sends from
// the same socket (and before it waits), so the order on the socket stays the order of the calls.
class UdpSendBatch {
public:
    UdpSendBatch(std::size_t capacity, std::size_t slotSize);
    UdpSendBatch(const UdpSendBatch&) = delete;
    UdpSendBatch& operator=(const UdpSendBatch&) = delete;

    // Queues one datagram; sends the batch first when it is full. Returns how many datagrams
    // the kernel took meanwhile (0 when it only queued).
    std::size_t queue(UdpSocket& socket, std::uint32_t addressNet, std::uint16_t port, Bytes payload);
    // Sends every queued datagram; returns how many the kernel took.
    std::size_t flush(UdpSocket& socket);
    std::size_t queued() const { return count_; }

private:
    std::size_t slotSize_;
    std::vector<std::uint8_t> storage_;
    std::vector<mmsghdr> headers_;
    std::vector<iovec> vectors_;
    std::vector<sockaddr_in> destinations_;
    std::size_t count_ = 0;
};

// Asks for a receive buffer of `bytes` (SO_RCVBUF; the kernel caps it at net.core.rmem_max
// and doubles it for its bookkeeping). A larger buffer lets a burst wait while the receiving
// thread is busy instead of being dropped.
SocketStatus setReceiveBufferSize(UdpSocket& socket, int bytes);

// SO_REUSEPORT, before bind(): several sockets of this user may then bind the same address and
// port, and the kernel hands each arriving datagram to one of them, chosen by a hash of its
// source and destination (every datagram of one source address and port reaches the same
// socket while the group stays the same). A datagram sent from any of them leaves from the
// shared port.
SocketStatus setReusePort(UdpSocket& socket);

// Up to `capacity` datagrams of at most `slotSize` bytes each, received with one call.
class UdpReceiveBatch {
public:
    struct Datagram {
        Bytes bytes;                         // what fitted into the slot
        bool truncated = false;              // the datagram was longer than the slot
        std::uint32_t sourceAddressNet = 0;  // network order
        std::uint16_t sourcePort = 0;        // host order
    };

    UdpReceiveBatch(std::size_t capacity, std::size_t slotSize);
    UdpReceiveBatch(const UdpReceiveBatch&) = delete;
    UdpReceiveBatch& operator=(const UdpReceiveBatch&) = delete;

    // Blocks until the socket has a datagram or `interrupt` is signalled, then takes every
    // datagram waiting, up to the capacity, in arrival order. As UdpSocket::receiveFrom: a
    // signalled interrupt wins over waiting datagrams and takes nothing (Interrupted); a socket
    // error gives ReceiveFailed with the errno (the datagrams taken before it are kept, and the
    // error comes with the next call); a closed socket gives WaitFailed.
    ReceiveStatus receive(UdpSocket& socket, Event& interrupt);
    // As receive(), but without waiting and without looking at an interrupt: Received with
    // size() 0 when no datagram waits. A caller that found datagrams a moment ago tries this
    // first and saves the wait's system call while the socket has a backlog.
    ReceiveStatus receiveNow(UdpSocket& socket);

    std::size_t size() const { return count_; }
    const Datagram& operator[](std::size_t i) const { return datagrams_[i]; }
    // The errno of the last ReceiveFailed or WaitFailed.
    int error() const { return error_; }

private:
    // One recvmmsg without waiting into the slots: the count, or -1 with errno.
    int takeWaiting(UdpSocket& socket);
    // Fills the datagrams from the first `count` headers.
    void collect(std::size_t count);

    std::size_t slotSize_;
    std::vector<std::uint8_t> storage_;
    std::vector<mmsghdr> headers_;
    // The headers the last recvmmsg wrote into (the others are still as set up).
    std::size_t dirty_ = 0;
    std::vector<iovec> vectors_;
    std::vector<sockaddr_in> sources_;
    std::vector<Datagram> datagrams_;
    std::size_t count_ = 0;
    int error_ = 0;
};

}  // namespace brisel
