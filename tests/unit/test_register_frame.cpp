/*
 * Checks the register write datagram: the builders for block and word writes, the calls that send
 * one to a device, and the parser on the device side. A datagram is six fixed opening bytes, then
 * either a single block write or a run of word writes, each with a register number, a control word
 * and two zero bytes ahead of its data. Expected frames are put together by hand with cat and
 * kHead, so the builders are not checked against themselves. The parser tests then feed it built
 * frames and malformed ones, and it takes a frame whole or not at all.
 */
#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "common/wire/ipv4_address.h"
#include "common/wire/register_frame.h"
#include "tests/unit/recording_sender.h"

namespace brisel {
namespace {

using Frame = std::vector<std::uint8_t>;

// A refused write returns 0 from the builder and becomes an empty Frame here; the size table
// relies on that for its lengths marked 0.
Frame blockFrame(std::uint16_t reg, Bytes data) {
    std::array<std::uint8_t, kMaxRegisterFrame> buf{};
    const std::size_t n = buildBlockWrite(reg, data, buf);
    return Frame(buf.begin(), buf.begin() + n);
}

// Starting at 1 keeps the last byte of the odd lengths used here from being 0 (7 ends in 7, 999 in
// 231), so a zero at the end of a frame can only be the pad byte.
Frame counting(std::size_t n) {
    Frame data(n);
    std::iota(data.begin(), data.end(), std::uint8_t{1});
    return data;
}

// The opening bytes that the builders write and the parser insists on.
const Frame kHead = {'q', 'z', 'v', 't', 0x72, 0x77};

Frame cat(std::initializer_list<Frame> parts) {
    Frame out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The control word is 0xC000 plus the count of data bytes, here 4, and the data follows the two
// zero bytes at offset 12.
TEST(RegisterFrame, BlockWriteExample) {
    const Frame data = {0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(blockFrame(0x0810, data),
              cat({kHead, {0x08, 0x10, 0xC0, 0x04, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04}}));
}

// A word write takes 8 bytes: register, the control word 0x8000, two zero bytes and the value,
// big-endian. Two of them after the opening six make 22.
TEST(RegisterFrame, WordWritesExample) {
    const std::array<std::pair<std::uint16_t, std::uint16_t>, 2> writes = {
        {{0x0006, 0x0020}, {0x0022, 0xFFFF}}};
    std::array<std::uint8_t, 64> buf{};
    const std::size_t n = buildWordWrites(writes, buf);
    EXPECT_EQ(Frame(buf.begin(), buf.begin() + n),
              cat({kHead,
                   {0x00, 0x06, 0x80, 0x00, 0x00, 0x00, 0x00, 0x20},
                   {0x00, 0x22, 0x80, 0x00, 0x00, 0x00, 0xFF, 0xFF}}));
    EXPECT_EQ(n, 22u);
}

TEST(RegisterFrame, WordWritesRefuseEmptyListAndShortBuffer) {
    const std::array<std::pair<std::uint16_t, std::uint16_t>, 2> writes = {
        {{0x0006, 0x0020}, {0x0022, 0xFFFF}}};
    // One byte less than the 22 these two writes need; the builder returns 0 and not the part that
    // would fit.
    std::array<std::uint8_t, 21> tooSmall{};
    EXPECT_EQ(buildWordWrites(writes, tooSmall), 0u);
    std::array<std::uint8_t, 64> buf{};
    EXPECT_EQ(buildWordWrites({}, buf), 0u);
}

// The count in the control word is the padded one: 7 bytes are announced as 8 and 999 as 1000
// (0x3E8), and the frame is 12 bytes longer than that. An empty block is still a valid frame of 12
// bytes.
TEST(RegisterFrame, BlockWriteSizes) {
    struct Case {
        std::size_t length;
        std::size_t frameLength;  // 0: not sent
        std::uint8_t control0, control1;
    };
    // The last length has 4 in its low 16 bits, so a size narrowed to 16 bits before the limit
    // check would pass as a tiny write.
    const Case cases[] = {
        {7, 20, 0xC0, 0x08},    {8, 20, 0xC0, 0x08},     {0, 12, 0xC0, 0x00},
        {164, 176, 0xC0, 0xA4}, {999, 1012, 0xC3, 0xE8}, {1000, 1012, 0xC3, 0xE8},
        {1001, 0, 0, 0},        {65536 + 4, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const Frame data = counting(c.length);
        const Frame frame = blockFrame(0x0EFF, data);
        ASSERT_EQ(frame.size(), c.frameLength);
        // A refused write has no bytes to look at below.
        if (c.frameLength == 0) continue;
        EXPECT_EQ(Frame(frame.begin(), frame.begin() + 6), kHead);
        EXPECT_EQ(frame[6], 0x0E);
        EXPECT_EQ(frame[7], 0xFF);
        EXPECT_EQ(frame[8], c.control0);
        EXPECT_EQ(frame[9], c.control1);
        EXPECT_EQ(frame[10], 0);
        EXPECT_EQ(frame[11], 0);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), frame.begin() + 12));
        if (c.length % 2 != 0) {
            EXPECT_EQ(frame.back(), 0) << "odd write ends with a pad byte";
        }
    }
}

TEST(WriteDeviceRegisters, SendsOneFrameToPort4440) {
    test::RecordingSender sender;
    const std::uint32_t device = ipv4FromOctets(192, 168, 1, 50);
    const Frame seven = counting(7);
    WriteDeviceRegisters(sender, device, 0x0EFF, seven);
    ASSERT_EQ(sender.sent.size(), 1u);
    EXPECT_EQ(sender.sent[0].addressNet, device);
    EXPECT_EQ(sender.sent[0].port, 4440);
    EXPECT_EQ(sender.sent[0].bytes, blockFrame(0x0EFF, seven));
    EXPECT_EQ(sender.sent[0].bytes.size(), 20u);

    WriteDeviceRegisters(sender, device, 0x0400, counting(1000));
    ASSERT_EQ(sender.sent.size(), 2u);
    EXPECT_EQ(sender.sent[1].bytes.size(), 1012u);
}

// Both overloads, the view and the pointer with a length, drop the write without sending, and so
// does a null pointer with a length of 4. The call reports nothing, so the empty list of sent
// datagrams is the evidence.
TEST(WriteDeviceRegisters, DropsOverlongAndNullWrites) {
    test::RecordingSender sender;
    const Frame big = counting(1001);
    WriteDeviceRegisters(sender, 1, 0x0400, big);
    WriteDeviceRegisters(sender, 1, 0x0400, big.data(), big.size());
    WriteDeviceRegisters(sender, 1, 0x0400, nullptr, 4);
    EXPECT_TRUE(sender.sent.empty());
}

// Device side -------------------------------------------------------------------------------

TEST(ParseRegisterFrame, BlockWriteRoundTrip) {
    // The parser can't tell a pad byte from data: 7 bytes written come back as 8, so only the
    // first n are compared.
    for (std::size_t n : {0u, 2u, 4u, 7u, 120u, 999u, 1000u}) {
        SCOPED_TRACE(n);
        const Frame data = counting(n);
        const Frame frame = blockFrame(0x0810, data);
        const auto commands = parseRegisterFrame(frame);
        ASSERT_TRUE(commands.has_value());
        ASSERT_EQ(commands->size(), 1u);
        EXPECT_EQ((*commands)[0].reg, 0x0810);
        const Bytes got = (*commands)[0].data;
        ASSERT_EQ(got.size(), n + n % 2);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
        // No copy is made, so the frame has to live as long as the commands parsed from it.
        EXPECT_EQ(got.data(), frame.data() + 12) << "data points into the frame";
    }
}

// Commands come back in the order they stand in the frame, one for each word write, with the value
// still as two big-endian bytes.
TEST(ParseRegisterFrame, WordWritesInOrder) {
    const std::array<std::pair<std::uint16_t, std::uint16_t>, 3> writes = {
        {{0x0006, 0x0020}, {0x0022, 0xFFFF}, {0x001A, 0x1234}}};
    std::array<std::uint8_t, 64> buf{};
    const std::size_t n = buildWordWrites(writes, buf);
    const auto commands = parseRegisterFrame(Bytes(buf.data(), n));
    ASSERT_TRUE(commands.has_value());
    ASSERT_EQ(commands->size(), writes.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ((*commands)[i].reg, writes[i].first);
        ASSERT_EQ((*commands)[i].data.size(), 2u);
        EXPECT_EQ(getU16Be((*commands)[i].data, 0), writes[i].second);
    }
}

TEST(ParseRegisterFrame, RejectsMalformedFrames) {
    const Frame word = {0x00, 0x06, 0x80, 0x00, 0x00, 0x00, 0x00, 0x20};
    const Frame block4 = {0x08, 0x10, 0xC0, 0x04, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04};
    // 0x3EA is 1002: even, and with all its bytes present, so only the limit of 1000 can refuse
    // this frame.
    Frame block1002 = cat({kHead, {0x04, 0x00, 0xC3, 0xEA, 0x00, 0x00}});
    block1002.resize(block1002.size() + 1002, 0x55);
    const struct {
        std::string name;
        Frame frame;
    } cases[] = {
        {"empty datagram", {}},
        {"short magic", {'q', 'z', 'v'}},
        {"bad magic", cat({{'q', 'z', 'v', 'x', 0x72, 0x77}, word})},
        {"bad rw", cat({{'q', 'z', 'v', 't', 0x72, 0x78}, word})},
        {"no command", kHead},
        {"partial command head", cat({kHead, {0x00, 0x06, 0x80}})},
        {"word value missing", cat({kHead, {0x00, 0x06, 0x80, 0x00, 0x00, 0x00, 0x00}})},
        {"word then partial head", cat({kHead, word, {0x00}})},
        {"block count overruns", cat({kHead, {0x08, 0x10, 0xC0, 0x06, 0x00, 0x00, 1, 2, 3, 4}})},
        {"block count overruns by one",
         cat({kHead, {0x08, 0x10, 0xC0, 0x04, 0x00, 0x00, 1, 2, 3}})},
        {"odd block count", cat({kHead, {0x08, 0x10, 0xC0, 0x03, 0x00, 0x00, 1, 2, 3}})},
        {"block above 1000", block1002},
        {"unknown kind 0x4", cat({kHead, {0x00, 0x06, 0x40, 0x00, 0x00, 0x00, 0x00, 0x20}})},
        {"unknown kind 0x0", cat({kHead, {0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20}})},
        {"word write with a count", cat({kHead, {0x00, 0x06, 0x80, 0x02, 0x00, 0x00, 0x00, 0x20}})},
        {"block then word", cat({kHead, block4, word})},
        {"block then one byte", cat({kHead, block4, {0x00}})},
        {"word then block", cat({kHead, word, block4})},
        {"two blocks", cat({kHead, block4, block4})},
    };
    for (const auto& c : cases) {
        // Each frame lives in a heap buffer of exactly its size, so a read past it trips ASan.
        const Frame exact(c.frame);
        EXPECT_FALSE(parseRegisterFrame(exact).has_value()) << c.name;
    }
}

}  // namespace
}  // namespace brisel
