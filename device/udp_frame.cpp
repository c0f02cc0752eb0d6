/*
 * Parses, builds and repairs Ethernet frames that carry IPv4 and UDP. ipv4Layout() checks the
 * sizes that most of the other functions index by; the two parsers also require a valid IPv4
 * header checksum through checkedIpv4Layout(). parseUdpFrame() takes whole datagrams and
 * parseIpv4Fragment() takes pieces, so a frame is accepted by at most one of them. The fill
 * functions write checksums into a frame in place, and adjustUdpChecksum() updates one from
 * changed bytes alone.
 */
#include "device/udp_frame.h"

#include <algorithm>

#include "common/wire/checksum.h"

namespace brisel {

namespace {

// The IPv4 header is expected right after a plain Ethernet header; field offsets below are added
// to this.
constexpr std::size_t kIp = kEthernetHeaderSize;

struct Ipv4Layout {
    std::size_t headerSize;
    std::size_t totalLength;
};

// The header size and total length of the IPv4 packet in `frame`, when both fit the frame.
std::optional<Ipv4Layout> ipv4Layout(Bytes frame) {
    if (frame.size() < kIp + kIpv4HeaderSize) return std::nullopt;
    if (getU16Be(frame, 12) != kEtherTypeIpv4) return std::nullopt;
    if ((frame[kIp] >> 4) != 4) return std::nullopt;
    // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
    const std::size_t headerSize = std::size_t{frame[kIp] & 0x0fu} * 4;
    const std::size_t totalLength = getU16Be(frame, kIp + 2);
    // The frame may be longer than the packet because of Ethernet padding, so later code takes its
    // ends from totalLength and not from frame.size().
    if (headerSize < kIpv4HeaderSize || totalLength < headerSize ||
        kIp + totalLength > frame.size()) {
        return std::nullopt;
    }
    return Ipv4Layout{headerSize, totalLength};
}

// The UDP length is used unchecked here, so the caller must first make sure that the segment lies
// within the packet, as fillUdpChecksum() does.
std::uint16_t udpChecksum(Bytes frame, const Ipv4Layout& ip) {
    const std::size_t udp = kIp + ip.headerSize;
    const std::size_t udpLength = getU16Be(frame, udp + 4);
    // Pseudo-header (source, destination, zero, protocol, UDP length), then the segment with
    // its checksum field taken as zero.
    std::vector<std::uint8_t> block(12 + udpLength);
    // Source and destination address lie side by side in the header, so one 8-byte copy takes
    // both.
    std::copy_n(frame.begin() + kIp + 12, 8, block.begin());
    block[9] = kIpProtocolUdp;
    putU16Be(block, 10, static_cast<std::uint16_t>(udpLength));
    std::copy_n(frame.begin() + udp, udpLength, block.begin() + 12);
    block[12 + 6] = 0;
    block[12 + 7] = 0;
    const std::uint16_t sum = internetChecksum(block);
    // In UDP over IPv4 a zero field means that no checksum was sent, so a computed zero goes out
    // as 0xffff, its equal in ones' complement.
    return sum == 0 ? 0xffff : sum;
}

// More-fragments flag and fragment offset of the IPv4 header.
constexpr std::uint16_t kFragmentBits = 0x3fff;
// The top bit of kFragmentBits; the 13 bits below it are the offset. The don't-fragment bit,
// 0x4000, is outside the mask, so a packet with only that bit set counts as whole.
constexpr std::uint16_t kMoreFragments = 0x2000;

// The layout of an IPv4 packet whose header checksum verifies.
std::optional<Ipv4Layout> checkedIpv4Layout(Bytes frame) {
    const auto ip = ipv4Layout(frame);
    // Summing a header together with its stored checksum gives 0 when it is intact.
    if (!ip || internetChecksum(frame.subspan(kIp, ip->headerSize)) != 0) return std::nullopt;
    return ip;
}

}  // namespace

// Checks run from the outside in, each making the next read valid. Only the IPv4 header checksum
// is verified; the UDP checksum is not examined.
std::optional<UdpFrameView> parseUdpFrame(Bytes frame) {
    const auto ip = checkedIpv4Layout(frame);
    if (!ip) return std::nullopt;
    if (frame[kIp + 9] != kIpProtocolUdp) return std::nullopt;
    // More-fragments flag or a fragment offset: a piece of a larger datagram.
    if ((getU16Be(frame, kIp + 6) & kFragmentBits) != 0) return std::nullopt;
    const std::size_t udp = kIp + ip->headerSize;
    if (ip->totalLength < ip->headerSize + kUdpHeaderSize) return std::nullopt;
    const std::size_t udpLength = getU16Be(frame, udp + 4);
    // The UDP length may be smaller than the IPv4 payload, and the view then ends where UDP says.
    if (udpLength < kUdpHeaderSize || udpLength > ip->totalLength - ip->headerSize) {
        return std::nullopt;
    }
    UdpFrameView view;
    std::copy_n(frame.begin(), 6, view.destinationMac.begin());
    std::copy_n(frame.begin() + 6, 6, view.sourceMac.begin());
    view.ttl = frame[kIp + 8];
    view.sourceAddress = getIpv4(frame, kIp + 12);
    view.destinationAddress = getIpv4(frame, kIp + 16);
    view.sourcePort = getU16Be(frame, udp);
    view.destinationPort = getU16Be(frame, udp + 2);
    view.ipHeaderSize = ip->headerSize;
    // A window into `frame`, not a copy, so the frame's buffer must outlive its use.
    view.payload = frame.subspan(udp + kUdpHeaderSize, udpLength - kUdpHeaderSize);
    return view;
}

std::optional<Ipv4FragmentView> parseIpv4Fragment(Bytes frame) {
    const auto ip = checkedIpv4Layout(frame);
    if (!ip) return std::nullopt;
    const std::uint16_t flags = getU16Be(frame, kIp + 6);
    // A first fragment has offset 0 but the more-fragments flag set; a last one has the flag clear
    // and an offset above 0. Both pass here.
    if ((flags & kFragmentBits) == 0) return std::nullopt;
    Ipv4FragmentView view;
    std::copy_n(frame.begin(), 6, view.destinationMac.begin());
    view.sourceAddress = getIpv4(frame, kIp + 12);
    view.destinationAddress = getIpv4(frame, kIp + 16);
    view.protocol = frame[kIp + 9];
    view.identification = getU16Be(frame, kIp + 4);
    // The field counts units of 8 bytes: 185 means byte 1480 of the datagram's data.
    view.offset = std::size_t{flags & 0x1fffu} * 8;
    view.moreFragments = (flags & kMoreFragments) != 0;
    view.ipHeaderSize = ip->headerSize;
    view.totalLength = ip->totalLength;
    view.data = frame.subspan(kIp + ip->headerSize, ip->totalLength - ip->headerSize);
    return view;
}

std::uint16_t adjustUdpChecksum(std::uint16_t checksum, Bytes before, Bytes after) {
    // The sender used no checksum, so there is nothing to update.
    if (checksum == 0) return 0;
    // ~HC' = ~HC + ~m + m' in ones' complement arithmetic, word by word.
    std::uint32_t sum = static_cast<std::uint16_t>(~checksum);
    // Example: checksum 0x1234 and a word changed from 1 to 3. 0xedcb + 0xfffe + 3 = 0x1edcc,
    // folded 0xedcd, inverted 0x1232. Both ranges must start at an even offset in the summed data;
    // a trailing odd byte, or anything past the shorter range, is not counted.
    for (std::size_t i = 0; i + 1 < before.size() && i + 1 < after.size(); i += 2) {
        sum += static_cast<std::uint16_t>(~getU16Be(before, i));
        sum += getU16Be(after, i);
    }
    while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
    const auto result = static_cast<std::uint16_t>(~sum);
    return result == 0 ? 0xffff : result;
}

// The order matters: fillUdpChecksum() reads the lengths and addresses from the written header and
// sums the payload, so both must be in place. Padding comes last and belongs to neither the IPv4
// nor the UDP length.
std::vector<std::uint8_t> buildUdpFrame(const UdpFrameHeader& header, Bytes payload) {
    std::vector<std::uint8_t> frame(kUdpFrameHeaderSize + payload.size());
    Ipv4UdpHeader ip;
    ip.destinationMac = header.destinationMac;
    ip.sourceMac = header.sourceMac;
    ip.typeOfService = header.typeOfService;
    ip.identification = header.identification;
    ip.flagsAndOffset = header.dontFragment ? kDontFragment : 0;
    ip.ttl = header.ttl;
    ip.sourceAddressNet = header.sourceAddress;
    ip.destinationAddressNet = header.destinationAddress;
    ip.sourcePort = header.sourcePort;
    ip.destinationPort = header.destinationPort;
    ip.payloadSize = payload.size();
    writeIpv4UdpHeader(ip, frame);  // the IPv4 header checksum computed
    std::copy(payload.begin(), payload.end(), frame.begin() + kUdpFrameHeaderSize);
    fillUdpChecksum(frame);
    padToMinimum(frame);
    return frame;
}

bool fillIpv4HeaderChecksum(MutableBytes frame) {
    // Only the header has to fit here; the total length is not looked at, unlike in ipv4Layout().
    if (frame.size() < kIp + kIpv4HeaderSize || getU16Be(frame, 12) != kEtherTypeIpv4) {
        return false;
    }
    const std::size_t headerSize = std::size_t{frame[kIp] & 0x0fu} * 4;
    if ((frame[kIp] >> 4) != 4 || headerSize < kIpv4HeaderSize || kIp + headerSize > frame.size()) {
        return false;
    }
    // The field has to be zero while the header is summed, or its old value would enter the
    // result.
    putU16Be(frame, kIp + 10, 0);
    putU16Be(frame, kIp + 10, internetChecksum(Bytes(frame).subspan(kIp, headerSize)));
    return true;
}

bool fillUdpChecksum(MutableBytes frame) {
    // Uses the layout without verifying the header checksum, so it also works before
    // fillIpv4HeaderChecksum() has run.
    const auto ip = ipv4Layout(frame);
    if (!ip || frame[kIp + 9] != kIpProtocolUdp) return false;
    if (ip->totalLength < ip->headerSize + kUdpHeaderSize) return false;
    const std::size_t udp = kIp + ip->headerSize;
    const std::size_t udpLength = getU16Be(frame, udp + 4);
    if (udpLength < kUdpHeaderSize || udpLength > ip->totalLength - ip->headerSize) return false;
    // udpChecksum() counts the field as zero, so whatever it held before does not matter.
    putU16Be(frame, udp + 6, udpChecksum(frame, *ip));
    return true;
}

void padToMinimum(std::vector<std::uint8_t>& frame) {
    // Only ever grows the frame; one already at or above the minimum is left as it is.
    if (frame.size() < kMinimumEthernetFrame) frame.resize(kMinimumEthernetFrame, 0);
}

}  // namespace brisel
