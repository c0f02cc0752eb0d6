// The route record CRouteInfo (108 bytes): one set of channels sent from a device at the
// transmitting site to a device at the receiving site. It follows the PeerInfo at offset 120 of
// every 228-byte route packet ('q', 'r', 's', 't', 'u', 'v'); the server keeps one per relay slot.
//
// Wire encoding as in PeerInfo: addresses in network byte order, every other number
// little-endian. The transmitting half (txAddress..txDevice, bytes 4..23) and the receiving half
// (rxAddress..rxDevice, bytes 24..43) have the same layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/wire/bytes.h"
#include "common/wire/clock_mode.h"
#include "common/wire/peer_info.h"

namespace brisel {

inline constexpr std::size_t kRouteInfoSize = 108;

// Values of CRouteInfo::role: who the addressee of the packet is.
inline constexpr std::uint16_t kRouteRoleReceiver = 0;      // the receiving site
inline constexpr std::uint16_t kRouteRoleTransmitter = 1;   // the transmitting site
inline constexpr std::uint16_t kRouteRoleRelayRequest = 2;  // the server, asked for a relay

struct CRouteInfo {
    std::uint16_t role = kRouteRoleReceiver;
    std::uint16_t clockWord = 0;

    // Transmitting half.
    std::uint32_t txAddress = 0;  // network order; peerAddress, or publicAddress in a relay request
    std::uint16_t txPort = 0;     // peerPort or publicPort; in a 'v' answer the relay port
    std::uint8_t txSlot = 0;      // stream slot of the transmitting device; clients send 0
    std::uint8_t txChannelCount = 0;  // valid entries in txChannels (1..8; not checked here)
    ChannelList txChannels{};
    std::uint32_t txDevice = 0;  // network order; deviceAddress of the transmitting site

    // Receiving half.
    std::uint32_t rxAddress = 0;      // network order; peerAddress or publicAddress
    std::uint16_t rxPort = 0;         // peerPort or publicPort; in a 'u' answer the relay port
    std::uint8_t rxSlot = 0;          // stream slot of the receiving device; clients send 0
    std::uint8_t rxChannelCount = 0;  // valid entries in rxChannels (1..8; not checked here)
    ChannelList rxChannels{};
    std::uint32_t rxDevice = 0;  // network order; deviceAddress of the receiving site

    SiteName txName;  // the transmitting site
    SiteName rxName;  // the receiving site

    ClockMode clockMode() const { return static_cast<ClockMode>(clockModeIndex(clockWord)); }
    void setClockMode(ClockMode mode) { clockWord = clockWordFor(mode); }

    friend bool operator==(const CRouteInfo&, const CRouteInfo&) = default;
};

// Writes the 108 bytes of the record at at[0..107]. Throws std::length_error if at is shorter.
void encode(const CRouteInfo& route, MutableBytes at);

// Reads a record from bytes[0..107]; nullopt if fewer than 108 bytes are given. Never reads past
// bytes[107]. Both names are read as at most 31 characters. Counts and channel numbers are
// returned as received: a receiver that indexes with them checks them first.
std::optional<CRouteInfo> decodeRouteInfo(Bytes bytes);

}  // namespace brisel
