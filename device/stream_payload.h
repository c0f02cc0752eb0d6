// The payload of the stream packets that the emulated device sends and plays. The header
// template of a transmit descriptor ends with the UDP header; what follows is the device's own:
//
//   payload (144 * c + 12 bytes)
//     0..5    bytes 58..63 of the transmit descriptor (00, c, 01 00, 00 00)
//     6..9    packet sequence number of the sending slot, big-endian, +1 per packet
//     10      the sending slot, 0..31
//     11      zero
//     12..    c channel blocks of 144 bytes, in the order of the descriptor's channel list
//
//   channel block (144 bytes): a test pattern that names where the audio was captured
//     0..3    "brch"
//     4..7    origin device IPv4 address (network order)
//     8       origin channel, 1..64
//     9       length n of the origin device's name, 0..48
//     10..13  origin sequence number, big-endian: the packet sequence number with which the
//             origin device first sent this block
//     14..61  origin device name, n bytes, zero padded
//     62..63  zero
//     64..143 40 samples, big-endian 16-bit, a function of origin channel, sequence and index
//
// A relaying device copies a block it plays unchanged into the packets it sends, so a block
// keeps naming the device and channel where it was first sent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/wire/bytes.h"

namespace brisel {

inline constexpr std::size_t kChannelBlockSize = 144;
inline constexpr std::size_t kStreamPayloadHeaderSize = 12;
inline constexpr std::size_t kMaxOriginNameLength = 48;

using ChannelBlock = std::array<std::uint8_t, kChannelBlockSize>;

// What a channel block says about itself.
struct BlockOrigin {
    std::uint32_t address = 0;  // network order
    std::string name;
    std::uint8_t channel = 0;
    std::uint32_t sequence = 0;
    bool samplesIntact = false;  // the samples are the ones the pattern prescribes
};

// The test pattern block of `originChannel` of the device at `originAddress` named
// `originName` (cut to 48 bytes), for `sequence`.
ChannelBlock buildPatternBlock(std::uint32_t originAddress, std::string_view originName,
                               std::uint8_t originChannel, std::uint32_t sequence);

// Reads a block; nullopt when it does not carry the test pattern's tag.
std::optional<BlockOrigin> readPatternBlock(const ChannelBlock& block);

// Assembles a stream payload from the descriptor's bytes 58..63 and the channel blocks.
std::vector<std::uint8_t> buildStreamPayload(std::span<const std::uint8_t, 6> descriptorTail,
                                             std::uint32_t packetSequence, std::uint8_t slot,
                                             std::span<const ChannelBlock> blocks);

// The number of whole channel blocks in a received stream payload (0 when it is shorter than
// the 12-byte head), and block k of it.
std::size_t streamBlockCount(Bytes payload);
ChannelBlock streamBlock(Bytes payload, std::size_t k);
std::uint32_t streamPacketSequence(Bytes payload);

}  // namespace brisel
