// The one writer of the Ethernet/IPv4/UDP header: every field where a receiving host reads it,
// the lengths from the payload size, the two checksum fields as given or (the IPv4 one)
// computed, and nothing written beyond the 42 bytes. (The raw frame's, the transmit
// descriptor's and the device's fixed bytes are the tests of their own files.)
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "common/wire/checksum.h"
#include "common/wire/ipv4_address.h"
#include "common/wire/ipv4_udp_header.h"

namespace brisel {
namespace {

Ipv4UdpHeader sample() {
    Ipv4UdpHeader h;
    h.destinationMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    h.sourceMac = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    h.typeOfService = 0xB8;
    h.identification = 0x0201;
    h.flagsAndOffset = kDontFragment;
    h.ttl = 0x80;
    h.sourceAddressNet = ipv4FromOctets(192, 168, 1, 50);
    h.destinationAddressNet = ipv4FromOctets(203, 0, 113, 7);
    h.sourcePort = 14350;
    h.destinationPort = 7002;
    h.udpChecksum = 0xFFFF;
    h.payloadSize = 300;
    return h;
}

TEST(Ipv4UdpHeader, EveryFieldSitsWhereAReceiverReadsIt) {
    std::vector<std::uint8_t> out(kIpv4UdpHeaderSize + 1, 0xEE);
    Ipv4UdpHeader h = sample();
    h.headerChecksum = 0x7AD3;  // as given, not computed
    writeIpv4UdpHeader(h, out);
    const std::vector<std::uint8_t> expected = {
        0x00, 0x11, 0x22, 0x33, 0x44, 0x55,  // destination MAC
        0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,  // source MAC
        0x08, 0x00,                          // IPv4
        0x45, 0xB8, 0x01, 0x48,              // version and length, TOS, total 328
        0x02, 0x01, 0x40, 0x00,              // identification, don't fragment
        0x80, 0x11, 0x7A, 0xD3,              // TTL, UDP, checksum field
        192,  168,  1,    50,                // source
        203,  0,    113,  7,                 // destination
        0x38, 0x0E, 0x1B, 0x5A,              // ports 14350, 7002
        0x01, 0x34, 0xFF, 0xFF,              // UDP length 308, checksum field
        0xEE,                                // not written
    };
    EXPECT_EQ(out, expected);
}

TEST(Ipv4UdpHeader, WithoutAGivenChecksumTheIpv4HeaderVerifies) {
    for (const std::size_t payload : {std::size_t{0}, std::size_t{12}, std::size_t{1472}}) {
        SCOPED_TRACE(payload);
        std::vector<std::uint8_t> out(kIpv4UdpHeaderSize, 0xEE);
        Ipv4UdpHeader h = sample();
        h.payloadSize = payload;
        writeIpv4UdpHeader(h, out);
        const Bytes ip = Bytes(out).subspan(kEthernetHeaderSize, kIpv4HeaderSize);
        EXPECT_NE(getU16Be(ip, 10), 0);
        EXPECT_EQ(internetChecksum(ip), 0);  // summed with the field in place
        EXPECT_EQ(getU16Be(ip, 2), 28 + payload);
    }
}

TEST(Ipv4UdpHeader, AShortBufferIsRefused) {
    std::vector<std::uint8_t> out(kIpv4UdpHeaderSize - 1, 0);
    EXPECT_THROW(writeIpv4UdpHeader(sample(), out), std::length_error);
}

}  // namespace
}  // namespace brisel
