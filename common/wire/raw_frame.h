// The raw frame: what the client writes to the raw transmit register 0x0EFF of its current
// device so that the device puts one Ethernet/IPv4/UDP datagram on the network as if it had
// sent it itself. For a payload of L bytes the block is L + 44 bytes:
//
//   0  frame length L + 42 (BE16)           26 header checksum field: fixed 7A D3
//   2  destination MAC (the gateway)        28 source IPv4 (the device)
//   8  source MAC (the device)              32 destination IPv4
//  14  EtherType 08 00                      36 UDP source port (engine port, BE16)
//  16  45 00, total length L + 28 (BE16)    38 UDP destination port (BE16)
//  20  identification 6C F6, 00 00          40 UDP length L + 8 (BE16)
//  24  TTL 0x80, protocol 0x11              42 UDP checksum field: fixed 22 33
//                                           44 payload
//
// The two checksum fields carry fixed bytes, not computed checksums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/wire/bytes.h"
#include "common/wire/datagram_sender.h"
#include "common/wire/ipv4_udp_header.h"
#include "common/wire/mac_address.h"

namespace brisel {

constexpr std::uint16_t kRawTransmitRegister = 0x0EFF;
constexpr std::size_t kRawFrameBuffer = 576;
constexpr std::size_t kRawFrameOverhead = 44;  // length prefix + Ethernet + IPv4 + UDP headers
constexpr std::size_t kMaxRawPayload = kRawFrameBuffer - kRawFrameOverhead;  // 532
constexpr std::size_t kEthernetHeader = kEthernetHeaderSize;
constexpr std::size_t kIpv4Header = kIpv4HeaderSize;
constexpr std::size_t kUdpHeader = kUdpHeaderSize;

static_assert(kRawFrameOverhead == 2 + kEthernetHeader + kIpv4Header + kUdpHeader);
static_assert(kMaxRawPayload == 532);

struct RawFrameParams {
    MacAddress gatewayMac{};             // destination MAC; zero when the gateway's ARP failed
    MacAddress deviceMac{};              // source MAC: the current device's
    std::uint32_t deviceAddressNet = 0;  // source IPv4, network order
    std::uint32_t destinationAddressNet = 0;
    std::uint16_t enginePort = 0;       // UDP source port, host order
    std::uint16_t destinationPort = 0;  // host order
};

// Builds the raw frame for payload into out and returns its length, payload.size() + 44.
// Returns 0 and builds nothing when the payload is above kMaxRawPayload (532) bytes.
std::size_t buildRawFrame(const RawFrameParams& params, Bytes payload,
                          std::span<std::uint8_t, kRawFrameBuffer> out);

// Builds the raw frame and writes it to register 0x0EFF of the device at
// params.deviceAddressNet. Returns false, sending nothing, when the payload is too long.
bool WriteRawFrame(DatagramSender& sender, const RawFrameParams& params, Bytes payload);

// Device side -------------------------------------------------------------------------------

// A raw frame as the device reads it from a block written to 0x0EFF.
struct RawFrameView {
    Bytes ethernetFrame;  // bytes 2 .. 2 + frame length of the block
    MacAddress destinationMac{};
    MacAddress sourceMac{};
    std::uint16_t etherType = 0;

    // Set when the frame carries an IPv4 UDP datagram whose lengths are consistent (version
    // 4, header length >= 20, protocol 17, total length and UDP length within the frame);
    // the fields below are valid only then.
    bool isIpv4Udp = false;
    std::uint32_t sourceAddressNet = 0;
    std::uint32_t destinationAddressNet = 0;
    std::uint16_t sourcePort = 0;       // host order
    std::uint16_t destinationPort = 0;  // host order
    Bytes udpPayload;                   // UDP length - 8 bytes
};

// nullopt when the block is shorter than its 2-byte length prefix plus the frame length it
// announces, or the frame is shorter than an Ethernet header. A block may carry one byte more
// than the frame (the register write's pad byte). Never reads past the block.
std::optional<RawFrameView> parseRawFrame(Bytes block);

}  // namespace brisel
