// An AF_PACKET socket on one network interface: whole Ethernet frames in and out. The socket
// puts the interface in promiscuous mode (for as long as it is open), so the device receives
// frames for its own MAC even when that differs from the interface's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/wire/bytes.h"
#include "device/mac_address.h"

namespace brisel {

class PacketSocket {
public:
    // Opens the socket on `interfaceName` (non-blocking). On failure `error()` says why and
    // fd() is -1.
    explicit PacketSocket(const std::string& interfaceName);
    ~PacketSocket();
    PacketSocket(const PacketSocket&) = delete;
    PacketSocket& operator=(const PacketSocket&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }
    int fd() const { return fd_; }
    const MacAddress& interfaceMac() const { return interfaceMac_; }

    struct Received {
        std::size_t size = 0;           // bytes of the frame in the buffer
        bool checksumNotReady = false;  // the sender left the L4 checksum to offload
    };

    // One frame that arrived on the interface (frames this host sent are skipped); nullopt
    // when none is waiting. Frames longer than the buffer are cut (size says how much is
    // there).
    std::optional<Received> receive(MutableBytes buffer);

    // Puts one frame on the wire; false when the kernel refused it (the frame is dropped).
    bool send(Bytes frame);

private:
    int fd_ = -1;
    int ifindex_ = 0;
    MacAddress interfaceMac_{};
    std::string error_;
};

}  // namespace brisel
