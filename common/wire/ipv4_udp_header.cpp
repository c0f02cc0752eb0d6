/*
 * Lays out the Ethernet, IPv4 and UDP headers in front of a payload that the caller places. Fields
 * are written at fixed offsets from the start of each header, and the IPv4 checksum goes in last
 * because it covers the other IPv4 fields.
 */
#include "common/wire/ipv4_udp_header.h"

#include <algorithm>
#include <stdexcept>

#include "common/wire/checksum.h"

namespace brisel {

namespace {
constexpr std::size_t kIp = kEthernetHeaderSize;
constexpr std::size_t kUdp = kEthernetHeaderSize + kIpv4HeaderSize;
}  // namespace

void writeIpv4UdpHeader(const Ipv4UdpHeader& header, MutableBytes out) {
    if (out.size() < kIpv4UdpHeaderSize) {
        throw std::length_error("writeIpv4UdpHeader: buffer too short");
    }
    std::copy(header.destinationMac.begin(), header.destinationMac.end(), out.begin());
    std::copy(header.sourceMac.begin(), header.sourceMac.end(), out.begin() + 6);
    putU16Be(out, 12, kEtherTypeIpv4);
    out[kIp] = 0x45;  // version 4, five 32-bit words
    out[kIp + 1] = header.typeOfService;
    // The field has 16 bits, so payloadSize may be at most 65507 (28 + 65507 = 65535); the cast
    // would cut a larger sum.
    putU16Be(out, kIp + 2,
             static_cast<std::uint16_t>(kIpv4HeaderSize + kUdpHeaderSize + header.payloadSize));
    putU16Be(out, kIp + 4, header.identification);
    putU16Be(out, kIp + 6, header.flagsAndOffset);
    out[kIp + 8] = header.ttl;
    out[kIp + 9] = kIpProtocolUdp;
    // The sum below covers this field too, so old buffer contents must be cleared first.
    putU16Be(out, kIp + 10, 0);
    putIpv4(out, kIp + 12, header.sourceAddressNet);
    putIpv4(out, kIp + 16, header.destinationAddressNet);
    putU16Be(out, kUdp, header.sourcePort);
    putU16Be(out, kUdp + 2, header.destinationPort);
    putU16Be(out, kUdp + 4, static_cast<std::uint16_t>(kUdpHeaderSize + header.payloadSize));
    putU16Be(out, kUdp + 6, header.udpChecksum);
    putU16Be(out, kIp + 10,
             header.headerChecksum ? *header.headerChecksum
                                   : internetChecksum(Bytes(out).subspan(kIp, kIpv4HeaderSize)));
}

}  // namespace brisel
