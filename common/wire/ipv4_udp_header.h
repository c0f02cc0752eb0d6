// The Ethernet II, IPv4 and UDP header of one datagram (42 bytes, no IPv4 options), as the
// raw frame, the transmit descriptor's header template and the emulated device's own frames
// carry it:
//
//   0  destination MAC              20  flags and fragment offset (BE16)
//   6  source MAC                   22  time to live, protocol 0x11 (UDP)
//  12  EtherType 08 00              24  header checksum (BE16)
//  14  0x45, type of service        26  source IPv4, 30 destination IPv4
//  16  total length 28 + L (BE16)   34  UDP source port, 36 destination port (BE16)
//  18  identification (BE16)        38  UDP length 8 + L (BE16), 40 UDP checksum (BE16)
//
// for a UDP payload of L bytes. The writers differ only in the values of the fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/wire/bytes.h"
#include "common/wire/mac_address.h"

namespace brisel {

inline constexpr std::size_t kEthernetHeaderSize = 14;
inline constexpr std::size_t kIpv4HeaderSize = 20;  // without options
inline constexpr std::size_t kUdpHeaderSize = 8;
inline constexpr std::size_t kIpv4UdpHeaderSize =
    kEthernetHeaderSize + kIpv4HeaderSize + kUdpHeaderSize;  // 42
inline constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
inline constexpr std::uint8_t kIpProtocolUdp = 17;
inline constexpr std::uint16_t kDontFragment = 0x4000;  // the flags and fragment offset field

struct Ipv4UdpHeader {
    MacAddress destinationMac{};
    MacAddress sourceMac{};
    std::uint8_t typeOfService = 0;
    std::uint16_t identification = 0;
    std::uint16_t flagsAndOffset = 0;
    std::uint8_t ttl = 64;
    // The header checksum field as written; nullopt: the Internet checksum of the 20-byte
    // header, computed with the field zero.
    std::optional<std::uint16_t> headerChecksum;
    std::uint32_t sourceAddressNet = 0;  // network order
    std::uint32_t destinationAddressNet = 0;
    std::uint16_t sourcePort = 0;  // host order
    std::uint16_t destinationPort = 0;
    std::uint16_t udpChecksum = 0;  // the UDP checksum field as written
    std::size_t payloadSize = 0;    // L: gives both lengths
};

// Writes the 42 header bytes at out[0..41]; the payload that follows is the caller's. Throws
// std::length_error if out is shorter.
void writeIpv4UdpHeader(const Ipv4UdpHeader& header, MutableBytes out);

}  // namespace brisel
