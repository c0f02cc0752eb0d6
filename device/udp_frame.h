// Ethernet II frames carrying IPv4 UDP datagrams, as the device reads and writes them on its
// network port: parsing with the checks a receiving host makes, building, and filling the
// IPv4 header and UDP checksums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/wire/bytes.h"
#include "common/wire/ipv4_udp_header.h"
#include "device/mac_address.h"

namespace brisel {

// The header sizes, kEtherTypeIpv4 and kIpProtocolUdp: common/wire/ipv4_udp_header.h.
inline constexpr std::size_t kUdpFrameHeaderSize = kIpv4UdpHeaderSize;  // 42
inline constexpr std::size_t kMinimumEthernetFrame = 60;                // without the FCS
inline constexpr std::uint16_t kEtherTypeArp = 0x0806;

// One received UDP datagram. `payload` points into the frame it was parsed from.
struct UdpFrameView {
    MacAddress destinationMac{};
    MacAddress sourceMac{};
    std::uint32_t sourceAddress = 0;       // network order
    std::uint32_t destinationAddress = 0;  // network order
    std::uint16_t sourcePort = 0;          // host order
    std::uint16_t destinationPort = 0;     // host order
    std::uint8_t ttl = 0;
    std::size_t ipHeaderSize = 0;  // 20 plus options
    Bytes payload;
};

// Parses an Ethernet II frame with an unfragmented IPv4 UDP datagram. Checks the EtherType,
// version, header length, that the IPv4 total length and the UDP length fit the frame (extra
// bytes after the datagram, such as Ethernet padding, are ignored) and the IPv4 header
// checksum. The UDP checksum is never checked: a Linux sender on the same host may hand the
// frame over before it is filled in (checksum offload).
std::optional<UdpFrameView> parseUdpFrame(Bytes frame);

// One piece of a fragmented IPv4 datagram (more-fragments flag set or a fragment offset) in
// an Ethernet II frame, with the same header checks as parseUdpFrame. `data` points into the
// frame: the piece of the datagram this fragment carries (the UDP header and the start of the
// payload when `offset` is 0).
struct Ipv4FragmentView {
    MacAddress destinationMac{};
    std::uint32_t sourceAddress = 0;       // network order
    std::uint32_t destinationAddress = 0;  // network order
    std::uint8_t protocol = 0;
    std::uint16_t identification = 0;
    std::size_t offset = 0;  // in bytes
    bool moreFragments = false;
    std::size_t ipHeaderSize = 0;
    std::size_t totalLength = 0;  // of this fragment's IPv4 packet
    Bytes data;
};

// Parses a frame holding an IPv4 fragment; nullopt for anything else (a whole datagram too).
std::optional<Ipv4FragmentView> parseIpv4Fragment(Bytes frame);

// The Internet checksum `checksum` of a block, after the 16-bit words `before` in it became
// `after` (equal, even sizes), without summing the block again (RFC 1624, eqn. 3). A UDP
// checksum of 0 ("none") stays 0, and a result of 0 is given as FFFF.
std::uint16_t adjustUdpChecksum(std::uint16_t checksum, Bytes before, Bytes after);

// What a new frame is built from.
struct UdpFrameHeader {
    MacAddress destinationMac{};
    MacAddress sourceMac{};
    std::uint32_t sourceAddress = 0;       // network order
    std::uint32_t destinationAddress = 0;  // network order
    std::uint16_t sourcePort = 0;          // host order
    std::uint16_t destinationPort = 0;     // host order
    std::uint8_t ttl = 64;
    std::uint8_t typeOfService = 0;
    std::uint16_t identification = 0;
    bool dontFragment = true;
};

// Builds a complete frame with both checksums filled in, padded to the Ethernet minimum.
std::vector<std::uint8_t> buildUdpFrame(const UdpFrameHeader& header, Bytes payload);

// Computes and stores the IPv4 header checksum of the IPv4 header that starts at offset 14.
// Returns false (and changes nothing) when the frame is not IPv4 or too short for the header
// length it states.
bool fillIpv4HeaderChecksum(MutableBytes frame);

// Computes and stores the UDP checksum (pseudo-header included; 0 is sent as FFFF). Returns
// false (and changes nothing) when the frame is not IPv4/UDP or its lengths do not fit.
bool fillUdpChecksum(MutableBytes frame);

// Pads a frame with zero bytes to the Ethernet minimum of 60 bytes.
void padToMinimum(std::vector<std::uint8_t>& frame);

}  // namespace brisel
