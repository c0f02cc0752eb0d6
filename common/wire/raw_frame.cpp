/*
 * Converts between a UDP payload and the register block that carries it inside a complete Ethernet
 * frame. On the sending side buildRawFrame lays the length prefix, headers and payload into a
 * fixed buffer, and WriteRawFrame passes the result on as one block write. On the device side
 * parseRawFrame undoes the layout, checking each nested length before it reads the layer inside.
 * No state is kept between calls.
 */
#include "common/wire/raw_frame.h"

#include <algorithm>
#include <array>

#include "common/wire/register_frame.h"

namespace brisel {

// WriteDeviceRegisters returns nothing and silently drops a block that is too large. This bound is
// what lets WriteRawFrame report true without asking whether the block was dropped.
static_assert(kRawFrameBuffer <= kMaxBlockWrite, "every raw frame must fit one block write");

namespace {
// The two checksum fields of every raw frame carry these fixed bytes.
constexpr std::uint16_t kRawFrameIpv4Checksum = 0x7AD3;
constexpr std::uint16_t kRawFrameUdpChecksum = 0x2233;
}  // namespace

// A 10-byte payload gives a prefix of 52, headers from byte 2, payload from byte 44 and a result
// of 54.
std::size_t buildRawFrame(const RawFrameParams& params, Bytes payload,
                          std::span<std::uint8_t, kRawFrameBuffer> out) {
    const std::size_t l = payload.size();
    // Zero is free to mean failure, since even an empty payload yields 44 bytes.
    if (l > kMaxRawPayload) return 0;
    putU16Be(out, 0, static_cast<std::uint16_t>(l + kIpv4UdpHeaderSize));
    Ipv4UdpHeader header;
    header.destinationMac = params.gatewayMac;
    header.sourceMac = params.deviceMac;
    header.typeOfService = 0x00;
    header.identification = 0x6CF6;
    header.flagsAndOffset = 0;
    header.ttl = 0x80;
    header.headerChecksum = kRawFrameIpv4Checksum;  // fixed bytes, not a checksum
    header.sourceAddressNet = params.deviceAddressNet;
    header.destinationAddressNet = params.destinationAddressNet;
    header.sourcePort = params.enginePort;
    header.destinationPort = params.destinationPort;
    header.udpChecksum = kRawFrameUdpChecksum;  // fixed bytes, not a checksum
    header.payloadSize = l;
    writeIpv4UdpHeader(header, out.subspan(2, kIpv4UdpHeaderSize));
    std::copy(payload.begin(), payload.end(), out.begin() + kRawFrameOverhead);
    return l + kRawFrameOverhead;
}

// The array starts uninitialised, so only its first length bytes may be passed on. True means the
// frame was handed to the sender, not that it arrived.
bool WriteRawFrame(DatagramSender& sender, const RawFrameParams& params, Bytes payload) {
    std::array<std::uint8_t, kRawFrameBuffer> frame;
    const std::size_t length = buildRawFrame(params, payload, frame);
    if (length == 0) return false;
    WriteDeviceRegisters(sender, params.deviceAddressNet, kRawTransmitRegister,
                         Bytes(frame.data(), length));
    return true;
}

// The result has two levels: nullopt when no whole Ethernet frame can be cut out, otherwise a view
// whose isIpv4Udp stays false unless the inner checks pass. The spans in it point into block,
// which must outlive them.
std::optional<RawFrameView> parseRawFrame(Bytes block) {
    if (block.size() < 2) return std::nullopt;
    const std::size_t frameLength = getU16Be(block, 0);
    // The size is known to be at least 2 here, so the subtraction cannot wrap.
    if (frameLength < kEthernetHeader || block.size() - 2 < frameLength) return std::nullopt;

    RawFrameView view;
    view.ethernetFrame = block.subspan(2, frameLength);
    const Bytes eth = view.ethernetFrame;
    std::copy_n(eth.begin(), 6, view.destinationMac.begin());
    std::copy_n(eth.begin() + 6, 6, view.sourceMac.begin());
    view.etherType = getU16Be(eth, 12);
    if (view.etherType != 0x0800) return view;

    const Bytes ip = eth.subspan(kEthernetHeader);
    if (ip.size() < kIpv4Header || (ip[0] >> 4) != 4) return view;
    // The low four bits count 4-byte words: 0x45 gives 20 bytes, 0x46 gives 24, so the UDP header
    // is found behind IP options too.
    const std::size_t headerLength = std::size_t{ip[0] & 0x0Fu} * 4;
    const std::size_t totalLength = getU16Be(ip, 2);
    // A total length below ip.size() is accepted and the surplus cut off, which drops Ethernet
    // padding: a total of 28 in 46 bytes leaves 18 out.
    if (headerLength < kIpv4Header || ip[9] != 0x11 || totalLength > ip.size() ||
        totalLength < headerLength + kUdpHeader) {
        return view;
    }
    const Bytes udp = ip.subspan(headerLength, totalLength - headerLength);
    const std::size_t udpLength = getU16Be(udp, 4);
    // The lower bound keeps the payload subtraction below from wrapping; a UDP length of exactly 8
    // is valid and gives an empty payload.
    if (udpLength < kUdpHeader || udpLength > udp.size()) return view;

    view.isIpv4Udp = true;
    view.sourceAddressNet = getIpv4(ip, 12);
    view.destinationAddressNet = getIpv4(ip, 16);
    view.sourcePort = getU16Be(udp, 0);
    view.destinationPort = getU16Be(udp, 2);
    view.udpPayload = udp.subspan(kUdpHeader, udpLength - kUdpHeader);
    return view;
}

}  // namespace brisel
