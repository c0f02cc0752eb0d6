// Where the device protocol hands its datagrams: the program's dialog socket in the programs, a
// recording fake in tests. Fire-and-forget: the result of a send is never looked at.
#pragma once

#include <cstdint>

#include "common/bytes.h"

namespace brisel {

struct DatagramSender {
    virtual ~DatagramSender() = default;
    // Sends one UDP datagram to addressNet (network byte order), port (host order). Called from
    // the dialog's thread and the link engine's threads alike, so implementations must allow
    // concurrent calls (a plain sendto on one socket does).
    virtual void sendTo(std::uint32_t addressNet, std::uint16_t port, Bytes datagram) = 0;
};

}  // namespace brisel
