/*
 * Checks the IPv4 text functions against the system's inet_pton, and the byte helpers against
 * bytes written out by hand. A parsed address is compared directly with s_addr, so the integer
 * keeps its octets in network order in memory, whatever the host's own byte order.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "common/wire/bytes.h"
#include "common/wire/ipv4_address.h"

namespace brisel {
namespace {

TEST(Ipv4Address, ParsesAndFormatsLikeInetPton) {
    for (const char* text : {"192.168.1.10", "0.0.0.0", "255.255.255.255", "10.0.0.1"}) {
        in_addr expected{};
        ASSERT_EQ(inet_pton(AF_INET, text, &expected), 1);
        auto parsed = parseIpv4(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(*parsed, expected.s_addr) << text;
        EXPECT_EQ(formatIpv4(*parsed), text);
    }
}

TEST(Ipv4Address, RejectsMalformedText) {
    for (const char* text : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1..2.3", "a.b.c.d", "1.2.3.4 ",
                             " 1.2.3.4", "1.2.3.0004", "1.2.3.-4"}) {
        EXPECT_FALSE(parseIpv4(text).has_value()) << '"' << text << '"';
    }
}

TEST(Ipv4Address, WireBytesAreNetworkOrder) {
    std::uint8_t buf[4] = {};
    putIpv4(buf, 0, *parseIpv4("192.168.1.10"));
    EXPECT_EQ(buf[0], 0xC0);
    EXPECT_EQ(buf[1], 0xA8);
    EXPECT_EQ(buf[2], 0x01);
    EXPECT_EQ(buf[3], 0x0A);
    EXPECT_EQ(getIpv4(buf, 0), ipv4FromOctets(192, 168, 1, 10));
}

TEST(Bytes, LittleAndBigEndianPorts) {
    std::uint8_t buf[4] = {};
    // 14367 is 0x381F, so little-endian puts 0x1F first and big-endian puts 0x38 first; offsets 0
    // and 2 keep the two writes apart.
    putU16Le(buf, 0, 14367);
    putU16Be(buf, 2, 14367);
    EXPECT_EQ(buf[0], 0x1F);
    EXPECT_EQ(buf[1], 0x38);
    EXPECT_EQ(buf[2], 0x38);
    EXPECT_EQ(buf[3], 0x1F);
    EXPECT_EQ(getU16Le(buf, 0), 14367);
    EXPECT_EQ(getU16Be(buf, 2), 14367);
}

}  // namespace
}  // namespace brisel
