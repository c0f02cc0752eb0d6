// Blocking IPv4 UDP sockets. Addresses are uint32_t in network byte order (as in
// sockaddr_in); ports are host order everywhere in this interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/wire/bytes.h"
#include "common/platform/event.h"

namespace brisel {

// The outcome of a socket call: 0 or the errno value of the failure.
struct SocketStatus {
    int error = 0;
    bool ok() const { return error == 0; }
    explicit operator bool() const { return ok(); }
};

enum class ReceiveStatus {
    Received,       // a datagram was taken (byteCount may be 0; see truncated)
    TimedOut,       // the time-out passed without a datagram
    Interrupted,    // the interrupting event was signalled; nothing was taken
    WaitFailed,     // waiting for the socket failed (error); nothing was taken
    ReceiveFailed,  // the socket reported an error instead of a datagram (error)
};

struct ReceiveResult {
    ReceiveStatus status = ReceiveStatus::ReceiveFailed;
    std::size_t byteCount = 0;           // bytes stored in the buffer
    bool truncated = false;              // the datagram was longer than the buffer
    std::uint32_t sourceAddressNet = 0;  // network byte order
    std::uint16_t sourcePort = 0;        // host byte order
    int error = 0;                       // errno for WaitFailed and ReceiveFailed
    bool received() const { return status == ReceiveStatus::Received; }
};

// Explicit port conversions for the places that keep a port in network order.
std::uint16_t portToNet(std::uint16_t portHost);
std::uint16_t portFromNet(std::uint16_t portNet);

// One IPv4 datagram socket (blocking), closed by the destructor. Movable, not copyable.
// A socket is used by one thread at a time, except that sendTo() may be called from several.
class UdpSocket {
public:
    UdpSocket() noexcept = default;
    ~UdpSocket();
    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Creates the socket (closing any socket held before).
    SocketStatus open();
    bool isOpen() const { return fd_ >= 0; }
    void close();
    int fd() const { return fd_; }

    // Binds to addressNet:port (0 and 0 for any address, any port). With reuseAddress,
    // SO_REUSEADDR is set first, so that several sockets may bind the same port.
    SocketStatus bind(std::uint32_t addressNet, std::uint16_t port, bool reuseAddress = false);

    // Sends one datagram. Callers may ignore the result: sends are fire-and-forget.
    SocketStatus sendTo(std::uint32_t addressNet, std::uint16_t port, Bytes bytes);

    // Receives one datagram into `buffer`, with its source address and port.
    // Without a time-out the call blocks until a datagram arrives (or `interrupt` is signalled,
    // when given: then nothing is taken from the socket and the result is Interrupted; the
    // signal of an auto-reset event is taken). The time-out is real time.
    ReceiveResult receiveFrom(MutableBytes buffer);
    ReceiveResult receiveFrom(MutableBytes buffer, Event& interrupt);
    ReceiveResult receiveFrom(MutableBytes buffer, std::chrono::milliseconds timeout);
    ReceiveResult receiveFrom(MutableBytes buffer, Event& interrupt,
                              std::chrono::milliseconds timeout);

    // Multicast membership of `groupNet` on the interface with the local address interfaceNet
    // (0: the kernel picks one).
    SocketStatus joinGroup(std::uint32_t groupNet, std::uint32_t interfaceNet);
    SocketStatus leaveGroup(std::uint32_t groupNet, std::uint32_t interfaceNet);
    SocketStatus setMulticastTtl(int ttl);
    // The interface (by its local address) that multicast datagrams are sent from.
    SocketStatus setMulticastInterface(std::uint32_t interfaceNet);
    // Whether this host's own multicast datagrams are looped back to its listeners (default on).
    SocketStatus setMulticastLoop(bool enabled);
    // Linux: with false, the socket receives only the groups it joined itself, on the
    // interfaces it joined them on (default true: any group joined by any socket).
    SocketStatus setMulticastAll(bool enabled);
    SocketStatus setBroadcast(bool enabled);

    // The bound local port (host order) and address (network order); 0 when not bound.
    std::uint16_t localPort() const;
    std::uint32_t localAddressNet() const;

private:
    ReceiveResult receive(MutableBytes buffer, Event* interrupt,
                          std::optional<std::chrono::milliseconds> timeout);
    ReceiveResult takeDatagram(MutableBytes buffer);
    SocketStatus setIntOption(int level, int name, int value);

    int fd_ = -1;
};

}  // namespace brisel
