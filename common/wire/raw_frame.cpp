#include "common/wire/raw_frame.h"

#include <algorithm>
#include <array>

#include "common/wire/register_frame.h"

namespace brisel {

static_assert(kRawFrameBuffer <= kMaxBlockWrite, "every raw frame must fit one block write");

std::size_t buildRawFrame(const RawFrameParams& params, Bytes payload,
                          std::span<std::uint8_t, kRawFrameBuffer> out) {
    const std::size_t l = payload.size();
    if (l > kMaxRawPayload) return 0;
    std::fill(out.begin(), out.begin() + kRawFrameOverhead, std::uint8_t{0});
    putU16Be(out, 0, static_cast<std::uint16_t>(l + 42));
    std::copy(params.gatewayMac.begin(), params.gatewayMac.end(), out.begin() + 2);
    std::copy(params.deviceMac.begin(), params.deviceMac.end(), out.begin() + 8);
    putU16Be(out, 14, 0x0800);
    out[16] = 0x45;
    out[17] = 0x00;
    putU16Be(out, 18, static_cast<std::uint16_t>(l + 28));
    out[20] = 0x6C;
    out[21] = 0xF6;
    // 22..23: flags and fragment offset 00 00
    out[24] = 0x80;
    out[25] = 0x11;
    out[26] = 0x7A;
    out[27] = 0xD3;
    putIpv4(out, 28, params.deviceAddressNet);
    putIpv4(out, 32, params.destinationAddressNet);
    putU16Be(out, 36, params.enginePort);
    putU16Be(out, 38, params.destinationPort);
    putU16Be(out, 40, static_cast<std::uint16_t>(l + 8));
    out[42] = 0x22;
    out[43] = 0x33;
    std::copy(payload.begin(), payload.end(), out.begin() + kRawFrameOverhead);
    return l + kRawFrameOverhead;
}

bool WriteRawFrame(DatagramSender& sender, const RawFrameParams& params, Bytes payload) {
    std::array<std::uint8_t, kRawFrameBuffer> frame;
    const std::size_t length = buildRawFrame(params, payload, frame);
    if (length == 0) return false;
    WriteDeviceRegisters(sender, params.deviceAddressNet, kRawTransmitRegister,
                         Bytes(frame.data(), length));
    return true;
}

std::optional<RawFrameView> parseRawFrame(Bytes block) {
    if (block.size() < 2) return std::nullopt;
    const std::size_t frameLength = getU16Be(block, 0);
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
    const std::size_t headerLength = std::size_t{ip[0] & 0x0Fu} * 4;
    const std::size_t totalLength = getU16Be(ip, 2);
    if (headerLength < kIpv4Header || ip[9] != 0x11 || totalLength > ip.size() ||
        totalLength < headerLength + kUdpHeader) {
        return view;
    }
    const Bytes udp = ip.subspan(headerLength, totalLength - headerLength);
    const std::size_t udpLength = getU16Be(udp, 4);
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
