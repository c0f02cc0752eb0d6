/*
 * Builds, sends and decodes the fixed-size records that set up a device's stream slots. The Write
 * functions check the slot, build the whole record in memory and pass it to WriteDeviceRegisters;
 * the Clear functions send zeros of the same size to the same register. The decoders reverse the
 * builders' byte layout and report an all-zero record as released. Builders and decoders share the
 * channel code packing, so a change of layout has to be made on both sides.
 */
#include "common/wire/stream_descriptor.h"

#include <algorithm>

#include "common/wire/ipv4_udp_header.h"
#include "common/wire/ipv4_address.h"
#include "common/wire/register_frame.h"

namespace brisel {
namespace {

// The code field and the count bytes both take their limit from here, which keeps them in
// agreement when a caller passes more than eight channels.
std::size_t channelCountOf(std::span<const std::uint8_t> channels) {
    return std::min(channels.size(), kMaxStreamChannels);
}

bool allZero(Bytes record) {
    return std::all_of(record.begin(), record.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::array<std::uint8_t, kChannelCodeField> packChannelCodes(
    std::span<const std::uint8_t> channels) {
    std::array<std::uint8_t, kChannelCodeField> field{};
    for (std::size_t i = 0; i < channelCountOf(channels); ++i) {
        // The XOR swaps the bytes of each pair: channels 1, 2 give C1 C0, and channel 3 alone
        // gives 00 C2. The top two bits mark a used position, so channel 1, whose number bits are
        // 0, still differs from an empty one.
        field[i ^ 1] = static_cast<std::uint8_t>(0xC0 | static_cast<std::uint8_t>(channels[i] - 1));
    }
    return field;
}

ChannelNumbers unpackChannelCodes(Bytes codes) {
    ChannelNumbers list;
    for (std::size_t i = 0; i < kChannelCodeField; ++i) {
        const std::size_t at = i ^ 1;
        const std::uint8_t code = at < codes.size() ? codes[at] : 0;
        // Positions are visited in list order, not byte order. For 00 C2 the first look is at byte
        // 1 (channel 3), the second at byte 0, which is empty and ends the list.
        if ((code & 0xC0) != 0xC0) break;
        list.numbers[list.count++] = static_cast<std::uint8_t>((code & 0x3F) + 1);
    }
    return list;
}

std::array<std::uint8_t, kTransmitDescriptorSize> buildTransmitDescriptor(
    const TransmitDescriptorParams& params, std::span<const std::uint8_t> channels,
    DescriptorWriter writer) {
    const std::size_t c = channelCountOf(channels);
    std::array<std::uint8_t, kTransmitDescriptorSize> d{};
    const auto codes = packChannelCodes(channels);
    std::copy(codes.begin(), codes.end(), d.begin());
    // Depends on the channel count: 0x60 for one channel, 0x67 for eight.
    d[8] = static_cast<std::uint8_t>(0x5F + c);
    d[9] = 0x67;
    // 10..15 zero; 16..57 the header template
    Ipv4UdpHeader header;
    header.destinationMac = params.gatewayMac;
    header.sourceMac = params.deviceMac;
    header.typeOfService = 0xB8;
    header.identification = 0x0201;
    header.flagsAndOffset = kDontFragment;
    header.ttl = 0x80;
    // The client computes the header checksum, the server leaves it 00 00.
    if (writer == DescriptorWriter::Server) header.headerChecksum = 0;
    header.sourceAddressNet = params.deviceAddressNet;
    header.destinationAddressNet = params.destinationAddressNet;
    header.sourcePort = params.sourcePort;
    header.destinationPort = params.destinationPort;
    header.udpChecksum = 0xFFFF;
    // The header writer wants the payload without the UDP header: two channels give a UDP length
    // of 308 and a payload of 300 bytes.
    header.payloadSize = streamUdpLength(c) - kUdpHeaderSize;
    writeIpv4UdpHeader(header, MutableBytes(d).subspan(kHeaderTemplateOffset, kHeaderTemplateSize));
    d[58] = 0;
    d[59] = static_cast<std::uint8_t>(c);
    d[60] = 0x01;
    d[61] = 0x00;
    return d;
}

std::array<std::uint8_t, kReceiveDescriptorSize> buildReceiveDescriptor(
    const ReceiveStreamParams& params, std::span<const std::uint8_t> channels) {
    std::array<std::uint8_t, kReceiveDescriptorSize> d{};
    // Only the last two octets of the device address are stored here; the binding record carries
    // the full address.
    d[2] = ipv4Octet(params.deviceAddressNet, 2);
    d[3] = ipv4Octet(params.deviceAddressNet, 3);
    // High byte first here, but low byte first in the binding: port 14367 (0x381F) is 38 1F in
    // this record and 1F 38 in the other.
    putU16Be(d, 6, params.localPort);
    const auto codes = packChannelCodes(channels);
    std::copy(codes.begin(), codes.end(), d.begin() + 8);
    d[16] = 0x67;
    d[17] = 0x30;
    putU16Be(d, 22, params.clockWord);
    return d;
}

std::array<std::uint8_t, kReceiveBindingSize> buildReceiveBinding(
    const ReceiveStreamParams& params, std::span<const std::uint8_t> channels) {
    std::array<std::uint8_t, kReceiveBindingSize> d{};
    d[0] = static_cast<std::uint8_t>(channelCountOf(channels));
    d[1] = params.slot;
    putU16Le(d, 2, params.localPort);
    putIpv4(d, 4, params.deviceAddressNet);
    putIpv4(d, 8, params.sourceAddressNet);
    return d;
}

void WriteTransmitDescriptor(DatagramSender& sender, std::size_t slot,
                             const TransmitDescriptorParams& params,
                             std::span<const std::uint8_t> channels, DescriptorWriter writer) {
    // Slot 32 would give register 0x0800, the receive descriptor of slot 0.
    if (slot >= kStreamSlots) return;
    const auto record = buildTransmitDescriptor(params, channels, writer);
    // A register holds two bytes, so the 64-byte records lie back to back at a stride of 32: slot
    // 1 starts at 0x0420.
    WriteDeviceRegisters(sender, params.deviceAddressNet, transmitDescriptorRegister(slot), record);
}

void WriteReceiveDescriptor(DatagramSender& sender, const ReceiveStreamParams& params,
                            std::span<const std::uint8_t> channels,
                            const std::function<void()>& betweenWrites) {
    if (params.slot >= kStreamSlots) return;
    // Both records are built before the first write, so nothing betweenWrites does to the
    // parameters can make the binding disagree with the descriptor.
    const auto descriptor = buildReceiveDescriptor(params, channels);
    const auto binding = buildReceiveBinding(params, channels);
    WriteDeviceRegisters(sender, params.deviceAddressNet, receiveDescriptorRegister(params.slot),
                         descriptor);
    if (betweenWrites) betweenWrites();
    WriteDeviceRegisters(sender, params.deviceAddressNet, receiveBindingRegister(params.slot),
                         binding);
}

void ClearTransmitDescriptor(DatagramSender& sender, std::uint32_t deviceAddressNet,
                             std::size_t slot) {
    if (slot >= kStreamSlots) return;
    const std::array<std::uint8_t, kTransmitDescriptorSize> zeros{};
    WriteDeviceRegisters(sender, deviceAddressNet, transmitDescriptorRegister(slot), zeros);
}

// The 24 zero bytes cover 12 registers from the slot's start. The binding begins 16 registers in
// and keeps its contents until ClearReceiveBinding is called.
void ClearReceiveDescriptor(DatagramSender& sender, std::uint32_t deviceAddressNet,
                            std::size_t slot) {
    if (slot >= kStreamSlots) return;
    const std::array<std::uint8_t, kReceiveDescriptorSize> zeros{};
    WriteDeviceRegisters(sender, deviceAddressNet, receiveDescriptorRegister(slot), zeros);
}

void ClearReceiveBinding(DatagramSender& sender, std::uint32_t deviceAddressNet, std::size_t slot) {
    if (slot >= kStreamSlots) return;
    const std::array<std::uint8_t, kReceiveBindingSize> zeros{};
    WriteDeviceRegisters(sender, deviceAddressNet, receiveBindingRegister(slot), zeros);
}

std::optional<TransmitDescriptor> decodeTransmitDescriptor(Bytes record) {
    if (record.size() < kTransmitDescriptorSize) return std::nullopt;
    // Cutting to the record size keeps trailing bytes of a longer buffer out of the all-zero test.
    record = record.first(kTransmitDescriptorSize);
    TransmitDescriptor t;
    if (allZero(record)) {
        t.isZero = true;
        return t;
    }
    t.channels = unpackChannelCodes(record.first(kChannelCodeField));
    // Taken as stored and not compared with the number of codes found, so channelCount and
    // channels.count can differ in a record that the builder here did not make.
    t.channelCount = record[59];
    std::copy_n(record.begin() + kHeaderTemplateOffset, kHeaderTemplateSize,
                t.headerTemplate.begin());
    std::copy_n(record.begin() + 16, 6, t.destinationMac.begin());
    std::copy_n(record.begin() + 22, 6, t.sourceMac.begin());
    // Offsets count from the record start: the Ethernet header takes bytes 16..29, the IPv4 header
    // 30..49 and the UDP header 50..57. The total length, 2 bytes into the IPv4 header, is
    // therefore at 32.
    t.ipv4TotalLength = getU16Be(record, 32);
    t.headerChecksum = getU16Be(record, 40);
    t.sourceAddressNet = getIpv4(record, 42);
    t.destinationAddressNet = getIpv4(record, 46);
    t.sourcePort = getU16Be(record, 50);
    t.destinationPort = getU16Be(record, 52);
    t.udpLength = getU16Be(record, 54);
    return t;
}

std::optional<ReceiveDescriptor> decodeReceiveDescriptor(Bytes record) {
    if (record.size() < kReceiveDescriptorSize) return std::nullopt;
    record = record.first(kReceiveDescriptorSize);
    ReceiveDescriptor r;
    // A released slot returns early with only isZero set, so callers test that flag before using
    // the other fields.
    if (allZero(record)) {
        r.isZero = true;
        return r;
    }
    r.deviceAddressTail = {record[2], record[3]};
    r.localPort = getU16Be(record, 6);
    r.channels = unpackChannelCodes(record.subspan(8, kChannelCodeField));
    r.clockWord = getU16Be(record, 22);
    r.clockMode = clockModeIndex(r.clockWord);
    return r;
}

std::optional<ReceiveBinding> decodeReceiveBinding(Bytes record) {
    if (record.size() < kReceiveBindingSize) return std::nullopt;
    record = record.first(kReceiveBindingSize);
    ReceiveBinding b;
    if (allZero(record)) {
        b.isZero = true;
        return b;
    }
    b.channelCount = record[0];
    // The record repeats its slot number, which the decoder returns without a range check; compare
    // it with kStreamSlots before using it as an index.
    b.slot = record[1];
    b.localPort = getU16Le(record, 2);
    b.deviceAddressNet = getIpv4(record, 4);
    b.sourceAddressNet = getIpv4(record, 8);
    return b;
}

}  // namespace brisel
