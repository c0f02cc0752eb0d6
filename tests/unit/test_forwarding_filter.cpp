/*
 * Checks both ways of writing the PC's MAC and address into a device's registers, and the decoding
 * of those registers back into a filter. The client sends one 20-byte block starting at register
 * 0x001A; the relay setup sends eight single-register writes in one frame. The first tests pin the
 * exact bytes on the wire. The later ones capture a sent frame, replay it into a simulated
 * register file with applyFrame and decode the result, so that writer and reader are held to the
 * same layout.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "common/wire/forwarding_filter.h"
#include "common/wire/ipv4_address.h"
#include "common/wire/register_frame.h"
#include "tests/unit/recording_sender.h"

namespace brisel {
namespace {

using Frame = std::vector<std::uint8_t>;
using RegisterFile = std::array<std::uint16_t, 0x10000>;

const MacAddress kPcMac = {0x00, 0x1B, 0x21, 0x3C, 0x4D, 0x5E};
const std::uint32_t kPcAddress = ipv4FromOctets(192, 168, 1, 20);

// What a device does with a register frame: each pair of bytes fills the next register,
// the first byte of the pair being the more significant one.
void applyFrame(RegisterFile& regs, Bytes datagram) {
    const auto commands = parseRegisterFrame(datagram);
    // A fatal assertion leaves only this helper; the calling test goes on with the registers as
    // they were.
    ASSERT_TRUE(commands.has_value());
    for (const auto& c : *commands) {
        // The bound skips an odd last byte, which has no partner to make a register.
        for (std::size_t i = 0; i + 1 < c.data.size(); i += 2) {
            // Bytes 4 and 5 of the client block, 0x4D and 0x5E, put 0x4D5E into 0x001A + 2 =
            // 0x001C. The mask wraps a run that passes 0xFFFF round to register 0.
            regs[(c.reg + i / 2) & 0xFFFF] = getU16Be(c.data, i);
        }
    }
}

TEST(ForwardingFilter, ClientBlockBytes) {
    const auto block = buildForwardingFilterBlock(kPcMac, kPcAddress);
    const Frame expected = {0x00, 0x1B, 0x21, 0x3C, 0x4D, 0x5E,  // PC MAC
                            192,  168,  1,    20,                // PC address
                            0x70, 0x72,                          // 'p' 'r'
                            0x00, 0x00, 0x00, 0x00,              //
                            0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(block.size(), 20u);
    EXPECT_EQ(Frame(block.begin(), block.end()), expected);
}

TEST(ForwardingFilter, ClientWriteIsOneBlockWriteTo001A) {
    test::RecordingSender sender;
    const std::uint32_t device = ipv4FromOctets(192, 168, 1, 50);
    WriteForwardingFilter(sender, device, kPcMac, kPcAddress);
    ASSERT_EQ(sender.sent.size(), 1u);
    EXPECT_EQ(sender.sent[0].addressNet, device);
    EXPECT_EQ(sender.sent[0].port, kDevicePort);
    // The 20-byte block follows 12 bytes of framing: 6 at the start of the frame and 6 for the
    // command, whose register number stands at bytes 6 and 7.
    ASSERT_EQ(sender.sent[0].bytes.size(), 32u);
    EXPECT_EQ(sender.sent[0].bytes[6], 0x00);
    EXPECT_EQ(sender.sent[0].bytes[7], 0x1A);
    EXPECT_EQ(sender.sent[0].bytes[8], 0xC0);
    // 0x14 is 20, the size of the block.
    EXPECT_EQ(sender.sent[0].bytes[9], 0x14);
}

TEST(ForwardingFilter, RelaySetupFrameBytes) {
    const auto frame = buildRelaySetupFrame(kPcMac, kPcAddress);
    const Frame expected = {
        'q',  'z',  'v',  't',  0x72, 0x77,              //
        0x00, 0x06, 0x80, 0x00, 0x00, 0x00, 0x00, 0x20,  // 0x0006 = 0x0020
        0x00, 0x22, 0x80, 0x00, 0x00, 0x00, 0xFF, 0xFF,  // 0x0022 = 0xFFFF
        0x00, 0x23, 0x80, 0x00, 0x00, 0x00, 0xFF, 0xFF,  // 0x0023 = 0xFFFF
        0x00, 0x1A, 0x80, 0x00, 0x00, 0x00, 0x00, 0x1B,  // MAC bytes 0, 1
        0x00, 0x1B, 0x80, 0x00, 0x00, 0x00, 0x21, 0x3C,  // MAC bytes 2, 3
        0x00, 0x1C, 0x80, 0x00, 0x00, 0x00, 0x4D, 0x5E,  // MAC bytes 4, 5
        0x00, 0x1D, 0x80, 0x00, 0x00, 0x00, 192,  168,   // first, second octet
        0x00, 0x1E, 0x80, 0x00, 0x00, 0x00, 1,    20,    // third, fourth octet
    };
    // Six leading bytes and eight commands of eight bytes each: 6 + 8 * 8 = 70.
    EXPECT_EQ(frame.size(), 70u);
    EXPECT_EQ(Frame(frame.begin(), frame.end()), expected);
}

// A zero MAC and address are still written out as zeros, so the frame keeps its length and command
// order.
TEST(ForwardingFilter, RelaySetupWithoutAdapterIsStill70Bytes) {
    test::RecordingSender sender;
    WriteRelaySetup(sender, ipv4FromOctets(10, 0, 0, 9), MacAddress{}, 0);
    ASSERT_EQ(sender.sent.size(), 1u);
    EXPECT_EQ(sender.sent[0].port, kDevicePort);
    ASSERT_EQ(sender.sent[0].bytes.size(), 70u);
    EXPECT_EQ(Frame(sender.sent[0].bytes.begin() + 6, sender.sent[0].bytes.begin() + 14),
              (Frame{0x00, 0x06, 0x80, 0x00, 0x00, 0x00, 0x00, 0x20}));
    // Three commands come before the MAC, so its first one starts at 6 + 3 * 8 = 30; the last five
    // commands fill the remaining 40 bytes.
    EXPECT_EQ(Frame(sender.sent[0].bytes.begin() + 30, sender.sent[0].bytes.end()),
              (Frame{0x00, 0x1A, 0x80, 0,    0,    0,    0,    0, 0x00, 0x1B, 0x80, 0,    0,    0,
                     0,    0,    0x00, 0x1C, 0x80, 0,    0,    0, 0,    0,    0x00, 0x1D, 0x80, 0,
                     0,    0,    0,    0,    0x00, 0x1E, 0x80, 0, 0,    0,    0,    0}));
}

// Device side -------------------------------------------------------------------------------

TEST(DecodeForwardingFilter, ClientBlockRoundTrip) {
    test::RecordingSender sender;
    WriteForwardingFilter(sender, 1, kPcMac, kPcAddress);
    // The register file takes 128 KiB, so it is kept on the heap and not on the test's stack.
    auto regs = std::make_unique<RegisterFile>();
    regs->fill(0);
    applyFrame(*regs, sender.sent.at(0).bytes);
    // Block bytes 10 and 11 land five registers after 0x001A, and the closing 0xFF bytes land in
    // 0x0022 and 0x0023.
    EXPECT_EQ((*regs)[0x001F], 0x7072);
    EXPECT_EQ((*regs)[0x0022], 0xFFFF);
    EXPECT_EQ((*regs)[0x0023], 0xFFFF);

    const ForwardingFilter f = decodeForwardingFilter(*regs);
    EXPECT_EQ(f.pcMac, kPcMac);
    // The address is joined from two registers: 0x001D holds 0xC0A8 (192, 168) and 0x001E holds
    // 0x0114 (1, 20).
    EXPECT_EQ(f.pcAddressNet, kPcAddress);
    EXPECT_EQ(f.match, kForwardMatch);
}

// The relay frame writes 0x001A to 0x001E but not 0x001F, so the match value has to be there
// beforehand and must survive the write.
TEST(DecodeForwardingFilter, RelaySetupKeepsTheMatchRegister) {
    test::RecordingSender sender;
    WriteRelaySetup(sender, 1, kPcMac, kPcAddress);
    auto regs = std::make_unique<RegisterFile>();
    regs->fill(0);
    (*regs)[0x001F] = 0x7072;  // as a previous client write or the device's own default left it
    applyFrame(*regs, sender.sent.at(0).bytes);
    EXPECT_EQ((*regs)[kRelayModeRegister], kRelayModeValue);

    const ForwardingFilter f = decodeForwardingFilter(*regs);
    EXPECT_EQ(f.pcMac, kPcMac);
    EXPECT_EQ(f.pcAddressNet, kPcAddress);
    EXPECT_EQ(f.match, kForwardMatch);
}

// The view ends after the three MAC registers. The address at 0x001D and 0x001E and the match at
// 0x001F lie past its end and must decode as zero instead of being read out of bounds.
TEST(DecodeForwardingFilter, ShortRegisterViewReadsAsZero) {
    const std::vector<std::uint16_t> regs(0x001D, 0xABCD);  // holds 0x0000..0x001C only
    const ForwardingFilter f = decodeForwardingFilter(regs);
    EXPECT_EQ(f.pcMac, (MacAddress{0xAB, 0xCD, 0xAB, 0xCD, 0xAB, 0xCD}));
    EXPECT_EQ(f.pcAddressNet, 0u);
    EXPECT_EQ(f.match, (std::array<std::uint8_t, 2>{0, 0}));
}

}  // namespace
}  // namespace brisel
