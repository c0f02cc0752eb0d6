/*
 * Builds and answers ARP frames as plain byte vectors. One builder lays out the Ethernet header
 * and the ARP body at fixed offsets and pads the result; reply and request differ just in the
 * operation and the addresses they pass to it. No ARP state is kept: an answer is derived from the
 * request frame alone, and sending it is left to the caller.
 */
#include "device/arp.h"

#include <algorithm>

#include "device/udp_frame.h"

namespace brisel {

namespace {

constexpr std::size_t kArp = kEthernetHeaderSize;
constexpr std::uint16_t kArpRequest = 1;
constexpr std::uint16_t kArpReply = 2;

// The sender MAC goes in twice, as the Ethernet source and in the ARP body, while the Ethernet
// destination is separate from the ARP target because a request is broadcast.
std::vector<std::uint8_t> arpFrame(const MacAddress& ethernetDestination, std::uint16_t operation,
                                   const MacAddress& senderMac, std::uint32_t senderAddress,
                                   const MacAddress& targetMac, std::uint32_t targetAddress) {
    std::vector<std::uint8_t> frame(kArpFrameSize);
    std::copy(ethernetDestination.begin(), ethernetDestination.end(), frame.begin());
    std::copy(senderMac.begin(), senderMac.end(), frame.begin() + 6);
    putU16Be(frame, 12, kEtherTypeArp);
    putU16Be(frame, kArp, 1);  // hardware: Ethernet
    putU16Be(frame, kArp + 2, kEtherTypeIpv4);
    frame[kArp + 4] = 6;
    frame[kArp + 5] = 4;
    putU16Be(frame, kArp + 6, operation);
    std::copy(senderMac.begin(), senderMac.end(), frame.begin() + kArp + 8);
    putIpv4(frame, kArp + 14, senderAddress);
    std::copy(targetMac.begin(), targetMac.end(), frame.begin() + kArp + 18);
    putIpv4(frame, kArp + 24, targetAddress);
    padToMinimum(frame);
    return frame;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> answerArpRequest(Bytes frame, const MacAddress& ownMac,
                                                          std::uint32_t ownAddress) {
    // The size test has to come first, since the reads below use fixed offsets: the last one, the
    // target address at kArp + 24, ends at byte 42. Longer, padded frames pass.
    if (frame.size() < kArpFrameSize || getU16Be(frame, 12) != kEtherTypeArp) return std::nullopt;
    if (getU16Be(frame, kArp) != 1 || getU16Be(frame, kArp + 2) != kEtherTypeIpv4 ||
        frame[kArp + 4] != 6 || frame[kArp + 5] != 4 || getU16Be(frame, kArp + 6) != kArpRequest) {
        return std::nullopt;
    }
    if (getIpv4(frame, kArp + 24) != ownAddress) return std::nullopt;
    MacAddress askerMac;
    std::copy_n(frame.begin() + kArp + 8, 6, askerMac.begin());
    const std::uint32_t askerAddress = getIpv4(frame, kArp + 14);
    // The roles swap: the asker's MAC and address, taken from the ARP body, become the target.
    return arpFrame(askerMac, kArpReply, ownMac, ownAddress, askerMac, askerAddress);
}

std::vector<std::uint8_t> buildArpRequest(const MacAddress& ownMac, std::uint32_t ownAddress,
                                          std::uint32_t targetAddress) {
    // The target MAC is what the request asks for, so it goes out as zeros.
    return arpFrame(kBroadcastMac, kArpRequest, ownMac, ownAddress, MacAddress{}, targetAddress);
}

}  // namespace brisel
