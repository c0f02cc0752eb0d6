// The site record PeerInfo (116 bytes) and the 32-byte site name field it is keyed by.
//
// A PeerInfo describes one site: one client program and its chosen local device. It follows the
// 4-byte header at offset 4 of every rendezvous packet. On the wire IPv4 addresses are in
// network byte order and every other number is little-endian; reserved bytes are sent as zero
// and ignored on receipt. Host values here: addresses are uint32_t in network byte order (as
// sockaddr_in::sin_addr.s_addr), ports and counts in host order.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/wire/bytes.h"

namespace brisel {

// A site name as it sits in its 32-byte field: at most 31 significant bytes, a NUL terminator,
// and zeros up to the end of the field. The bytes after the terminator are always zero here,
// so comparing two fields byte for byte (unsigned) orders them exactly as strcmp orders the
// names: case-sensitive, "ab" < "abc" < "abd".
class SiteName {
public:
    static constexpr std::size_t kFieldSize = 32;
    static constexpr std::size_t kMaxLength = 31;

    constexpr SiteName() = default;
    // Same as assign(text).
    explicit SiteName(std::string_view text) { assign(text); }

    // Keeps text up to its first NUL, cut to 31 bytes, and zero-fills the rest of the field.
    void assign(std::string_view text);

    // The significant bytes (no terminator), at most 31 of them.
    std::string_view view() const;
    std::string str() const { return std::string(view()); }
    std::size_t size() const { return view().size(); }
    bool empty() const { return field_[0] == 0; }
    const std::array<std::uint8_t, kFieldSize>& field() const { return field_; }

    // Writes the 32-byte field at out[0..31]. Throws std::length_error if out is shorter.
    void encode(MutableBytes out) const;

    // Reads a received 32-byte field from field[0..31]: the name ends at the first NUL and
    // never takes in byte 31 (a receiver reads at most 31 characters, whatever byte 31 holds).
    // Bytes after the terminator are not kept. nullopt if fewer than 32 bytes are given.
    static std::optional<SiteName> decode(Bytes field);

    friend bool operator==(const SiteName&, const SiteName&) = default;
    friend std::strong_ordering operator<=>(const SiteName&, const SiteName&) = default;
    // Compares with text taken as a site name (cut at NUL and to 31 bytes).
    friend bool operator==(const SiteName& a, std::string_view b) { return a == SiteName(b); }

private:
    std::array<std::uint8_t, kFieldSize> field_{};
};

std::ostream& operator<<(std::ostream& os, const SiteName& name);

inline constexpr std::size_t kPeerInfoSize = 116;

// Byte positions of the fields inside the 116-byte record (reserved: 54..55, 62..63). In a
// packet the record starts at offset 4: inPacket() of common/wire/packet.h.
namespace peer_info_offset {
inline constexpr std::size_t kName = 0;
inline constexpr std::size_t kTxChannelCount = 32;
inline constexpr std::size_t kRxChannelCount = 34;
inline constexpr std::size_t kGatewayTag = 36;
inline constexpr std::size_t kDeviceAddress = 40;
inline constexpr std::size_t kEnginePort = 44;
inline constexpr std::size_t kFeatures = 46;
inline constexpr std::size_t kPublicAddress = 48;
inline constexpr std::size_t kPublicPort = 52;
inline constexpr std::size_t kPeerAddress = 56;
inline constexpr std::size_t kPeerPort = 60;
inline constexpr std::size_t kLastSeen = 64;
inline constexpr std::size_t kRouteRxChannels = 68;
inline constexpr std::size_t kRouteTxChannels = 76;
inline constexpr std::size_t kRouteTxName = 84;
}  // namespace peer_info_offset

// The gateway tag: bytes 2..5 of the MAC address of a site's default gateway, in MAC order as
// they sit on the wire. Two sites with equal tags are taken to be on the same LAN.
using GatewayTag = std::array<std::uint8_t, 4>;
GatewayTag gatewayTagOf(std::span<const std::uint8_t, 6> gatewayMac);

// A route's channel list: channel numbers, 1-based, unused entries 0.
using ChannelList = std::array<std::uint8_t, 8>;

// A bit of the feature word that the server reads (the search's bits are the client's:
// client/link_search.h). The site takes the server's stop 's' again: it applies a repeated stop
// (byte 3 = kRepeatedStop) only while it still receives a relayed route, so the server may send
// its stop to such a site more than once, and does, in case the first one is lost.
inline constexpr std::uint16_t kFeatureRepeatedStops = 0x0008;

struct PeerInfo {
    // Site name = name of the site's chosen local device, cut to 31 characters. The key of
    // every lookup of sites.
    SiteName name;
    std::uint16_t txChannelCount = 0;  // transmit channels of the device (a byte value)
    std::uint16_t rxChannelCount = 0;  // receive channels of the device (a byte value)
    GatewayTag gatewayTag{};
    std::uint32_t deviceAddress = 0;  // network order; the device on the site's LAN
    std::uint16_t enginePort = 0;     // the site's engine port
    // What this site's client can do beyond the base protocol (client/link_search.h), bytes
    // 46..47. A client that knows no such thing sends zero there and ignores it on receipt, so
    // a record with zero here behaves exactly as one from such a client.
    std::uint16_t features = 0;  // kFeature* bits
    std::uint32_t publicAddress = 0;  // network order; source address of the login (server)
    std::uint16_t publicPort = 0;     // source port of the login or latest keep-alive (server)
    std::uint32_t peerAddress = 0;    // network order; where a peer last heard this site, 0 = no
                                      // direct link
    std::uint16_t peerPort = 0;       // port from which a peer last heard this site
    std::uint32_t lastSeen = 0;       // the server's millisecond tick at login or keep-alive
    // Client side only: the route that ends at this site.
    ChannelList routeRxChannels{};  // receive channels of that route
    ChannelList routeTxChannels{};  // transmit channels that feed them
    SiteName routeTxName;           // site that transmits on it; empty = no route

    friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

// Writes the 116 bytes of the record at at[0..115] (features at 46..47), reserved bytes zero. Throws
// std::length_error if at is shorter than 116 bytes.
void encode(const PeerInfo& record, MutableBytes at);

// Reads a record from bytes[0..115]; nullopt if fewer than 116 bytes are given. Never reads
// past bytes[115]. Both names are read as at most 31 characters (byte 31 of each name field
// counts as NUL); reserved bytes are ignored.
std::optional<PeerInfo> decodePeerInfo(Bytes bytes);

}  // namespace brisel
