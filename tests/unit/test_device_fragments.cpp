// The emulated device and fragmented datagrams: a datagram too large for one Ethernet frame
// reaches the device as IPv4 fragments, and one that begins with the match bytes must reach
// the PC all the same (the PC's kernel puts it together again).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "common/wire/forwarding_filter.h"
#include "common/wire/register_frame.h"
#include "device/device_core.h"
#include "device/fragment_table.h"
#include "device/udp_frame.h"
#include "tests/unit/device_test_support.h"

namespace brisel {
namespace {

using test::Frame;
using test::TestDevice;

constexpr MacAddress kPcMac = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};
constexpr std::uint32_t kRemote = ipv4FromOctets(203, 0, 113, 5);
constexpr std::uint16_t kRemotePort = 14350;
constexpr std::uint16_t kEnginePort = 14367;
// Counts the IPv4 packet with its header but without the 14 bytes of Ethernet header, so a full
// frame is 1514 bytes long.
constexpr std::size_t kMtu = 1500;

// Zeroes the field first because the sum runs over the whole 20-byte header, the checksum
// included. It has to be the last change to the header.
void storeIpv4HeaderChecksum(Frame& frame) {
    putU16Be(frame, 24, 0);
    putU16Be(frame, 24, static_cast<std::uint16_t>(
                            ~test::onesComplementSum(Bytes(frame).subspan(14, 20))));
}

// Splits a whole datagram frame (20-byte IPv4 header) into fragments of at most `mtu` bytes of
// IPv4 packet, as a sending host's kernel does.
std::vector<Frame> fragment(const Frame& whole, std::uint16_t identification,
                            std::size_t mtu = kMtu) {
    // Takes the length from the IPv4 header and not from the frame's size, so padding at the end
    // of a short frame is not taken for data.
    const std::size_t total = getU16Be(whole, 16);
    const Bytes datagram = Bytes(whole).subspan(34, total - 20);
    // Fragment offsets are counted in units of 8 bytes, so the step is rounded down to a multiple
    // of 8. For 1500 it is 1480, which needs no rounding.
    const std::size_t step = (mtu - 20) / 8 * 8;
    std::vector<Frame> out;
    for (std::size_t at = 0; at < datagram.size(); at += step) {
        const std::size_t n = std::min(step, datagram.size() - at);
        Frame frame(whole.begin(), whole.begin() + 34);
        frame.insert(frame.end(), datagram.begin() + at, datagram.begin() + at + n);
        putU16Be(frame, 16, static_cast<std::uint16_t>(20 + n));
        putU16Be(frame, 18, identification);
        const bool more = at + n < datagram.size();
        // 0x2000 is the flag for more fragments, and the low 13 bits hold the offset divided by 8.
        // The second of several pieces, at 1480, has 185 and so 0x20B9 unless it is the last.
        putU16Be(frame, 20, static_cast<std::uint16_t>((more ? 0x2000 : 0) | at / 8));
        storeIpv4HeaderChecksum(frame);
        // Pads to the Ethernet minimum of 60 bytes without the frame check sequence. The IPv4
        // length was set before and still gives the true size.
        frame.resize(std::max<std::size_t>(frame.size(), 60), 0);
        out.push_back(std::move(frame));
    }
    return out;
}

// Puts fragments (any order) together as the receiving host's kernel does; empty when a piece
// is missing.
Frame reassemble(const std::vector<Frame>& fragments) {
    // Sorted by byte offset, so the order of arrival does not matter. If two pieces have the same
    // offset, the later one replaces the earlier.
    std::map<std::size_t, Frame> byOffset;
    for (const Frame& f : fragments) byOffset[std::size_t{getU16Be(f, 20) & 0x1fffu} * 8] = f;
    if (byOffset.empty() || byOffset.begin()->first != 0) return {};
    Frame whole(byOffset.begin()->second.begin(), byOffset.begin()->second.begin() + 34);
    bool last = false;
    for (const auto& [offset, f] : byOffset) {
        // whole.size() - 34 is the amount of data gathered so far. A piece that starts elsewhere
        // leaves a gap or overlaps, and the result is empty.
        if (offset != whole.size() - 34) return {};
        whole.insert(whole.end(), f.begin() + 34, f.begin() + 14 + getU16Be(f, 16));
        // Overwritten for each piece, so after the loop it speaks for the one with the highest
        // offset. If that one still announces more, the end is missing.
        last = (getU16Be(f, 20) & 0x2000) == 0;
    }
    if (!last) return {};
    putU16Be(whole, 16, static_cast<std::uint16_t>(whole.size() - 14));
    // Clears the flags and the offset so that the result parses as an ordinary unfragmented
    // datagram; the checksum is stored after that.
    putU16Be(whole, 20, 0);
    storeIpv4HeaderChecksum(whole);
    return whole;
}

// The size must be at least 2. The pattern repeats after 256 bytes, and 1480 is no multiple of
// 256, so neighbouring pieces that were swapped would not compare equal.
Frame payloadOf(std::size_t size, std::uint8_t first, std::uint8_t second) {
    Frame payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
    payload[0] = first;
    payload[1] = second;
    return payload;
}

// By default 20000 bytes of payload and 8 of UDP header make 20008: 13 fragments of 1480 bytes and
// a last one of 768, 14 in all.
Frame bigDatagram(const DeviceConfig& device, std::uint8_t first = 'p', std::uint8_t second = 'r',
                  std::uint16_t port = kEnginePort, std::size_t size = 20000) {
    return test::datagramTo(device, kRemote, kRemotePort, port, payloadOf(size, first, second));
}

// Has to run before the first fragment is decided, because a matching datagram is not forwarded
// while the filter names no PC.
void writeFilter(TestDevice& device) {
    std::array<std::uint8_t, kMaxRegisterFrame> out{};
    const auto block = buildForwardingFilterBlock(kPcMac, test::kPcAddress);
    const std::size_t n = buildBlockWrite(kForwardingFilterRegister, block, out);
    device.core.handleFrame(test::datagramTo(device.config(), test::kPcAddress, test::kPcPort,
                                             kDevicePort, Bytes(out).first(n)),
                            0);
}

// Each frame the device sent is a fragment to the PC, from the device's MAC, with a valid
// IPv4 header; put together they are the datagram that was sent to the device, with the PC as
// its destination and a UDP checksum that verifies (or none, when it had none).
void expectDatagramAtPc(const std::vector<Frame>& sent, const Frame& original,
                        const DeviceConfig& device, bool checksummed = true) {
    for (const Frame& f : sent) {
        EXPECT_TRUE(std::equal(kPcMac.begin(), kPcMac.end(), f.begin()));
        EXPECT_TRUE(std::equal(device.mac.begin(), device.mac.end(), f.begin() + 6));
        EXPECT_EQ(getIpv4(f, 30), test::kPcAddress);
        EXPECT_EQ(getIpv4(f, 26), kRemote);
        EXPECT_TRUE(test::ipv4HeaderChecksumValid(f));
    }
    const Frame whole = reassemble(sent);
    // Also catches an empty `sent`, for which the loop above checks nothing. A fatal failure
    // leaves this helper alone; the calling test goes on.
    ASSERT_FALSE(whole.empty()) << "the PC cannot put the datagram together";
    const auto udp = parseUdpFrame(whole);
    ASSERT_TRUE(udp.has_value());
    EXPECT_EQ(udp->sourcePort, kRemotePort);
    EXPECT_EQ(udp->destinationPort, getU16Be(original, 36));
    EXPECT_TRUE(std::equal(udp->payload.begin(), udp->payload.end(), original.begin() + 42,
                           original.begin() + 14 + getU16Be(original, 16)));
    if (checksummed) {
        EXPECT_TRUE(test::udpChecksumValid(whole));
    } else {
        EXPECT_EQ(getU16Be(whole, 40), 0) << "no checksum stays no checksum";
    }
}

TEST(DeviceFragments, AMatchingFragmentedDatagramReachesThePcInAnyOrder) {
    struct Case {
        const char* what;
        std::vector<std::size_t> order;  // indices of the 14 fragments, as they arrive
        bool checksummed;
    };
    const Case cases[] = {
        {"in order", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, true},
        {"in order, no UDP checksum", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, false},
        {"reversed", {13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, true},
        {"first in the middle", {5, 13, 2, 0, 9, 1, 12, 3, 4, 11, 6, 10, 8, 7}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDevice device(test::deviceConfig("A", 20));
        writeFilter(device);
        Frame original = bigDatagram(device.config());
        // Zero in the UDP checksum field means that the sender computed none. The IPv4 checksum
        // does not cover this field and stays valid.
        if (!c.checksummed) putU16Be(original, 40, 0);
        const auto pieces = fragment(original, 0x4242);
        ASSERT_EQ(pieces.size(), c.order.size());
        Nanos now = kSecond;
        // Fragments arrive 1 ms apart, so the whole datagram takes 14 ms and ageing plays no part.
        for (const std::size_t i : c.order) device.core.handleFrame(pieces[i], now += kMillisecond);

        expectDatagramAtPc(device.sent, original, device.config(), c.checksummed);
        EXPECT_EQ(device.sent.size(), pieces.size());
        EXPECT_EQ(device.core.counters().fragmentsForwarded, pieces.size());
        EXPECT_EQ(device.core.counters().fragmentsDropped, 0u);
        // Counts the datagram once, however many fragments it came in; the fragments have a
        // counter of their own.
        EXPECT_EQ(device.core.counters().datagramsForwarded, 1u);
        EXPECT_EQ(device.core.heldFragments(), 0u);
    }
}

TEST(DeviceFragments, ADatagramItsFirstFragmentDoesNotPassIsDroppedWhole) {
    struct Case {
        const char* what;
        std::uint8_t first, second;
        std::uint16_t port;
        // When false, the filter is left unwritten. The payload then matches but there is nowhere
        // to send it, the one case here that counts in datagramsNotForwarded.
        bool filterSet;
        std::uint64_t notForwarded;  // datagramsNotForwarded afterwards
    };
    const Case cases[] = {
        {"other bytes", 'x', 'y', kEnginePort, true, 0},
        {"the register port", 'p', 'r', kDevicePort, true, 0},
        {"match, but the filter names no PC", 'p', 'r', kEnginePort, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDevice device(test::deviceConfig("A", 20));
        if (c.filterSet) writeFilter(device);
        const auto before = device.core.registers().words();
        const std::vector<std::uint16_t> registersBefore(before.begin(), before.end());
        const auto pieces =
            fragment(bigDatagram(device.config(), c.first, c.second, c.port, 3000), 7);
        ASSERT_EQ(pieces.size(), 3u);
        // One fragment before the first, one after it.
        for (const std::size_t i : {2, 0, 1}) device.core.handleFrame(pieces[i], kSecond);
        EXPECT_TRUE(device.sent.empty());
        // Piece 2 is held until piece 0 brings the decision and is dropped with it; piece 1 comes
        // later and is dropped by the remembered decision.
        EXPECT_EQ(device.core.counters().fragmentsDropped, 3u);
        EXPECT_EQ(device.core.counters().fragmentsForwarded, 0u);
        EXPECT_EQ(device.core.counters().datagramsNotForwarded, c.notForwarded);
        EXPECT_EQ(device.core.heldFragments(), 0u);
        const auto after = device.core.registers().words();
        EXPECT_EQ(std::vector<std::uint16_t>(after.begin(), after.end()), registersBefore);
    }
}

TEST(DeviceFragments, FragmentsWhoseFirstNeverComesAgeOut) {
    TestDevice device(test::deviceConfig("A", 20));
    writeFilter(device);
    const Frame original = bigDatagram(device.config());
    const auto pieces = fragment(original, 99);
    // Leaves out piece 0, which carries the UDP header and the match bytes, so the device cannot
    // decide and has to hold the other 13.
    for (std::size_t i = 1; i < pieces.size(); ++i) device.core.handleFrame(pieces[i], kSecond);
    EXPECT_EQ(device.core.heldFragments(), pieces.size() - 1);
    EXPECT_TRUE(device.sent.empty());

    // Still held a second later; gone after the age bound, counted as dropped.
    device.core.advance(2 * kSecond);
    EXPECT_EQ(device.core.heldFragments(), pieces.size() - 1);
    // The fragments came at 1 s, so they are 1 s old at the first check and 3 s old here; the age
    // bound lies between the two.
    device.core.advance(4 * kSecond);
    EXPECT_EQ(device.core.heldFragments(), 0u);
    EXPECT_EQ(device.core.counters().fragmentsDropped, pieces.size() - 1);

    // A first fragment that comes that late goes on alone.
    device.take();
    device.core.handleFrame(pieces[0], 4 * kSecond);
    EXPECT_EQ(device.core.counters().fragmentsForwarded, 1u);
}

TEST(DeviceFragments, AFloodOfFragmentsIsHeldWithinBounds) {
    TestDevice device(test::deviceConfig("A", 20));
    writeFilter(device);
    const Frame original = bigDatagram(device.config());
    constexpr std::uint16_t kDatagrams = 300;
    std::size_t sentToDevice = 0;
    std::size_t maxHeld = 0;
    std::vector<Frame> last;
    for (std::uint16_t id = 1; id <= kDatagrams; ++id) {
        last = fragment(original, id);
        // Again without the first piece, so nothing is decided: 300 datagrams of 13 fragments each
        // put 3900 before the device.
        for (std::size_t i = 1; i < last.size(); ++i) {
            device.core.handleFrame(last[i], kSecond);
            ++sentToDevice;
            maxHeld = std::max(maxHeld, device.core.heldFragments());
        }
    }
    const FragmentLimits limits;
    EXPECT_EQ(maxHeld, limits.maxHeldFragments);
    // Once the bound is reached, each new fragment costs one held fragment, so what was dropped is
    // the number delivered less the number still held.
    EXPECT_EQ(device.core.counters().fragmentsDropped, sentToDevice - maxHeld);

    // The newest datagram's fragments are still there: its first one brings them all.
    device.core.handleFrame(last[0], kSecond);
    expectDatagramAtPc(device.sent, original, device.config());
    EXPECT_EQ(device.sent.size(), last.size());
}

TEST(FragmentTable, BoundsHeldBytesAndRememberedDatagrams) {
    FragmentLimits limits;
    // Set far above what the test holds, so the limit of 4000 bytes is the one that takes effect.
    limits.maxHeldFragments = 100;
    limits.maxHeldBytes = 4000;
    limits.maxDatagrams = 3;
    FragmentTable table(limits);
    const Frame piece(1500, 0xab);
    std::size_t dropped = 0;
    // Two pieces of 1500 bytes fit into 4000, a third would make 4500. From the third on, each
    // call drops the oldest, 3 in total, and ids 3 and 4 remain.
    for (std::uint16_t id = 0; id < 5; ++id) dropped += table.hold({1, 2, 17, id}, piece, 0);
    EXPECT_EQ(table.heldFragments(), 2u);
    EXPECT_EQ(table.heldBytes(), 3000u);
    EXPECT_EQ(dropped, 3u);
    // A piece that could not fit even into an empty table is itself the one dropped; the two
    // already held are left alone.
    EXPECT_EQ(table.hold({1, 2, 17, 9}, Frame(4001), 0), 1u) << "larger than the whole bound";
    EXPECT_EQ(table.heldFragments(), 2u);

    // The oldest held were dropped: only the newest two come back with their verdict.
    EXPECT_TRUE(table.decide({1, 2, 17, 0}, true, 0).empty());
    EXPECT_EQ(table.decide({1, 2, 17, 4}, true, 0).size(), 1u);
    // Ten more decisions against a bound of 3 push out the older entries. The latest, id 19, is
    // still known, while the decision made for id 4 is forgotten and reads as Unknown.
    for (std::uint16_t id = 10; id < 20; ++id) table.decide({1, 2, 17, id}, false, 0);
    EXPECT_EQ(table.datagrams(), 3u);
    EXPECT_EQ(table.verdict({1, 2, 17, 19}), FragmentTable::Verdict::Drop);
    EXPECT_EQ(table.verdict({1, 2, 17, 4}), FragmentTable::Verdict::Unknown);
}

}  // namespace
}  // namespace brisel
