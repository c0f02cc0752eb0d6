/*
 * Builds UDP frames, MAC text, stream payloads and status output with the device code and checks
 * them by reading the result back or by comparing exact bytes. sampleFrame supplies a well-formed
 * frame, which the UDP tests parse as it stands or after one field is damaged. The stream tests
 * treat pattern blocks the same way: build, read back, damage, read again. The status tests render
 * from a TestDevice made for the purpose, so no state passes from one test to the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "common/wire/ipv4_address.h"
#include "device/device_status.h"
#include "device/mac_address.h"
#include "device/stream_payload.h"
#include "device/udp_frame.h"
#include "tests/unit/device_test_support.h"

namespace brisel {
namespace {

using test::Frame;

// The default of 30 payload bytes gives a frame of 42 + 30 = 72 bytes, above the 60-byte minimum,
// so it carries no padding.
Frame sampleFrame(std::size_t payloadSize = 30) {
    UdpFrameHeader header;
    header.destinationMac = {0x02, 0, 0, 0, 0, 2};
    header.sourceMac = {0x02, 0, 0, 0, 0, 1};
    header.sourceAddress = ipv4FromOctets(10, 0, 0, 1);
    header.destinationAddress = ipv4FromOctets(10, 0, 0, 2);
    header.sourcePort = 40000;
    header.destinationPort = 4440;
    Frame payload(payloadSize);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
    return buildUdpFrame(header, payload);
}

TEST(UdpFrame, BuildsValidFramesAndParsesThemBack) {
    // The 42 bytes are 14 of Ethernet, 20 of IPv4 and 8 of UDP header. Size 17 gives 59 and is
    // padded by one byte to 60, while 30 gives 72 and needs none. The odd sizes 1 and 17 also make
    // the UDP checksum cover a last half word.
    for (const std::size_t size : {0, 1, 17, 30, 1200}) {
        SCOPED_TRACE(size);
        const Frame frame = sampleFrame(size);
        EXPECT_EQ(frame.size(), std::max<std::size_t>(60, 42 + size));
        EXPECT_TRUE(test::ipv4HeaderChecksumValid(frame));
        EXPECT_TRUE(test::udpChecksumValid(frame));
        const auto udp = parseUdpFrame(frame);
        ASSERT_TRUE(udp.has_value());
        EXPECT_EQ(udp->sourceAddress, ipv4FromOctets(10, 0, 0, 1));
        EXPECT_EQ(udp->destinationPort, 4440);
        EXPECT_EQ(udp->payload.size(), size) << "Ethernet padding is not payload";
    }
}

TEST(UdpFrame, RejectsWhatAHostWouldDropButNotAnUnfilledUdpChecksum) {
    struct Case {
        const char* what;
        std::size_t at;
        std::uint8_t value;
        bool accepted;
    };
    // IPv4 starts at byte 14, which puts its total length at 16, its flags at 20, its protocol at
    // 23 and its checksum at 24. UDP starts at 34, so its checksum is at 40. Writing 0x10 at 16
    // turns the length 58 (0x003A) into 0x103A, far more than the frame holds.
    const Case cases[] = {
        {"UDP checksum left to offload", 40, 0x12, true},
        {"no UDP checksum", 40, 0x00, true},
        {"IPv4 header checksum wrong", 24, 0x00, false},
        {"not IPv4", 12, 0x86, false},
        {"more fragments", 20, 0x20, false},
        {"not UDP", 23, 6, false},
        {"total length beyond the frame", 16, 0x10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Frame frame = sampleFrame();
        frame[c.at] = c.value;
        // The UDP checksum has two bytes. Both must be zero to mean "no checksum"; 0x1212 is
        // merely a wrong value, which the parser lets pass.
        if (c.at == 40) frame[41] = c.value;
        // Recomputing the header checksum makes the changed field the only reason for a rejection.
        // The checksum case must keep its wrong value, and byte 12 belongs to the Ethernet header,
        // which the checksum does not cover.
        if (c.at != 24 && c.at != 12) fillIpv4HeaderChecksum(frame);
        EXPECT_EQ(parseUdpFrame(frame).has_value(), c.accepted);
    }
    // 33 bytes is one short of the Ethernet and IPv4 headers together.
    EXPECT_FALSE(parseUdpFrame(Bytes(sampleFrame()).first(33)).has_value());
}

TEST(MacAddress, ParsesAndFormats) {
    EXPECT_EQ(parseMac("02:AB:cd:00:10:ff"), (MacAddress{0x02, 0xab, 0xcd, 0x00, 0x10, 0xff}));
    EXPECT_EQ(parseMac("02-ab-cd-00-10-ff"), (MacAddress{0x02, 0xab, 0xcd, 0x00, 0x10, 0xff}));
    // In turn: nothing, too few bytes, too many, mixed separators, a digit that is not hex, and a
    // last byte with one digit.
    for (const char* bad : {"", "02:ab:cd:00:10", "02:ab:cd:00:10:ff:00", "02:ab-cd:00:10:ff",
                            "0g:ab:cd:00:10:ff", "02:ab:cd:00:10:f"}) {
        EXPECT_FALSE(parseMac(bad).has_value()) << bad;
    }
    EXPECT_EQ(formatMac({0x02, 0xab, 0xcd, 0x00, 0x10, 0xff}), "02:ab:cd:00:10:ff");
    EXPECT_EQ(multicastMac(ipv4FromOctets(224, 0, 0, 222)),
              (MacAddress{0x01, 0x00, 0x5e, 0x00, 0x00, 0xde}));
    // Only the low 23 bits of the group go into the MAC, so the octet 255 loses its top bit and
    // becomes 0x7f.
    EXPECT_EQ(multicastMac(ipv4FromOctets(239, 255, 1, 2)),
              (MacAddress{0x01, 0x00, 0x5e, 0x7f, 0x01, 0x02}));
}

TEST(StreamPayload, PatternBlocksNameTheirOriginAndDetectDamage) {
    const auto block = buildPatternBlock(ipv4FromOctets(10, 1, 2, 3), "Stage Left", 3, 77);
    const auto origin = readPatternBlock(block);
    ASSERT_TRUE(origin.has_value());
    EXPECT_EQ(origin->address, ipv4FromOctets(10, 1, 2, 3));
    EXPECT_EQ(origin->name, "Stage Left");
    EXPECT_EQ(origin->channel, 3);
    EXPECT_EQ(origin->sequence, 77u);
    EXPECT_TRUE(origin->samplesIntact);

    auto damaged = block;
    // One flipped bit among the samples leaves the origin readable and clears only samplesIntact.
    // A wrong first byte, below, means that it is no pattern block at all.
    damaged[100] ^= 0x01;
    EXPECT_FALSE(readPatternBlock(damaged)->samplesIntact);
    auto foreign = block;
    foreign[0] = 0;
    EXPECT_FALSE(readPatternBlock(foreign).has_value());
    EXPECT_EQ(readPatternBlock(buildPatternBlock(0, std::string(60, 'n'), 1, 0))->name.size(),
              kMaxOriginNameLength);
}

TEST(StreamPayload, LayoutOfHeadAndBlocks) {
    const std::array<std::uint8_t, 6> head = {0x00, 0x02, 0x01, 0x00, 0x00, 0x00};
    const std::vector<ChannelBlock> blocks = {buildPatternBlock(1, "a", 1, 5),
                                              buildPatternBlock(1, "a", 2, 5)};
    const auto payload = buildStreamPayload(head, 0x01020304, 9, blocks);
    // Blocks of 144 bytes follow 12 bytes of head, so two blocks give 300.
    ASSERT_EQ(payload.size(), 144 * 2 + 12u);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), payload.begin()));
    EXPECT_EQ(streamPacketSequence(payload), 0x01020304u);
    EXPECT_EQ(payload[10], 9);
    EXPECT_EQ(streamBlockCount(payload), 2u);
    EXPECT_EQ(streamBlock(payload, 1), blocks[1]);
    // A head cut to 11 bytes counts as no blocks, and a second block that lacks one byte is left
    // out of the count.
    EXPECT_EQ(streamBlockCount(Bytes(payload).first(11)), 0u);
    EXPECT_EQ(streamBlockCount(Bytes(payload).first(12 + 144 + 143)), 1u);
}

TEST(DeviceStatus, NamesOfAnyBytesComeOutAsAsciiJsonThatReadsBack) {
    struct Case {
        const char* what;
        std::string name;
        std::string readBack;
    };
    // In the last case 0xff can't occur in UTF-8 and 0xc3 lacks its second byte. Each is replaced
    // on its own, hence two U+FFFD.
    const Case cases[] = {
        {"quotes, backslash, control bytes", "say \"hi\"\\\n\x01\t", "say \"hi\"\\\n\x01\t"},
        {"UTF-8 text keeps its characters", "Caf\xc3\xa9 \xe2\x99\xab", "Caf\xc3\xa9 \xe2\x99\xab"},
        {"bytes that are not UTF-8 become U+FFFD", "Bad\xff\xc3", "Bad\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const Case& c : cases) {
        test::TestDevice device(test::deviceConfig(c.name, 20));
        const std::string text = renderStatusJson(device.core);
        EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char ch) {
            // Where char is signed, a byte from 0x80 up is negative and would pass the comparison
            // without this cast.
            return static_cast<unsigned char>(ch) < 0x80;
        })) << c.what;
        ASSERT_TRUE(text.ends_with("}\n")) << c.what;
        // With exceptions turned off, bad JSON comes back as a discarded value, which the next
        // line can report with the case name.
        const auto document = nlohmann::json::parse(text, nullptr, false);
        ASSERT_FALSE(document.is_discarded()) << c.what;
        EXPECT_EQ(document["identity"]["name"], c.readBack) << c.what;
        EXPECT_EQ(document["identity"]["id"], "ID-" + c.readBack) << c.what;
    }
}

TEST(DeviceStatus, RegisterDumpsAreHexWordsEightToALine) {
    test::TestDevice device(test::deviceConfig("A", 20));
    // The label of the second line is 0x001A + 8 = 0x0022. The one non-zero word is the sixth,
    // register 0x001F.
    EXPECT_EQ(renderRegisters(device.core, 0x001A, 10),
              "001a: 0000 0000 0000 0000 0000 7072 0000 0000\n0022: 0000 0000\n");
    EXPECT_EQ(renderRegisters(device.core, 0xFFFF, 1), "ffff: 0000\n");
    EXPECT_STREQ(clockModeName(0x8000), "Recovery Clock");
    EXPECT_STREQ(clockModeName(0x4000), "Interpolation");
    EXPECT_STREQ(clockModeName(0x0000), "Normal");
}

}  // namespace
}  // namespace brisel
