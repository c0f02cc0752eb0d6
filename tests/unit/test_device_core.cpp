/*
 * Drives the emulated device core with hand-built Ethernet frames and checks what it sends, stores
 * and counts. A register frame goes inside a UDP datagram into handleFrame; whatever the device
 * transmits in answer collects in device.sent until take() empties it. Stream tests join devices
 * on a TestLan: setUpStream writes the descriptors of both ends through the LAN's PC, lan.run lets
 * time pass and returns the frames seen, and playing() reads from the received audio pattern which
 * device and channel it came from. Descriptors and the forwarding filter must be written before
 * the traffic that depends on them, and counters run on through a test, so later checks build on
 * earlier steps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "common/wire/announcement.h"
#include "common/wire/forwarding_filter.h"
#include "common/wire/raw_frame.h"
#include "common/wire/register_frame.h"
#include "common/wire/stream_descriptor.h"
#include "device/arp.h"
#include "device/device_core.h"
#include "device/stream_payload.h"
#include "tests/unit/device_test_support.h"

namespace brisel {
namespace {

using test::Frame;
using test::TestDevice;
using test::TestLan;

// The first octet 0x02 marks a locally administered unicast address, so these test MACs cannot
// coincide with one assigned to real hardware.
constexpr MacAddress kGatewayMac = {0x02, 0x99, 0x00, 0x00, 0x00, 0x01};
constexpr MacAddress kPcMac = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};

// Builds into a buffer of the largest register frame size and returns just the n bytes written.
// The result is the bare register frame; writeFrame wraps it in the datagram that the device
// expects.
Frame blockWrite(std::uint16_t reg, Bytes data) {
    std::array<std::uint8_t, kMaxRegisterFrame> out{};
    const std::size_t n = buildBlockWrite(reg, data, out);
    return Frame(out.begin(), out.begin() + n);
}

// Delivers a register frame from the PC to the device.
void writeFrame(TestDevice& device, Bytes registerFrame, Nanos now = kSecond) {
    // Source is the PC's address and port, destination the device's own address and its register
    // port. The time matters to the caller only where a test also depends on the device's clock,
    // hence the default.
    device.core.handleFrame(test::datagramTo(device.config(), test::kPcAddress, test::kPcPort,
                                             kDevicePort, registerFrame),
                            now);
}

// Copies the words into a vector of its own, so a snapshot taken before a write keeps the old
// values and can be compared with one taken afterwards.
std::vector<std::uint16_t> allRegisters(const TestDevice& device) {
    const auto words = device.core.registers().words();
    return {words.begin(), words.end()};
}

// Keeps the order of the input. Frames that do not parse as UDP, such as ARP, are skipped rather
// than reported, so an empty result means that no matching datagram was seen.
std::vector<Frame> udpFramesTo(const std::vector<Frame>& frames, std::uint32_t address,
                               std::uint16_t port) {
    std::vector<Frame> out;
    for (const Frame& frame : frames) {
        const auto udp = parseUdpFrame(frame);
        if (udp && udp->destinationAddress == address && udp->destinationPort == port) {
            out.push_back(frame);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// ARP

TEST(DeviceCore, AnswersArpForItsOwnAddressOnly) {
    TestDevice device(test::deviceConfig("A", 20));
    const MacAddress askerMac = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};
    const std::uint32_t asker = ipv4FromOctets(10, 0, 0, 1);

    device.core.handleFrame(buildArpRequest(askerMac, asker, ipv4FromOctets(10, 0, 0, 20)), 0);
    ASSERT_EQ(device.sent.size(), 1u);
    const Frame& reply = device.sent[0];
    // The offsets are the ARP fields behind the 14-byte Ethernet header: operation at 14 + 6 = 20,
    // sender MAC at 14 + 8 = 22, sender address at 14 + 14 = 28 and target address at 14 + 24 =
    // 38.
    EXPECT_EQ(Frame(reply.begin(), reply.begin() + 6), Frame(askerMac.begin(), askerMac.end()));
    EXPECT_EQ(getU16Be(reply, 12), kEtherTypeArp);
    EXPECT_EQ(getU16Be(reply, 20), 2);  // reply
    EXPECT_EQ(Frame(reply.begin() + 22, reply.begin() + 28),
              Frame(device.config().mac.begin(), device.config().mac.end()));
    EXPECT_EQ(getIpv4(reply, 28), device.config().address);
    EXPECT_EQ(getIpv4(reply, 38), asker);

    // Empties the list of sent frames, so the check at the end speaks for the next two frames
    // alone. The counter is not reset and must therefore still read 1.
    device.take();
    device.core.handleFrame(buildArpRequest(askerMac, asker, ipv4FromOctets(10, 0, 0, 21)), 0);
    // An ARP reply that names the device's address is no request.
    Frame notARequest = buildArpRequest(askerMac, asker, device.config().address);
    // Byte 21 is the low byte of the big-endian operation field; 2 turns the request into a reply
    // while the target address stays the device's own.
    notARequest[21] = 2;
    device.core.handleFrame(notARequest, 0);
    EXPECT_TRUE(device.sent.empty());
    EXPECT_EQ(device.core.counters().arpRepliesSent, 1u);
}

// ---------------------------------------------------------------------------------------------
// Register frames

TEST(DeviceCore, BlockAndWordWritesChangeTheRegisterFile) {
    TestDevice device(test::deviceConfig("A", 20));
    writeFrame(device, blockWrite(0x0810, std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    // Data bytes pair up high byte first and run on into the following registers: 1, 2 give 0x0102
    // in 0x0810, and 3, 4 give 0x0304 in 0x0811.
    EXPECT_EQ(device.core.registers().get(0x0810), 0x0102);
    EXPECT_EQ(device.core.registers().get(0x0811), 0x0304);

    // Word writes carry a register number with each value, so one frame can set registers that do
    // not adjoin, which a block write cannot.
    const std::pair<std::uint16_t, std::uint16_t> writes[] = {{0x0006, 0x0020}, {0x0022, 0xFFFF}};
    std::array<std::uint8_t, 64> out{};
    const std::size_t n = buildWordWrites(writes, out);
    writeFrame(device, Bytes(out).first(n));
    EXPECT_EQ(device.core.registers().get(0x0006), 0x0020);
    EXPECT_EQ(device.core.registers().get(0x0022), 0xFFFF);

    // An odd write is padded by the writer; the last register gets the pad byte.
    writeFrame(device, blockWrite(0x0100, std::array<std::uint8_t, 3>{0xAA, 0xBB, 0xCC}));
    // Three bytes take two registers: 0xAA 0xBB fill 0x0100, and 0xCC becomes the high byte of
    // 0x0101 with a zero pad byte below it.
    EXPECT_EQ(device.core.registers().get(0x0101), 0xCC00);

    // The counter goes by frames and not by registers: the frame with two word writes counts once,
    // which with the two block writes makes 3.
    EXPECT_EQ(device.core.counters().registerFramesApplied, 3u);
    EXPECT_TRUE(device.sent.empty()) << "register writes are never answered";
}

// Writes longer than what is left of the register file fill it up to its last register and no
// further: nothing wraps round to register 0. A block of more than 1000 bytes (the longest the
// builders make; a hand-made frame may announce up to 4095) is refused whole.
TEST(DeviceCore, AWriteRunningPastTheLastRegisterStopsThere) {
    // `bytes` is both the count announced in the command and the amount of data that follows, so
    // size and position are the sole reasons for a different outcome. With 1000 bytes at 0xFE10,
    // 500 words are sent but just 496 registers are left up to 0xFFFF, so the last 4 words are
    // dropped.
    struct Case {
        const char* what;
        std::uint16_t first;
        std::size_t bytes;
        bool applied;
    } cases[] = {
        {"8 bytes at 0xFFFE", 0xFFFE, 8, true},
        {"1000 bytes at 0xFFFF", 0xFFFF, 1000, true},
        {"1000 bytes at 0xFE10", 0xFE10, 1000, true},
        {"1002 bytes at 0x0400", 0x0400, 1002, false},
        {"4094 bytes at 0xFC00", 0xFC00, 4094, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDevice device(test::deviceConfig("A", 20));
        const auto before = allRegisters(device);
        // The frame is made by hand because the builder stops at 1000 bytes. A valid two-byte
        // write supplies the 12-byte head with the first register in it; the count is then patched
        // and the data appended.
        Frame frame = blockWrite(c.first, std::array<std::uint8_t, 2>{});
        frame.resize(12);
        // The high four bits hold the command kind, 0xC for a block write, and the low twelve the
        // byte count. 1000 is 0x3E8 and gives 0xC3 0xE8; 4094 is 0xFFE and gives 0xCF 0xFE.
        frame[8] = static_cast<std::uint8_t>(0xC0 | (c.bytes >> 8));
        frame[9] = static_cast<std::uint8_t>(c.bytes & 0xFF);
        for (std::size_t i = 0; i < c.bytes; ++i) frame.push_back(static_cast<std::uint8_t>(i));
        writeFrame(device, frame);
        EXPECT_EQ(device.core.counters().registerFramesApplied, c.applied ? 1u : 0u);
        EXPECT_EQ(device.core.counters().malformedRegisterFrames, c.applied ? 0u : 1u);
        const auto after = allRegisters(device);
        // Goes through the whole register file and not just the target range, so a write that
        // wrapped round to register 0 would show up here.
        for (std::size_t r = 0; r < after.size(); ++r) {
            const std::size_t k = r - c.first;  // the word of the write that lands on r
            // For r below c.first the unsigned subtraction above wraps and k has no meaning, so r
            // < c.first is tested before k is used. The last condition is true for registers
            // beyond the end of the data.
            if (!c.applied || r < c.first || 2 * k + 1 >= c.bytes) {
                ASSERT_EQ(after[r], before[r]) << "register " << r;
            } else {
                // Data byte i has the value i modulo 256. For 8 bytes at 0xFFFE, register 0xFFFF
                // has k = 1 and must hold bytes 2 and 3, 0x0203; at k = 200 the values have
                // wrapped and give 0x9091.
                ASSERT_EQ(after[r], ((2 * k) & 0xFF) << 8 | ((2 * k + 1) & 0xFF))
                    << "register " << r;
            }
        }
    }
}

TEST(DeviceCore, RegisterFramesForAnotherAddressOrPortAreNotApplied) {
    TestDevice device(test::deviceConfig("A", 20));
    const Frame frame = blockWrite(0x0006, std::array<std::uint8_t, 2>{0x00, 0x20});
    // The copy differs from the device's configuration in nothing but the address, so the first
    // datagram tests the address check alone. The second goes to the right address but to port
    // 4441.
    DeviceConfig other = device.config();
    other.address = ipv4FromOctets(10, 0, 0, 21);
    device.core.handleFrame(test::datagramTo(other, test::kPcAddress, 19001, 4440, frame), 0);
    device.core.handleFrame(test::datagramTo(device.config(), test::kPcAddress, 19001, 4441, frame),
                            0);
    EXPECT_EQ(device.core.registers().get(0x0006), 0);
}

TEST(DeviceCore, MalformedRegisterFramesChangeNothing) {
    TestDevice device(test::deviceConfig("A", 20));
    // Puts some non-zero content into the register file first, so damage that cleared registers
    // would be noticed as well as damage that wrote to them.
    writeFrame(device, blockWrite(0x0400, std::array<std::uint8_t, 4>{9, 9, 9, 9}));
    const auto before = allRegisters(device);
    // The base frame is valid and would change registers 0x0006 and 0x0007, so a command that was
    // applied in spite of its damage would show in the comparison.
    const Frame good = blockWrite(0x0006, std::array<std::uint8_t, 4>{0x12, 0x34, 0x56, 0x78});

    std::vector<std::pair<std::string, Frame>> cases;
    // Each altered case starts again from the valid frame, so the damage does not add up and each
    // refusal has one cause.
    Frame f = good;
    f[0] = 'Q';
    cases.emplace_back("bad magic", f);
    f = good;
    f[5] = 'x';
    cases.emplace_back("bad 'rw'", f);
    f = good;
    f[9] = 0x08;  // count 8, but only 4 data bytes follow
    cases.emplace_back("count overruns the datagram", f);
    f = good;
    // The kind sits in the high four bits of byte 8, where the valid block write has 0xC.
    f[8] = 0x40;  // kind 4
    cases.emplace_back("unknown kind", f);
    f = good;
    f[8] = 0xCF;
    f[9] = 0xFF;  // 4095 bytes
    cases.emplace_back("count far beyond the frame", f);
    cases.emplace_back("head only", Frame(good.begin(), good.begin() + 6));
    // The command's kind and count take up bytes 8 and 9; a frame of 9 bytes ends between the two.
    cases.emplace_back("truncated command head", Frame(good.begin(), good.begin() + 9));
    cases.emplace_back("empty", Frame{});
    for (const auto& [what, frame] : cases) {
        SCOPED_TRACE(what);
        writeFrame(device, frame);
        EXPECT_EQ(allRegisters(device), before);
    }
    // Each case must count exactly once, the empty datagram included. The valid write at the start
    // of the test does not count here.
    EXPECT_EQ(device.core.counters().malformedRegisterFrames, cases.size());
    EXPECT_TRUE(device.sent.empty());
}

// ---------------------------------------------------------------------------------------------
// Raw transmit register

TEST(DeviceCore, RawFramePutsTheFrameOnTheWireWithChecksumsFilledIn) {
    TestDevice device(test::deviceConfig("A", 20));
    RawFrameParams params;
    params.gatewayMac = kGatewayMac;
    params.deviceMac = device.config().mac;
    params.deviceAddressNet = device.config().address;
    params.destinationAddressNet = ipv4FromOctets(198, 51, 100, 7);
    params.enginePort = 14350;
    params.destinationPort = 7002;
    Frame payload(120, 0);
    payload[0] = 'p';
    payload[1] = 'r';
    payload[2] = 'e';
    std::array<std::uint8_t, kRawFrameBuffer> raw{};
    // The block is a two-byte length followed by a complete Ethernet frame, which is why the sizes
    // and offsets below are shifted by 2.
    const std::size_t rawSize = buildRawFrame(params, payload, raw);
    // Taken after the device is created and before the transmit write, so the comparison below
    // shows whether the block was also stored as register contents.
    const auto before = allRegisters(device);

    writeFrame(device, blockWrite(kRawTransmitRegister, Bytes(raw).first(rawSize)));

    ASSERT_EQ(device.sent.size(), 1u);
    const Frame& sent = device.sent[0];
    ASSERT_EQ(sent.size(), rawSize - 2);
    // Every byte as written except the two checksum fields.
    Frame expected(raw.begin() + 2, raw.begin() + rawSize);
    // Bytes 24 and 25 are the IPv4 header checksum (14 + 10), 40 and 41 the UDP checksum (14 + 20
    // + 6). Copying them from the sent frame takes them out of the comparison; the two validity
    // checks below cover them instead.
    expected[24] = sent[24];
    expected[25] = sent[25];
    expected[40] = sent[40];
    expected[41] = sent[41];
    EXPECT_EQ(sent, expected);
    EXPECT_TRUE(test::ipv4HeaderChecksumValid(sent));
    EXPECT_TRUE(test::udpChecksumValid(sent));
    const auto udp = parseUdpFrame(sent);
    ASSERT_TRUE(udp.has_value());
    EXPECT_EQ(udp->sourceAddress, device.config().address);
    EXPECT_EQ(udp->sourcePort, 14350);
    EXPECT_EQ(udp->destinationPort, 7002);
    EXPECT_EQ(device.core.counters().rawFramesSent, 1u);
    EXPECT_EQ(allRegisters(device), before) << "0x0EFF is a transmit port, not storage";

    // A block that announces more than it holds is no frame.
    raw[1] = static_cast<std::uint8_t>(raw[1] + 10);
    // Removes the first frame, so the empty list below proves that the second write sent nothing.
    // The low length byte was raised by ten while the data stayed the same length, so the
    // announced frame runs past the end of the block.
    device.take();
    writeFrame(device, blockWrite(kRawTransmitRegister, Bytes(raw).first(rawSize)));
    EXPECT_TRUE(device.sent.empty());
    EXPECT_EQ(device.core.counters().rawFramesRejected, 1u);
}

// ---------------------------------------------------------------------------------------------
// Forwarding filter

TEST(DeviceCore, ForwardsMatchingDatagramsToThePcUnchangedButForTheDestination) {
    TestDevice device(test::deviceConfig("A", 20));
    const std::uint32_t remote = ipv4FromOctets(203, 0, 113, 5);
    Frame packet(120, 0x41);
    packet[0] = 'p';
    packet[1] = 'r';

    // Without a PC in the filter nothing is forwarded.
    device.core.handleFrame(test::datagramTo(device.config(), remote, 14350, 14367, packet), 0);
    EXPECT_TRUE(device.sent.empty());
    // A datagram that matches while no PC is set is counted here, which tells it apart from one
    // whose first bytes do not match.
    EXPECT_EQ(device.core.counters().datagramsNotForwarded, 1u);

    writeFrame(device, blockWrite(kForwardingFilterRegister,
                                  buildForwardingFilterBlock(kPcMac, test::kPcAddress)));
    // Same contents as the datagram that went nowhere above, so the filter write is the one thing
    // that makes the difference.
    const Frame in = test::datagramTo(device.config(), remote, 14350, 14367, packet);
    device.core.handleFrame(in, 0);
    ASSERT_EQ(device.sent.size(), 1u);
    const Frame& out = device.sent[0];
    const auto udp = parseUdpFrame(out);
    ASSERT_TRUE(udp.has_value());
    // The device puts in the PC's MAC and address as destination and its own MAC as source. The
    // IPv4 source address and both ports stay, so the PC sees the datagram as coming from the
    // remote host.
    EXPECT_EQ(udp->destinationMac, kPcMac);
    EXPECT_EQ(udp->sourceMac, device.config().mac);
    EXPECT_EQ(udp->destinationAddress, test::kPcAddress);
    EXPECT_EQ(udp->sourceAddress, remote);
    EXPECT_EQ(udp->sourcePort, 14350);
    EXPECT_EQ(udp->destinationPort, 14367);
    EXPECT_EQ(Frame(udp->payload.begin(), udp->payload.end()), packet);
    // The destination address is part of the IPv4 header and also of the pudding of fields summed
    // for UDP, so replacing it makes both old checksums wrong; both have to be brought up to date.
    EXPECT_TRUE(test::ipv4HeaderChecksumValid(out));
    EXPECT_TRUE(test::udpChecksumValid(out));

    // Other datagrams stay with the device.
    device.take();
    // Both match bytes count: this datagram still begins with 'p' but has 'x' second. The next one
    // is a single 'p', too short to hold both bytes.
    Frame other = packet;
    other[1] = 'x';
    device.core.handleFrame(test::datagramTo(device.config(), remote, 14350, 14367, other), 0);
    device.core.handleFrame(
        test::datagramTo(device.config(), remote, 14350, 14367, Bytes(packet).first(1)), 0);
    EXPECT_TRUE(device.sent.empty());
    // Still 1 from the datagram forwarded earlier, since counters run on when the sent frames are
    // taken.
    EXPECT_EQ(device.core.counters().datagramsForwarded, 1u);
}

TEST(DeviceCore, MatchBytesComeFromRegister001F) {
    TestDevice device(test::deviceConfig("A", 20));
    // The server's set-up writes PC MAC and address and register 0x0006, not the match bytes:
    // 'p','r' stays in force.
    const auto setup = buildRelaySetupFrame(kPcMac, test::kPcAddress);
    writeFrame(device, setup);
    EXPECT_EQ(device.core.registers().get(0x0006), kRelayModeValue);
    const std::uint32_t remote = ipv4FromOctets(203, 0, 113, 5);
    const Frame pr = {'p', 'r', 'w', 0};
    const Frame xy = {'x', 'y', 'w', 0};
    device.core.handleFrame(test::datagramTo(device.config(), remote, 1000, 14367, pr), 0);
    // take() returns the frames and empties the list in one step, so each check in this test
    // counts the frames of the datagram just before it.
    EXPECT_EQ(device.take().size(), 1u);

    // One register holds both match bytes, the first in its high byte: 'x', 'y' give 0x7879. The
    // PC's MAC and address are not touched and stay in force.
    writeFrame(device, blockWrite(0x001F, std::array<std::uint8_t, 2>{'x', 'y'}));
    device.core.handleFrame(test::datagramTo(device.config(), remote, 1000, 14367, pr), 0);
    EXPECT_TRUE(device.take().empty());
    device.core.handleFrame(test::datagramTo(device.config(), remote, 1000, 14367, xy), 0);
    EXPECT_EQ(device.take().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Stream slots

struct StreamCase {
    const char* name;
    // Selects which of the two descriptor styles is built; the styles differ in the IPv4 checksum
    // placed in the header template, which the test relies on below.
    DescriptorWriter writer;
    // Slot that the descriptor is written to. The device repeats the number in byte 10 of each
    // packet's payload.
    std::size_t slot;
    std::uint16_t sourcePort;
};

class StreamTransmit : public ::testing::TestWithParam<StreamCase> {};

// Writes one transmit descriptor and compares the packets that come out with a locally built copy
// of it, once for each writer.
TEST_P(StreamTransmit, PacketsFollowTheHeaderTemplateWithValidChecksums) {
    const StreamCase& c = GetParam();
    TestDevice device(test::deviceConfig("Alpha", 20));
    TestLan lan({&device});
    TransmitDescriptorParams params;
    params.gatewayMac = kGatewayMac;
    params.deviceMac = device.config().mac;
    params.deviceAddressNet = device.config().address;
    params.destinationAddressNet = ipv4FromOctets(198, 51, 100, 9);
    params.sourcePort = c.sourcePort;
    params.destinationPort = 14380;
    // Deliberately not in ascending order: block k must carry channels[k], so a device that sorted
    // the channels would fail.
    const std::vector<std::uint8_t> channels = {3, 1};
    // Built from the same arguments as the descriptor written on the next line, so its bytes can
    // serve as the reference for the header checks below.
    const auto descriptor = buildTransmitDescriptor(params, channels, c.writer);
    WriteTransmitDescriptor(lan.pc(), c.slot, params, channels, c.writer);

    // The device sends a packet every 10 ms, so about ten fall into 100 ms. One more or less is
    // allowed for where the first falls in that time.
    const auto sent = udpFramesTo(lan.run(100 * kMillisecond), params.destinationAddressNet, 14380);
    ASSERT_GE(sent.size(), 9u);
    ASSERT_LE(sent.size(), 11u);
    std::uint32_t previousSequence = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const Frame& frame = sent[i];
        // 42 bytes of Ethernet, IPv4 and UDP headers, 12 bytes of stream header and two audio
        // blocks of 144 bytes make 342.
        ASSERT_EQ(frame.size(), 42 + 144 * 2 + 12u);
        // The header is the template's, checksum fields aside.
        for (std::size_t b = 0; b < 42; ++b) {
            // The header template begins at byte 16 of the descriptor, so frame byte b is compared
            // with descriptor[16 + b]. The checksum bytes are left out because the device computes
            // them.
            if (b == 24 || b == 25 || b == 40 || b == 41) continue;
            ASSERT_EQ(frame[b], descriptor[16 + b]) << "byte " << b;
        }
        EXPECT_TRUE(test::ipv4HeaderChecksumValid(frame));
        EXPECT_TRUE(test::udpChecksumValid(frame));
        // With the client's descriptor the recomputed IPv4 checksum must equal the one in the
        // template at 16 + 24 = 40. The server's template gives no such guarantee, so validity is
        // checked for it instead.
        if (c.writer == DescriptorWriter::Client) {
            EXPECT_EQ(frame[24], descriptor[40]);  // the client's checksum was right already
            EXPECT_EQ(frame[25], descriptor[41]);
        }
        const Bytes payload = Bytes(frame).subspan(42);
        // The stream header begins right behind the 42 template bytes, at 16 + 42 = 58 in the
        // descriptor; its first six bytes are sent as written there.
        EXPECT_TRUE(std::equal(payload.begin(), payload.begin() + 6, descriptor.begin() + 58));
        EXPECT_EQ(payload[10], c.slot);
        if (i > 0) {
            // Consecutive packets differ by exactly one. The first has no predecessor to compare
            // with, so any starting number is accepted.
            EXPECT_EQ(streamPacketSequence(payload), previousSequence + 1);
        }
        previousSequence = streamPacketSequence(payload);
        ASSERT_EQ(streamBlockCount(payload), 2u);
        for (std::size_t k = 0; k < 2; ++k) {
            // A channel that receives nothing is sent with a generated pattern that encodes
            // address, name and channel of its origin. That makes it possible to read from the
            // audio itself where it came from.
            const auto origin = readPatternBlock(streamBlock(payload, k));
            ASSERT_TRUE(origin.has_value());
            EXPECT_EQ(origin->address, device.config().address);
            EXPECT_EQ(origin->name, "Alpha");
            EXPECT_EQ(origin->channel, channels[k]);
            EXPECT_TRUE(origin->samplesIntact);
        }
    }
}

// The name of each case becomes the suffix of its test name, so names have to be unique and free
// of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Writers, StreamTransmit,
                         ::testing::Values(StreamCase{"client", DescriptorWriter::Client, 0, 14350},
                                           StreamCase{"server", DescriptorWriter::Server, 7,
                                                      relayPort(7)}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sets up a stream from channels `txChannels` of `from` to channels `rxChannels` of `to` in
// slot `slot` of both, through their register frames.
void setUpStream(TestLan& lan, TestDevice& from, const std::vector<std::uint8_t>& txChannels,
                 TestDevice& to, const std::vector<std::uint8_t>& rxChannels, std::size_t slot,
                 DescriptorWriter writer, std::uint16_t port) {
    TransmitDescriptorParams tx;
    tx.gatewayMac = to.config().mac;  // same LAN: straight to the receiving device
    tx.deviceMac = from.config().mac;
    tx.deviceAddressNet = from.config().address;
    tx.destinationAddressNet = to.config().address;
    // Both ends use the same port. The receiver compares the destination port with its localPort,
    // so the two must agree for the stream to be played.
    tx.sourcePort = port;
    tx.destinationPort = port;
    WriteTransmitDescriptor(lan.pc(), slot, tx, txChannels, writer);
    ReceiveStreamParams rx;
    rx.deviceAddressNet = to.config().address;
    // The receiver accepts the stream from this address alone. For a relayed stream this is the
    // relay, not the device the audio began at.
    rx.sourceAddressNet = from.config().address;
    rx.localPort = port;
    rx.clockWord = clockWordFor(ClockMode::Interpolation);
    // The slot is a single byte in the receive record, so it must stay below 256 to survive the
    // cast.
    rx.slot = static_cast<std::uint8_t>(slot);
    WriteReceiveDescriptor(lan.pc(), rx, rxChannels);
}

// Channel numbers start at 1 and the state array at 0, so channel 0 must not be passed. The result
// is empty both when nothing is being received and when the block holds no readable pattern.
std::optional<BlockOrigin> playing(const TestDevice& device, std::uint8_t channel) {
    const ChannelState& state = device.core.channels()[channel - 1];
    if (!state.playing) return std::nullopt;
    return readPatternBlock(*state.playing);
}

TEST(DeviceCore, PlaysBlockKOfAStreamOnTheKthReceiveChannel) {
    TestDevice a(test::deviceConfig("Alpha", 20));
    TestDevice b(test::deviceConfig("Bravo", 30));
    TestLan lan({&a, &b});
    setUpStream(lan, a, {1, 2, 3}, b, {7, 4, 6}, 0, DescriptorWriter::Client, 14350);
    lan.run(200 * kMillisecond);

    // Pairs of receive channel and origin channel: the lists {1, 2, 3} and {7, 4, 6} are joined by
    // position, so block 0 plays on channel 7, block 1 on 4 and block 2 on 6.
    const std::pair<std::uint8_t, std::uint8_t> expected[] = {{7, 1}, {4, 2}, {6, 3}};
    for (const auto& [rxChannel, origin] : expected) {
        SCOPED_TRACE(int(rxChannel));
        const auto block = playing(b, rxChannel);
        ASSERT_TRUE(block.has_value());
        EXPECT_EQ(block->address, a.config().address);
        EXPECT_EQ(block->name, "Alpha");
        EXPECT_EQ(block->channel, origin);
        const ChannelState& state = b.core.channels()[rxChannel - 1];
        // At one packet per 10 ms about 20 blocks arrive in 200 ms; 15 leaves room for the start
        // without accepting a stream that stutters.
        EXPECT_GE(state.blocksReceived, 15u);
        EXPECT_EQ(state.sequenceGaps, 0u);
        EXPECT_EQ(state.patternErrors, 0u);
    }
    EXPECT_FALSE(playing(b, 5).has_value()) << "channel 5 receives nothing: own pattern";
    EXPECT_EQ(b.core.receiveSlots()[0].descriptor.clockWord, 0x4000);
}

TEST(DeviceCore, StreamsFromAnotherSourceOrToAnotherPortAreNotPlayed) {
    TestDevice a(test::deviceConfig("Alpha", 20));
    TestDevice c(test::deviceConfig("Charlie", 40));
    TestDevice b(test::deviceConfig("Bravo", 30));
    TestLan lan({&a, &b, &c});
    // B expects slot 0 from A on port 14350; C sends to that port, A to another.
    setUpStream(lan, a, {3}, b, {5}, 0, DescriptorWriter::Client, 14350);
    TransmitDescriptorParams tx;
    tx.gatewayMac = b.config().mac;
    tx.deviceMac = c.config().mac;
    tx.deviceAddressNet = c.config().address;
    tx.destinationAddressNet = b.config().address;
    tx.sourcePort = 14350;
    tx.destinationPort = 14350;
    WriteTransmitDescriptor(lan.pc(), 0, tx, std::vector<std::uint8_t>{3},
                            DescriptorWriter::Client);
    // Starts from defaults again, so nothing from C's descriptor is carried over into A's.
    tx = {};
    tx.gatewayMac = b.config().mac;
    tx.deviceMac = a.config().mac;
    tx.deviceAddressNet = a.config().address;
    tx.destinationAddressNet = b.config().address;
    tx.sourcePort = 14350;
    tx.destinationPort = 14351;
    // Replaces the descriptor that setUpStream wrote to A's slot 0 before the LAN runs. From A the
    // address is right and the port wrong, from C the port is right and the address wrong.
    WriteTransmitDescriptor(lan.pc(), 0, tx, std::vector<std::uint8_t>{3},
                            DescriptorWriter::Client);
    lan.run(100 * kMillisecond);
    EXPECT_FALSE(playing(b, 5).has_value());
    EXPECT_EQ(b.core.counters().streamPacketsReceived, 0u);
    // Shows that packets did reach B and were turned away. Without this the two checks above would
    // also pass if nothing had been sent.
    EXPECT_GT(b.core.counters().datagramsIgnored, 0u);
}

TEST(DeviceCore, ARelayPassesTheOriginOfAChannelOnUnchanged) {
    TestDevice a(test::deviceConfig("Alpha", 20));
    TestDevice relay(test::deviceConfig("Relay", 50));
    TestDevice b(test::deviceConfig("Bravo", 30));
    TestLan lan({&a, &relay, &b});
    // A channel 3 -> relay channel 2 (relay slot 4, server descriptors) -> B channel 5.
    setUpStream(lan, a, {3}, relay, {2}, 4, DescriptorWriter::Server, relayPort(4));
    setUpStream(lan, relay, {2}, b, {5}, 4, DescriptorWriter::Server, relayPort(4));
    lan.run(300 * kMillisecond);

    const auto atRelay = playing(relay, 2);
    ASSERT_TRUE(atRelay.has_value());
    EXPECT_EQ(atRelay->name, "Alpha");
    const auto atB = playing(b, 5);
    ASSERT_TRUE(atB.has_value());
    // Address, name and channel in the pattern are A's even after two hops, because the relay
    // sends on the received samples instead of generating its own.
    EXPECT_EQ(atB->address, a.config().address);
    EXPECT_EQ(atB->name, "Alpha");
    EXPECT_EQ(atB->channel, 3);
    EXPECT_TRUE(atB->samplesIntact);
    const ChannelState& state = b.core.channels()[4];
    // The IPv4 sender is the relay, in contrast to the origin read from the samples. The two
    // differ as soon as a stream is relayed.
    EXPECT_EQ(state.lastSourceAddress, relay.config().address);
    EXPECT_EQ(state.sequenceGaps, 0u);
    EXPECT_EQ(state.patternErrors, 0u);

    // Relay channel 2 transmitted by a second slot carries A's audio as well, while relay
    // channel 1, which receives nothing, carries the relay's own pattern.
    setUpStream(lan, relay, {1, 2}, b, {7, 8}, 5, DescriptorWriter::Server, relayPort(5));
    lan.run(200 * kMillisecond);
    ASSERT_TRUE(playing(b, 7).has_value());
    EXPECT_EQ(playing(b, 7)->name, "Relay");
    EXPECT_EQ(playing(b, 7)->channel, 1);
    ASSERT_TRUE(playing(b, 8).has_value());
    EXPECT_EQ(playing(b, 8)->name, "Alpha");
    EXPECT_EQ(playing(b, 8)->channel, 3);
}

TEST(DeviceCore, ZeroedRecordsStopSendingAndPlaying) {
    TestDevice a(test::deviceConfig("Alpha", 20));
    TestDevice b(test::deviceConfig("Bravo", 30));
    TestLan lan({&a, &b});
    setUpStream(lan, a, {3}, b, {5}, 0, DescriptorWriter::Client, 14350);
    lan.run(100 * kMillisecond);
    ASSERT_TRUE(playing(b, 5).has_value());

    // Receive side first: B falls back to its own pattern at once although A keeps sending.
    ClearReceiveDescriptor(lan.pc(), b.config().address, 0);
    // A receive stream has two records, the descriptor and the binding, and both are cleared. The
    // checks follow without a lan.run between, so the effect must not wait for time to pass.
    ClearReceiveBinding(lan.pc(), b.config().address, 0);
    EXPECT_FALSE(playing(b, 5).has_value());
    EXPECT_FALSE(b.core.receiveSlots()[0].active);
    // Remembered while A is still sending. The count must stand still over the next 50 ms, in
    // which about five more packets are addressed to B.
    const auto received = b.core.counters().streamPacketsReceived;
    lan.run(50 * kMillisecond);
    EXPECT_EQ(b.core.counters().streamPacketsReceived, received);

    ClearTransmitDescriptor(lan.pc(), a.config().address, 0);
    EXPECT_TRUE(lan.run(100 * kMillisecond).empty()) << "nothing is sent any more";
    EXPECT_FALSE(a.core.transmitSlots()[0].configured);
}

TEST(DeviceCore, AChannelWhoseStreamFallsSilentReturnsToItsOwnPattern) {
    TestDevice a(test::deviceConfig("Alpha", 20));
    TestDevice b(test::deviceConfig("Bravo", 30));
    TestLan lan({&a, &b});
    setUpStream(lan, a, {3}, b, {5}, 0, DescriptorWriter::Client, 14350);
    // B then transmits its channel 5 back to A's channel 1.
    setUpStream(lan, b, {5}, a, {1}, 1, DescriptorWriter::Client, 14351);
    // Closes a loop: A's channel 3 goes to B's channel 5, and B sends its channel 5 to A's channel
    // 1, so A hears its own pattern.
    lan.run(100 * kMillisecond);
    ASSERT_TRUE(playing(a, 1).has_value());
    EXPECT_EQ(playing(a, 1)->name, "Alpha") << "B passes A's own channel 3 back";

    // A stops sending (its slot 0 cleared); B keeps its receive records.
    ClearTransmitDescriptor(lan.pc(), a.config().address, 0);
    lan.run(400 * kMillisecond);
    ASSERT_TRUE(playing(b, 5).has_value()) << "within the 500 ms grace the last block stays";
    // Together 600 ms since A went silent, past the 500 ms grace. The remaining 100 ms or so give
    // B time to send its own pattern to A, which the last checks need.
    lan.run(200 * kMillisecond);
    EXPECT_FALSE(playing(b, 5).has_value());
    ASSERT_TRUE(playing(a, 1).has_value());
    EXPECT_EQ(playing(a, 1)->name, "Bravo") << "B now sends its own pattern on channel 5";
    EXPECT_EQ(playing(a, 1)->channel, 5);
}

TEST(DeviceCore, AfterAStallTheClockCatchesUpButNotWithoutBound) {
    TestDevice a(test::deviceConfig("Alpha", 20));
    TestLan lan({&a});
    TransmitDescriptorParams params;
    params.deviceMac = a.config().mac;
    params.deviceAddressNet = a.config().address;
    params.destinationAddressNet = ipv4FromOctets(10, 0, 0, 30);
    params.sourcePort = params.destinationPort = 14350;
    WriteTransmitDescriptor(lan.pc(), 0, params, std::vector<std::uint8_t>{1},
                            DescriptorWriter::Client);
    // The first advance brings the device up to the LAN's time, and take() discards what it sent,
    // so the counts below begin at a known moment.
    Nanos now = lan.now();
    a.core.advance(now);
    a.take();
    now += 200 * kMillisecond;  // a stall of 20 packet intervals: all 20 packets go out
    a.core.advance(now);
    EXPECT_EQ(a.take().size(), 20u);
    // Catching up in full would mean about 1000 packets at one per 10 ms; at most one may go out.
    now += 10 * kSecond;  // far too long: the clock skips ahead instead of a flood
    a.core.advance(now);
    EXPECT_LE(a.take().size(), 1u);
    // The next deadline must lie ahead of the present; one still in the past would mean that the
    // clock had not finished skipping.
    EXPECT_GT(a.core.nextDeadline(), now);
}

// Damaged frames of every kind the device handles, fed in bulk: the device must neither crash
// nor read out of bounds (the sanitizers watch), and keep working afterwards.
TEST(DeviceCore, SurvivesDamagedFrames) {
    TestDevice a(test::deviceConfig("Alpha", 20));
    TestDevice b(test::deviceConfig("Bravo", 30));
    TestLan lan({&a, &b});
    writeFrame(b, blockWrite(kForwardingFilterRegister,
                             buildForwardingFilterBlock(kPcMac, test::kPcAddress)));
    setUpStream(lan, a, {1, 2}, b, {3, 4}, 0, DescriptorWriter::Client, 14350);
    // Genuine stream packets from A serve as seeds, about three in 30 ms, so the damaged copies
    // start from what B accepts.
    std::vector<Frame> seeds = udpFramesTo(lan.run(30 * kMillisecond), b.config().address, 14350);
    ASSERT_FALSE(seeds.empty());
    RawFrameParams raw;
    raw.deviceMac = b.config().mac;
    raw.deviceAddressNet = b.config().address;
    std::array<std::uint8_t, kRawFrameBuffer> rawBlock{};
    const std::size_t rawSize = buildRawFrame(raw, Frame(40, 'p'), rawBlock);
    // Register frames for the raw transmit port, for a block at 0x0800 and for register 0x0006.
    // Together with the stream, matching and ARP seeds they lead into the different handlers.
    for (const Frame& registerFrame :
         {blockWrite(kRawTransmitRegister, Bytes(rawBlock).first(rawSize)),
          blockWrite(0x0800, std::array<std::uint8_t, 24>{}),
          blockWrite(0x0006, std::array<std::uint8_t, 2>{1, 2})}) {
        seeds.push_back(test::datagramTo(b.config(), test::kPcAddress, test::kPcPort, kDevicePort,
                                         registerFrame));
    }
    seeds.push_back(
        test::datagramTo(b.config(), test::kPcAddress, 7002, 14350, Frame{'p', 'r', 'x', 'y'}));
    seeds.push_back(buildArpRequest(kPcMac, test::kPcAddress, b.config().address));

    // The seed is fixed and the generator's sequence is laid down by the C++ standard, so a
    // failing run can be repeated exactly.
    std::mt19937 random(20240611);
    for (int i = 0; i < 20000; ++i) {
        Frame frame = seeds[random() % seeds.size()];
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) {
            switch (random() % 3) {
                case 0:  // a byte anywhere, mostly in the headers and the register commands
                    // Limited to the first 80 bytes, where the headers and commands are, or to the
                    // frame's length if it is shorter.
                    frame[random() % std::min<std::size_t>(frame.size(), 80)] =
                        static_cast<std::uint8_t>(random());
                    break;
                case 1:
                    // The new length lies between 0 and the present one, so the frame may stay
                    // whole or become empty.
                    frame.resize(random() % (frame.size() + 1));
                    break;
                default:
                    frame[random() % frame.size()] = static_cast<std::uint8_t>(random());
            }
            // Further edits would take a remainder by the frame's size, which is undefined for
            // zero. The empty frame is still delivered to the device.
            if (frame.empty()) break;
        }
        // Half of them with a repaired IPv4 checksum, so they reach the protocol handlers.
        if (i % 2 == 0) fillIpv4HeaderChecksum(frame);
        // Time stands still through the loop, so no frame is aged out by the clock; take() after
        // each one keeps the list of sent frames from growing over 20000 rounds.
        b.core.handleFrame(frame, lan.now());
        b.take();
    }
    // Still working: the stream plays after the onslaught (its records rewritten).
    setUpStream(lan, a, {1, 2}, b, {3, 4}, 0, DescriptorWriter::Client, 14350);
    lan.run(100 * kMillisecond);
    ASSERT_TRUE(playing(b, 3).has_value());
    EXPECT_EQ(playing(b, 3)->name, "Alpha");
}

TEST(DeviceCore, AnnouncesItselfEveryInterval) {
    DeviceConfig config = test::deviceConfig("Alpha", 20);
    config.announceInterval = kSecond;
    // The two version bytes differ, and so do the two channel counts, so swapped fields would fail
    // the comparison below.
    config.fpgaVersion = {0x1a, 0x0f};
    config.txChannelCount = 16;
    config.rxChannelCount = 4;
    TestDevice device(config);
    TestLan lan({&device});
    // With an interval of 1 s, a run of 2.5 s covers the announcements at 1 s and 2 s. The one at
    // start went out earlier, which is why the counter at the end reads 3.
    auto frames = lan.run(2500 * kMillisecond);
    const auto announcements =
        udpFramesTo(frames, ipv4FromOctets(224, 0, 0, 222), kAnnouncementPort);
    EXPECT_EQ(announcements.size(), 2u);  // plus the one at start, before run()
    for (const Frame& frame : announcements) {
        const auto udp = parseUdpFrame(frame);
        ASSERT_TRUE(udp.has_value());
        EXPECT_EQ(udp->destinationMac, (MacAddress{0x01, 0x00, 0x5e, 0x00, 0x00, 0xde}));
        EXPECT_EQ(udp->sourceAddress, config.address);
        EXPECT_EQ(udp->ttl, kAnnouncementTtl);
        EXPECT_EQ(udp->sourcePort, kAnnouncementPort);
        EXPECT_TRUE(test::ipv4HeaderChecksumValid(frame));
        const auto fields = parseAnnouncement(udp->payload);
        ASSERT_TRUE(fields.has_value());
        EXPECT_EQ(*fields,
                  (AnnouncementFields{config.mac, {0x1a, 0x0f}, 16, 4, "ID-Alpha", "Alpha"}));
    }
    EXPECT_EQ(device.core.counters().announcementsSent, 3u);
}

}  // namespace
}  // namespace brisel
