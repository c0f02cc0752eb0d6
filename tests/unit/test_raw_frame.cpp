/*
 * Checks the raw frame block in both directions: built from addresses, ports and a payload, and
 * read back on the device side. A block is a two-byte big-endian length, then Ethernet, IPv4 and
 * UDP headers of 14, 20 and 8 bytes, so the payload starts at offset 44. The build tests compare
 * with bytes written out by hand; the sending tests read what WriteRawFrame gave a
 * RecordingSender, where the block follows 12 bytes of register write. The parse tests tell a
 * block that is refused from a frame that is returned but not flagged as IPv4 UDP.
 */
#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

#include "common/wire/ipv4_address.h"
#include "common/wire/raw_frame.h"
#include "common/wire/register_frame.h"
#include "tests/unit/recording_sender.h"

namespace brisel {
namespace {

using Frame = std::vector<std::uint8_t>;

// HeaderBytes spells these values out as wire bytes, so a change here needs the same change in its
// expected head. The engine port is the UDP source port.
RawFrameParams sampleParams() {
    RawFrameParams p;
    p.gatewayMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    p.deviceMac = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    p.deviceAddressNet = ipv4FromOctets(192, 168, 1, 50);
    p.destinationAddressNet = ipv4FromOctets(203, 0, 113, 7);
    p.enginePort = 14350;
    p.destinationPort = 7002;
    return p;
}

// Counting bytes make a shifted or lost byte show up in a comparison. The value wraps from 0xFF to
// 0 at index 208, so the longer payloads repeat values.
Frame payloadOf(std::size_t n) {
    Frame data(n);
    std::iota(data.begin(), data.end(), std::uint8_t{0x30});
    return data;
}

// A refused build returns 0 and so gives an empty Frame here, which a size check catches.
Frame build(const RawFrameParams& p, Bytes payload) {
    std::array<std::uint8_t, kRawFrameBuffer> buf{};
    const std::size_t n = buildRawFrame(p, payload, buf);
    return Frame(buf.begin(), buf.begin() + n);
}

TEST(RawFrame, HeaderBytes) {
    const Frame payload = payloadOf(120);
    const Frame frame = build(sampleParams(), payload);
    const Frame expectedHead = {
        0x00, 0xA2,                                      // frame length 162
        0x00, 0x11, 0x22, 0x33, 0x44, 0x55,              // gateway MAC
        0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,              // device MAC
        0x08, 0x00,                                      // IPv4
        0x45, 0x00, 0x00, 0x94, 0x6C, 0xF6, 0x00, 0x00,  // total length 148, id 6C F6
        0x80, 0x11, 0x7A, 0xD3,                          // TTL 128, UDP, fixed checksum bytes
        192,  168,  1,    50,                            // device address
        203,  0,    113,  7,                             // destination
        0x38, 0x0E, 0x1B, 0x5A,                          // ports 14350 -> 7002
        0x00, 0x80, 0x22, 0x33,                          // UDP length 128, fixed 22 33
    };
    ASSERT_EQ(frame.size(), 164u);
    EXPECT_EQ(Frame(frame.begin(), frame.begin() + 44), expectedHead);
    EXPECT_EQ(Frame(frame.begin() + 44, frame.end()), payload);
}

// Each length counts from its own header: for 120 bytes the UDP length is 8 + 120 = 128, the IP
// total 20 + 128 = 148 and the frame length 14 + 148 = 162. The block adds the two length bytes,
// giving 164, and the datagram adds 12 more, rounded up to even: 165 + 12 = 177 is sent as 178.
TEST(RawFrame, LengthFieldsAndDatagramSizes) {
    const struct {
        std::size_t payload;
        std::uint8_t frameLength[2], ipTotal[2], udpLength[2];
        std::size_t block, datagram;
    } cases[] = {
        {120, {0x00, 0xA2}, {0x00, 0x94}, {0x00, 0x80}, 164, 176},
        {228, {0x01, 0x0E}, {0x01, 0x00}, {0x00, 0xEC}, 272, 284},
        {121, {0x00, 0xA3}, {0x00, 0x95}, {0x00, 0x81}, 165, 178},  // odd: pad byte
        {532, {0x02, 0x3E}, {0x02, 0x30}, {0x02, 0x1C}, 576, 588},
    };
    const std::uint32_t device = sampleParams().deviceAddressNet;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const Frame frame = build(sampleParams(), payloadOf(c.payload));
        ASSERT_EQ(frame.size(), c.block);
        EXPECT_EQ(frame[0], c.frameLength[0]);
        EXPECT_EQ(frame[1], c.frameLength[1]);
        EXPECT_EQ(frame[18], c.ipTotal[0]);
        EXPECT_EQ(frame[19], c.ipTotal[1]);
        EXPECT_EQ(frame[40], c.udpLength[0]);
        EXPECT_EQ(frame[41], c.udpLength[1]);

        test::RecordingSender sender;
        ASSERT_TRUE(WriteRawFrame(sender, sampleParams(), payloadOf(c.payload)));
        ASSERT_EQ(sender.sent.size(), 1u);
        const auto& d = sender.sent[0];
        EXPECT_EQ(d.addressNet, device);
        EXPECT_EQ(d.port, kDevicePort);
        ASSERT_EQ(d.bytes.size(), c.datagram);
        // Bytes 6 and 7 hold the register number, right after the six opening bytes of the
        // register write.
        EXPECT_EQ(d.bytes[6], 0x0E);
        EXPECT_EQ(d.bytes[7], 0xFF);
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), d.bytes.begin() + 12));
    }
}

// The limit belongs to the raw frame: a 533-byte payload would make a block of 577 bytes, well
// within the 1000 a register write takes. Too long a payload is refused whole, not cut.
TEST(RawFrame, PayloadAbove532IsNotBuiltOrSent) {
    std::array<std::uint8_t, kRawFrameBuffer> buf{};
    const Frame payload = payloadOf(533);
    EXPECT_EQ(buildRawFrame(sampleParams(), payload, buf), 0u);
    test::RecordingSender sender;
    EXPECT_FALSE(WriteRawFrame(sender, sampleParams(), payload));
    EXPECT_TRUE(sender.sent.empty());
}

// An all-zero gateway address is no reason to refuse: the frame is built with six zero bytes at
// offsets 2 to 7.
TEST(RawFrame, ZeroGatewayMacWhenArpFailed) {
    RawFrameParams p = sampleParams();
    p.gatewayMac = {};
    const Frame frame = build(p, payloadOf(120));
    EXPECT_EQ(Frame(frame.begin() + 2, frame.begin() + 8), Frame(6, 0));
}

// Device side -------------------------------------------------------------------------------

TEST(ParseRawFrame, RoundTripThroughTheRegisterWrite) {
    // The odd size matters: 121 bytes make a 165-byte block that arrives as 166 with its pad, so
    // the parser has to take the frame's end from the length prefix and not from the size of the
    // data. With 0 bytes the frame is the 42 header bytes alone.
    for (std::size_t n : {0u, 120u, 121u, 228u, 532u}) {
        SCOPED_TRACE(n);
        const Frame payload = payloadOf(n);
        test::RecordingSender sender;
        ASSERT_TRUE(WriteRawFrame(sender, sampleParams(), payload));
        // The parsed commands point into this buffer, so it has to outlive them.
        const Frame datagram = sender.sent.at(0).bytes;
        const auto commands = parseRegisterFrame(datagram);
        ASSERT_TRUE(commands.has_value());
        ASSERT_EQ(commands->size(), 1u);
        EXPECT_EQ((*commands)[0].reg, kRawTransmitRegister);

        const auto view = parseRawFrame((*commands)[0].data);
        ASSERT_TRUE(view.has_value());
        const RawFrameParams p = sampleParams();
        EXPECT_EQ(view->ethernetFrame.size(), n + 42);
        EXPECT_EQ(view->destinationMac, p.gatewayMac);
        EXPECT_EQ(view->sourceMac, p.deviceMac);
        EXPECT_EQ(view->etherType, 0x0800);
        ASSERT_TRUE(view->isIpv4Udp);
        EXPECT_EQ(view->sourceAddressNet, p.deviceAddressNet);
        EXPECT_EQ(view->destinationAddressNet, p.destinationAddressNet);
        EXPECT_EQ(view->sourcePort, p.enginePort);
        EXPECT_EQ(view->destinationPort, p.destinationPort);
        EXPECT_EQ(Frame(view->udpPayload.begin(), view->udpPayload.end()), payload);
    }
}

// The prefix has to be complete and to promise no more than the block holds. The last case keeps
// its promise, 0x000D = 13 bytes with 13 present, but an Ethernet header needs 14.
TEST(ParseRawFrame, RejectsBlocksThatDoNotHoldTheirFrame) {
    const Frame good = build(sampleParams(), payloadOf(120));
    const struct {
        const char* name;
        Frame block;
    } cases[] = {
        {"empty", {}},
        {"one byte", {0x00}},
        {"prefix only", {0x00, 0xA2}},
        {"one byte short", Frame(good.begin(), good.end() - 1)},
        {"shorter than an Ethernet header",
         {0x00, 0x0D, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
    };
    for (const auto& c : cases) {
        const Frame exact(c.block);
        EXPECT_FALSE(parseRawFrame(exact).has_value()) << c.name;
    }
}

// Such a frame still comes back with its full 162 bytes; only the flag is false, so a caller has
// to test isIpv4Udp before it uses the address, port and payload fields.
TEST(ParseRawFrame, FlagsFramesThatAreNotConsistentIpv4Udp) {
    const Frame good = build(sampleParams(), payloadOf(120));
    // One header field is spoilt at a time. 0x44 claims a 16-byte IP header, less than the minimum
    // of 20; 0x10 in the high byte turns the total length 148 into 4244, more than the frame
    // holds; a UDP length of 0 is below its own 8-byte header.
    const struct {
        const char* name;
        std::size_t at;
        std::uint8_t value;
    } corruptions[] = {
        {"EtherType", 14, 0x86},
        {"IP version", 16, 0x65},
        {"header length", 16, 0x44},
        {"protocol", 25, 0x06},
        {"total length", 18, 0x10},
        {"UDP length", 40, 0x10},
        {"UDP length too short", 41, 0x00},
    };
    for (const auto& c : corruptions) {
        Frame block = good;
        block[c.at] = c.value;
        if (c.at == 41) block[40] = 0;  // UDP length 0
        const auto view = parseRawFrame(block);
        ASSERT_TRUE(view.has_value()) << c.name;
        EXPECT_FALSE(view->isIpv4Udp) << c.name;
        EXPECT_EQ(view->ethernetFrame.size(), 162u) << c.name;
    }
}

}  // namespace
}  // namespace brisel
