// Stream descriptors: the three records per stream slot (0..31) that make a device send a set
// of its channels as UDP stream packets, or receive and play one.
//
//   transmit descriptor (64 bytes) at register 0x0400 + 32 s
//   receive descriptor  (24 bytes) at register 0x0800 + 32 s
//   receive binding     (12 bytes) at register 0x0810 + 32 s
//
// Each record is written whole with one block write; a slot is released by writing the same
// number of zero bytes. The client writes slot 0 of its current device with its engine port
// and a computed IPv4 header checksum; the server writes the relay slot s of its relay device
// with the relay port 14367 + s and a header checksum of 00 00.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "common/wire/bytes.h"
#include "common/wire/clock_mode.h"
#include "common/wire/datagram_sender.h"
#include "common/wire/ipv4_udp_header.h"
#include "common/wire/mac_address.h"

namespace brisel {

constexpr std::size_t kStreamSlots = 32;
constexpr std::size_t kMaxStreamChannels = 8;
constexpr std::size_t kChannelCodeField = 8;
constexpr std::size_t kTransmitDescriptorSize = 64;
constexpr std::size_t kReceiveDescriptorSize = 24;
constexpr std::size_t kReceiveBindingSize = 12;
constexpr std::size_t kHeaderTemplateOffset = 16;  // in the transmit descriptor
constexpr std::size_t kHeaderTemplateSize = kIpv4UdpHeaderSize;  // Ethernet, IPv4, UDP
constexpr std::uint16_t kRelayPortBase = 14367;  // the server's relay port of slot 0

static_assert(kHeaderTemplateOffset + kHeaderTemplateSize + 6 == kTransmitDescriptorSize);

constexpr std::uint16_t transmitDescriptorRegister(std::size_t slot) {
    return static_cast<std::uint16_t>(0x0400 + 32 * slot);
}
constexpr std::uint16_t receiveDescriptorRegister(std::size_t slot) {
    return static_cast<std::uint16_t>(0x0800 + 32 * slot);
}
constexpr std::uint16_t receiveBindingRegister(std::size_t slot) {
    return static_cast<std::uint16_t>(0x0810 + 32 * slot);
}
// The server's relay port of slot s: its local port on the relay device and the source port
// of what the relay device sends for that slot.
constexpr std::uint16_t relayPort(std::size_t slot) {
    return static_cast<std::uint16_t>(kRelayPortBase + slot);
}

// The server clears the transmit descriptors of all 32 slots (registers 0x0400..0x07FF) with
// 16 block writes of 128 zero bytes to 0x0400 + 64 i, pacing them itself.
constexpr std::size_t kTransmitClearWrites = 16;
constexpr std::size_t kTransmitClearBytes = 128;
constexpr std::uint16_t transmitClearRegister(std::size_t i) {
    return static_cast<std::uint16_t>(0x0400 + 64 * i);
}
static_assert(kTransmitClearWrites * kTransmitClearBytes == kStreamSlots * kTransmitDescriptorSize);

// Stream packet sizes for c channels: 144 c + 12 bytes of UDP payload.
constexpr std::uint16_t streamIpv4TotalLength(std::size_t c) {
    return static_cast<std::uint16_t>(144 * c + 40);
}
constexpr std::uint16_t streamUdpLength(std::size_t c) {
    return static_cast<std::uint16_t>(144 * c + 20);
}

// Who writes a transmit descriptor: the client computes the IPv4 header checksum of the
// template, the server leaves it 00 00.
enum class DescriptorWriter { Client, Server };

// Channel numbers counted from 1, at most eight of them.
struct ChannelNumbers {
    std::array<std::uint8_t, kMaxStreamChannels> numbers{};
    std::size_t count = 0;

    std::span<const std::uint8_t> view() const { return {numbers.data(), count}; }
    friend bool operator==(const ChannelNumbers& a, const ChannelNumbers& b) {
        return a.count == b.count &&
               std::equal(a.numbers.begin(), a.numbers.begin() + a.count, b.numbers.begin());
    }
};

// Channel codes ------------------------------------------------------------------------------

// The code of channel n is 0xC0 | (n - 1), kept to 8 bits. Entry i of the list goes to byte
// i ^ 1 of the field (2nd, 1st, 4th, 3rd, ...); entries beyond the eighth add nothing and
// positions without an entry stay 0x00. Channel numbers are meant to be 1..64.
std::array<std::uint8_t, kChannelCodeField> packChannelCodes(
    std::span<const std::uint8_t> channels);

// Device side of the same: the channel numbers in list order, up to the first position that
// holds no channel code (a byte without its top two bits set). Reads at most 8 bytes; missing
// bytes count as empty positions.
ChannelNumbers unpackChannelCodes(Bytes codes);

// Writer side -------------------------------------------------------------------------------

struct TransmitDescriptorParams {
    MacAddress gatewayMac{};                  // destination MAC: the writing PC's gateway
    MacAddress deviceMac{};                   // source MAC: the sending device's
    std::uint32_t deviceAddressNet = 0;       // source IPv4: the sending device's
    std::uint32_t destinationAddressNet = 0;  // where the stream goes
    std::uint16_t sourcePort = 0;             // client: engine port; server: relayPort(slot)
    std::uint16_t destinationPort = 0;
};

struct ReceiveStreamParams {
    std::uint32_t deviceAddressNet = 0;  // the receiving device
    std::uint32_t sourceAddressNet = 0;  // the address the stream comes from
    std::uint16_t localPort = 0;         // client: engine port; server: relayPort(slot)
    std::uint16_t clockWord = 0;         // see clockWordFor
    std::uint8_t slot = 0;
};

// The record builders use c = the number of channels given, at most eight (further entries
// are ignored, so the count fields always agree with the code field).
std::array<std::uint8_t, kTransmitDescriptorSize> buildTransmitDescriptor(
    const TransmitDescriptorParams& params, std::span<const std::uint8_t> channels,
    DescriptorWriter writer);
std::array<std::uint8_t, kReceiveDescriptorSize> buildReceiveDescriptor(
    const ReceiveStreamParams& params, std::span<const std::uint8_t> channels);
std::array<std::uint8_t, kReceiveBindingSize> buildReceiveBinding(
    const ReceiveStreamParams& params, std::span<const std::uint8_t> channels);

// Writes the transmit descriptor of slot to register 0x0400 + 32 slot of
// params.deviceAddressNet. Sends nothing for a slot above 31 (its register would be another
// record's).
void WriteTransmitDescriptor(DatagramSender& sender, std::size_t slot,
                             const TransmitDescriptorParams& params,
                             std::span<const std::uint8_t> channels, DescriptorWriter writer);

// Writes the receive descriptor of params.slot, then its receive binding, to
// params.deviceAddressNet. betweenWrites, when given, runs between the two writes: the server
// passes its 10 ms pause, the client passes nothing. Sends nothing for a slot above 31.
void WriteReceiveDescriptor(DatagramSender& sender, const ReceiveStreamParams& params,
                            std::span<const std::uint8_t> channels,
                            const std::function<void()>& betweenWrites = {});

// Releases: the same number of zero bytes as the record, to the record's register. The
// callers choose which of the three to write and pause between them themselves. Nothing is
// sent for a slot above 31.
void ClearTransmitDescriptor(DatagramSender& sender, std::uint32_t deviceAddressNet,
                             std::size_t slot);
void ClearReceiveDescriptor(DatagramSender& sender, std::uint32_t deviceAddressNet,
                            std::size_t slot);
void ClearReceiveBinding(DatagramSender& sender, std::uint32_t deviceAddressNet, std::size_t slot);

// Device side -------------------------------------------------------------------------------
// Each decoder reads the first bytes of record (its size) and returns nullopt when record is
// shorter. isZero marks a released record (all bytes zero); the other fields are then zero.

struct TransmitDescriptor {
    bool isZero = false;
    ChannelNumbers channels;                                            // from the code field
    std::uint8_t channelCount = 0;                                   // byte 59
    std::array<std::uint8_t, kHeaderTemplateSize> headerTemplate{};  // bytes 16..57, as is
    MacAddress destinationMac{};
    MacAddress sourceMac{};
    std::uint32_t sourceAddressNet = 0;
    std::uint32_t destinationAddressNet = 0;
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    std::uint16_t ipv4TotalLength = 0;
    std::uint16_t udpLength = 0;
    std::uint16_t headerChecksum = 0;  // 00 00 from the server
};

struct ReceiveDescriptor {
    bool isZero = false;
    std::array<std::uint8_t, 2> deviceAddressTail{};  // third and fourth octets of the device
    std::uint16_t localPort = 0;
    ChannelNumbers channels;
    std::uint16_t clockWord = 0;
    std::uint8_t clockMode = 0;  // clockModeIndex(clockWord): 0, 1, 2 (3 is undefined)
};

struct ReceiveBinding {
    bool isZero = false;
    std::uint8_t channelCount = 0;
    std::uint8_t slot = 0;
    std::uint16_t localPort = 0;  // stored low byte first
    std::uint32_t deviceAddressNet = 0;
    std::uint32_t sourceAddressNet = 0;
};

std::optional<TransmitDescriptor> decodeTransmitDescriptor(Bytes record);
std::optional<ReceiveDescriptor> decodeReceiveDescriptor(Bytes record);
std::optional<ReceiveBinding> decodeReceiveBinding(Bytes record);

}  // namespace brisel
