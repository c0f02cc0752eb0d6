// Where the device protocol hands its datagrams: the program's dialog socket in the programs, a
// recording fake in tests. Fire-and-forget: the result of a send is never looked at.
#pragma once

#include <cstdint>
#include <span>

#include "common/wire/bytes.h"

namespace brisel {

// One UDP destination, address in network order and port in host order.
struct UdpEndpoint {
    std::uint32_t addressNet = 0;
    std::uint16_t port = 0;
    friend bool operator==(const UdpEndpoint&, const UdpEndpoint&) = default;
};

struct DatagramSender {
    virtual ~DatagramSender() = default;
    // Sends one UDP datagram to addressNet (network byte order), port (host order). Called from
    // the dialog's thread and the link engine's threads alike, so implementations must allow
    // concurrent calls (a plain sendto on one socket does).
    virtual void sendTo(std::uint32_t addressNet, std::uint16_t port, Bytes datagram) = 0;
    // Sends the same datagram to every destination, in order, one datagram each. A socket may
    // hand the kernel many at once; the default sends them one by one.
    virtual void sendToEach(std::span<const UdpEndpoint> destinations, Bytes datagram) {
        for (const UdpEndpoint& to : destinations) sendTo(to.addressNet, to.port, datagram);
    }
};

}  // namespace brisel
