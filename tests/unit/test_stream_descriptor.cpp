/*
 * Pins down, byte by byte, the stream records written to a device: transmit descriptor, receive
 * descriptor and receive binding. Sample functions supply fixed parameters, the builders turn them
 * into arrays, and tests compare these with frames written out by hand. The write tests send
 * records through a recording sender and parse the captured frames back into register and data.
 * The last group feeds built records to the decoders.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/wire/checksum.h"
#include "common/wire/ipv4_address.h"
#include "common/wire/register_frame.h"
#include "common/wire/stream_descriptor.h"
#include "tests/unit/recording_sender.h"

namespace brisel {
namespace {

using Frame = std::vector<std::uint8_t>;
using Channels = std::vector<std::uint8_t>;

template <std::size_t N>
Frame bytesOf(const std::array<std::uint8_t, N>& a) {
    return Frame(a.begin(), a.end());
}

// Channel n is coded as 0xC0 + n - 1, so 3 gives 0xC2 and 64 gives 0xFF. Pairs are swapped: the
// first channel goes to the odd index and the second to the even one before it, hence {64, 33}
// becomes E0 FF. A ninth channel is dropped.
TEST(ChannelCodes, PackInPairsSecondFirst) {
    const struct {
        Channels channels;
        Frame field;
    } cases[] = {
        {{3}, {0x00, 0xC2, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {{1, 2}, {0xC1, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {{1, 2, 3}, {0xC1, 0xC0, 0x00, 0xC2, 0x00, 0x00, 0x00, 0x00}},
        {{1, 2, 3, 4, 5, 6, 7, 8}, {0xC1, 0xC0, 0xC3, 0xC2, 0xC5, 0xC4, 0xC7, 0xC6}},
        {{64, 33}, {0xE0, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {0xC1, 0xC0, 0xC3, 0xC2, 0xC5, 0xC4, 0xC7, 0xC6}},
        {{}, Frame(8, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.channels));
        EXPECT_EQ(bytesOf(packChannelCodes(c.channels)), c.field);
        const ChannelNumbers back = unpackChannelCodes(c.field);
        const std::size_t kept = std::min<std::size_t>(c.channels.size(), 8);
        EXPECT_EQ(Channels(back.view().begin(), back.view().end()),
                  Channels(c.channels.begin(), c.channels.begin() + kept));
    }
}

// C5 and C4 are the codes of channels 6 and 5, but they stand after an empty pair, so the reader
// must not reach them: a zero ends the list.
TEST(ChannelCodes, UnpackStopsAtTheFirstEmptyPosition) {
    const Frame field = {0xC1, 0xC0, 0x00, 0x00, 0xC5, 0xC4, 0x00, 0x00};
    const ChannelNumbers list = unpackChannelCodes(field);
    EXPECT_EQ(Channels(list.view().begin(), list.view().end()), (Channels{1, 2}));
    // The third channel's code would sit at index 3, past the end here, so the cut field yields
    // just its one complete pair.
    const Frame short3 = {0xC1, 0xC0, 0x00};
    EXPECT_EQ(unpackChannelCodes(short3).count, 2u);
}

// Slots are 0x20 registers apart: transmit slot 31 is 0x0400 + 31 * 0x20 = 0x07E0. Receive
// descriptors start at 0x0800 with the same step, and a slot's binding lies 0x10 registers after
// its descriptor.
TEST(StreamRegisters, SlotAddressesAndRelayPorts) {
    EXPECT_EQ(transmitDescriptorRegister(0), 0x0400);
    EXPECT_EQ(transmitDescriptorRegister(31), 0x07E0);
    EXPECT_EQ(receiveDescriptorRegister(1), 0x0820);
    EXPECT_EQ(receiveBindingRegister(0), 0x0810);
    EXPECT_EQ(receiveBindingRegister(31), 0x0BF0);
    EXPECT_EQ(relayPort(0), 14367);
    EXPECT_EQ(relayPort(31), 14398);
    // A register holds two bytes, hence the halving. Clear block 15 has to end exactly at 0x0800;
    // a longer one would run into the receive descriptor of slot 0.
    EXPECT_EQ(transmitClearRegister(15) + kTransmitClearBytes / 2, 0x0800);
}

TransmitDescriptorParams sampleTransmit() {
    TransmitDescriptorParams p;
    p.gatewayMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    p.deviceMac = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    p.deviceAddressNet = ipv4FromOctets(192, 168, 1, 50);
    p.destinationAddressNet = ipv4FromOctets(203, 0, 113, 7);
    p.sourcePort = 14350;
    p.destinationPort = 14367;
    return p;
}

// Offsets 16 to 29 hold the Ethernet header, 30 to 49 the IPv4 header and 50 to 57 the UDP header.
// The client checksum covers the IPv4 header with its own field taken as zero: the words sum to
// 0x30663, folded 0x0666, complement 0xF999.
TEST(TransmitDescriptor, AllBytesForOneChannel) {
    const Frame expected = {
        0x00, 0xC2, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // channel 3
        0x60, 0x67, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
        0x00, 0x11, 0x22, 0x33, 0x44, 0x55,              // gateway MAC
        0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,              // device MAC
        0x08, 0x00,                                      //
        0x45, 0xB8, 0x00, 0xB8, 0x02, 0x01, 0x40, 0x00,  // total length 184
        0x80, 0x11, 0xF9, 0x99,                          // client checksum
        192,  168,  1,    50,   203,  0,    113,  7,     //
        0x38, 0x0E, 0x38, 0x1F, 0x00, 0xA4, 0xFF, 0xFF,  // ports, UDP length 164
        0x00, 0x01, 0x01, 0x00, 0x00, 0x00,              //
    };
    const Channels channels = {3};
    Frame client =
        bytesOf(buildTransmitDescriptor(sampleTransmit(), channels, DescriptorWriter::Client));
    EXPECT_EQ(client, expected);

    Frame server =
        bytesOf(buildTransmitDescriptor(sampleTransmit(), channels, DescriptorWriter::Server));
    Frame expectedServer = expected;
    // Offsets 40 and 41 are the IPv4 header checksum, which the server writer leaves zero; the
    // rest does not depend on the writer.
    expectedServer[40] = 0x00;
    expectedServer[41] = 0x00;
    EXPECT_EQ(server, expectedServer);
}

// Each channel adds 144 bytes to a fixed 12. For two channels the UDP length is 8 + 12 + 288 = 308
// (0x0134), and the 20-byte IPv4 header makes it 328 (0x0148). Byte 8 is 0x60 plus the count less
// one.
TEST(TransmitDescriptor, CountsLengthsAndChecksumByChannelCount) {
    const struct {
        Channels channels;
        std::uint8_t byte8;
        std::uint16_t ipTotal, udpLength;
    } cases[] = {
        {{3}, 0x60, 0x00B8, 0x00A4},
        {{1, 2}, 0x61, 0x0148, 0x0134},
        {{1, 2, 3, 4, 5, 6, 7, 8}, 0x67, 0x04A8, 0x0494},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels.size());
        const auto client =
            buildTransmitDescriptor(sampleTransmit(), c.channels, DescriptorWriter::Client);
        const auto server =
            buildTransmitDescriptor(sampleTransmit(), c.channels, DescriptorWriter::Server);
        for (const auto& d : {client, server}) {
            EXPECT_EQ(d[8], c.byte8);
            EXPECT_EQ(d[9], 0x67);
            EXPECT_EQ(getU16Be(d, 32), c.ipTotal);
            EXPECT_EQ(getU16Be(d, 54), c.udpLength);
            EXPECT_EQ(d[59], c.channels.size());
            EXPECT_EQ(bytesOf(packChannelCodes(c.channels)), Frame(d.begin(), d.begin() + 8));
        }
        EXPECT_EQ(internetChecksum(Bytes(client).subspan(30, 20)), 0)
            << "the client's header checksum verifies over offsets 30..49";
        EXPECT_NE(getU16Be(client, 40), 0);
        EXPECT_EQ(getU16Be(server, 40), 0);
    }
}

// The ninth channel must be dropped before the count is taken, or the lengths would announce 144
// bytes more than the eight codes account for.
TEST(TransmitDescriptor, MoreThanEightChannelsKeepCountsConsistent) {
    const Channels nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const Channels eight = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(buildTransmitDescriptor(sampleTransmit(), nine, DescriptorWriter::Client),
              buildTransmitDescriptor(sampleTransmit(), eight, DescriptorWriter::Client));
}

ReceiveStreamParams sampleReceive() {
    ReceiveStreamParams p;
    p.deviceAddressNet = ipv4FromOctets(192, 168, 7, 60);
    p.sourceAddressNet = ipv4FromOctets(198, 51, 100, 20);
    p.localPort = 14350;
    p.clockWord = clockWordFor(ClockMode::RecoveryClock);
    p.slot = 0;
    return p;
}

// Only the last two octets of the device address are stored, and the port goes high byte first:
// 14350 is 0x380E. The clock word fills the final two of the 24 bytes.
TEST(ReceiveDescriptor, AllBytes) {
    const Channels channels = {1, 2};
    const Frame expected = {
        0x00, 0x00, 7,    60,   0x00, 0x00, 0x38, 0x0E,  // device octets 3, 4; port 14350
        0xC1, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
        0x67, 0x30, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00,  // "Recovery Clock"
    };
    EXPECT_EQ(bytesOf(buildReceiveDescriptor(sampleReceive(), channels)), expected);
}

// The mode sits in the top two bits of the clock word: RecoveryClock has the value 2, and 2 << 6
// gives the high byte 0x80. Decoding must return the same number.
TEST(ReceiveDescriptor, ClockWords) {
    const struct {
        ClockMode mode;
        std::uint8_t high;
    } cases[] = {{ClockMode::Normal, 0x00},
                 {ClockMode::Interpolation, 0x40},
                 {ClockMode::RecoveryClock, 0x80}};
    for (const auto& c : cases) {
        ReceiveStreamParams p = sampleReceive();
        p.clockWord = clockWordFor(c.mode);
        const Channels channels = {5};
        const auto d = buildReceiveDescriptor(p, channels);
        EXPECT_EQ(d[22], c.high);
        EXPECT_EQ(d[23], 0x00);
        EXPECT_EQ(decodeReceiveDescriptor(d)->clockMode, static_cast<std::uint8_t>(c.mode));
    }
}

TEST(ReceiveBinding, AllBytes) {
    ReceiveStreamParams p = sampleReceive();
    // Slot and port are set separately because the builder takes the port as given: for slot 0
    // with port 14350 it writes 14350, not the relay port.
    p.slot = 5;
    p.localPort = relayPort(5);  // 14372 = 0x3824
    const Channels channels = {1, 2, 3};
    const Frame expected = {0x03, 0x05, 0x24, 0x38, 192, 168, 7, 60, 198, 51, 100, 20};
    EXPECT_EQ(bytesOf(buildReceiveBinding(p, channels)), expected);
}

// The same port has opposite byte orders in the two records, 38 0E in the descriptor and 0E 38 in
// the binding, so the builders cannot share one port writer.
TEST(ReceiveBinding, EnginePortIsLowByteFirst) {
    const Channels channels = {1};
    const auto descriptor = buildReceiveDescriptor(sampleReceive(), channels);
    const auto binding = buildReceiveBinding(sampleReceive(), channels);
    EXPECT_EQ(descriptor[6], 0x38);
    EXPECT_EQ(descriptor[7], 0x0E);
    EXPECT_EQ(binding[2], 0x0E);
    EXPECT_EQ(binding[3], 0x38);
}

// Writes ------------------------------------------------------------------------------------

struct Written {
    std::uint16_t reg;
    Frame data;
};

std::vector<Written> decodeAll(const test::RecordingSender& sender, std::uint32_t device) {
    std::vector<Written> out;
    for (const auto& d : sender.sent) {
        EXPECT_EQ(d.addressNet, device);
        EXPECT_EQ(d.port, kDevicePort);
        const auto commands = parseRegisterFrame(d.bytes);
        EXPECT_TRUE(commands.has_value());
        // A frame that does not hold exactly one command is left out, so callers check the size of
        // the result before they index it.
        if (!commands || commands->size() != 1) continue;
        out.push_back(
            {(*commands)[0].reg, Frame((*commands)[0].data.begin(), (*commands)[0].data.end())});
    }
    return out;
}

TEST(StreamWrites, TransmitDescriptorGoesToItsSlot) {
    test::RecordingSender sender;
    const Channels channels = {1, 2};
    WriteTransmitDescriptor(sender, 3, sampleTransmit(), channels, DescriptorWriter::Server);
    const auto w = decodeAll(sender, sampleTransmit().deviceAddressNet);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].reg, 0x0460);
    EXPECT_EQ(w[0].data, bytesOf(buildTransmitDescriptor(sampleTransmit(), channels,
                                                         DescriptorWriter::Server)));
    // The 64-byte record plus 12 bytes of register framing.
    EXPECT_EQ(sender.sent[0].bytes.size(), 76u);
}

TEST(StreamWrites, ReceiveDescriptorThenBindingWithTheCallersPauseBetween) {
    test::RecordingSender sender;
    ReceiveStreamParams p = sampleReceive();
    p.slot = 2;
    const Channels channels = {4, 5};
    // Starts at a count the test cannot produce, so a pause callback that never runs fails the
    // check.
    std::size_t sentBeforePause = 99;
    WriteReceiveDescriptor(sender, p, channels, [&] { sentBeforePause = sender.sent.size(); });
    // The descriptor is already out when the pause runs, and the binding waits until the callback
    // returns.
    EXPECT_EQ(sentBeforePause, 1u);
    const auto w = decodeAll(sender, p.deviceAddressNet);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].reg, 0x0840);
    EXPECT_EQ(w[0].data, bytesOf(buildReceiveDescriptor(p, channels)));
    EXPECT_EQ(w[1].reg, 0x0850);
    EXPECT_EQ(w[1].data, bytesOf(buildReceiveBinding(p, channels)));

    test::RecordingSender noPause;
    WriteReceiveDescriptor(noPause, p, channels);
    EXPECT_EQ(noPause.sent.size(), 2u);
}

// The receive descriptor's 24 bytes cover registers 0x0BE0 to 0x0BEB and do not reach the binding
// at 0x0BF0, so releasing a receive slot completely takes both calls.
TEST(StreamWrites, ReleasesWriteZerosOfEachRecordSize) {
    test::RecordingSender sender;
    const std::uint32_t device = ipv4FromOctets(10, 0, 0, 9);
    ClearTransmitDescriptor(sender, device, 31);
    ClearReceiveDescriptor(sender, device, 31);
    ClearReceiveBinding(sender, device, 31);
    const auto w = decodeAll(sender, device);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].reg, 0x07E0);
    EXPECT_EQ(w[0].data, Frame(64, 0));
    EXPECT_EQ(w[1].reg, 0x0BE0);
    EXPECT_EQ(w[1].data, Frame(24, 0));
    EXPECT_EQ(w[2].reg, 0x0BF0);
    EXPECT_EQ(w[2].data, Frame(12, 0));
}

// Slot 32 is the first out of range. Its transmit address would be 0x0400 + 32 * 0x20 = 0x0800,
// the receive descriptor of slot 0, so an unchecked write would damage another stream.
TEST(StreamWrites, SlotAbove31SendsNothing) {
    test::RecordingSender sender;
    const Channels channels = {1};
    ReceiveStreamParams p = sampleReceive();
    p.slot = 32;
    WriteTransmitDescriptor(sender, 32, sampleTransmit(), channels, DescriptorWriter::Server);
    WriteReceiveDescriptor(sender, p, channels, [] { FAIL() << "no pause without writes"; });
    ClearTransmitDescriptor(sender, 1, 32);
    ClearReceiveDescriptor(sender, 1, 32);
    ClearReceiveBinding(sender, 1, 32);
    EXPECT_TRUE(sender.sent.empty());
}

// Device side -------------------------------------------------------------------------------

TEST(DecodeStreamRecords, TransmitRoundTrip) {
    for (const Channels& channels :
         {Channels{3}, Channels{1, 2}, Channels{8, 7, 6, 5, 4, 3, 2, 1}}) {
        const TransmitDescriptorParams p = sampleTransmit();
        const auto record = buildTransmitDescriptor(p, channels, DescriptorWriter::Client);
        const auto t = decodeTransmitDescriptor(record);
        ASSERT_TRUE(t.has_value());
        EXPECT_FALSE(t->isZero);
        EXPECT_EQ(Channels(t->channels.view().begin(), t->channels.view().end()), channels);
        EXPECT_EQ(t->channelCount, channels.size());
        EXPECT_EQ(t->destinationMac, p.gatewayMac);
        EXPECT_EQ(t->sourceMac, p.deviceMac);
        EXPECT_EQ(t->sourceAddressNet, p.deviceAddressNet);
        EXPECT_EQ(t->destinationAddressNet, p.destinationAddressNet);
        EXPECT_EQ(t->sourcePort, p.sourcePort);
        EXPECT_EQ(t->destinationPort, p.destinationPort);
        EXPECT_EQ(t->ipv4TotalLength, streamIpv4TotalLength(channels.size()));
        EXPECT_EQ(t->udpLength, streamUdpLength(channels.size()));
        EXPECT_EQ(t->headerChecksum, getU16Be(record, 40));
        // The template is 42 bytes: Ethernet 14, IPv4 20 and UDP 8.
        EXPECT_EQ(Frame(t->headerTemplate.begin(), t->headerTemplate.end()),
                  Frame(record.begin() + 16, record.begin() + 58));
    }
}

TEST(DecodeStreamRecords, ReceiveRoundTrip) {
    ReceiveStreamParams p = sampleReceive();
    p.slot = 17;
    p.localPort = relayPort(17);
    const Channels channels = {9, 10, 64};
    const auto r = decodeReceiveDescriptor(buildReceiveDescriptor(p, channels));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->isZero);
    // The descriptor carries just these two octets; the full device address comes back only from
    // the binding.
    EXPECT_EQ(r->deviceAddressTail, (std::array<std::uint8_t, 2>{7, 60}));
    EXPECT_EQ(r->localPort, p.localPort);
    EXPECT_EQ(Channels(r->channels.view().begin(), r->channels.view().end()), channels);
    EXPECT_EQ(r->clockWord, p.clockWord);
    EXPECT_EQ(r->clockMode, 2);

    const auto b = decodeReceiveBinding(buildReceiveBinding(p, channels));
    ASSERT_TRUE(b.has_value());
    EXPECT_FALSE(b->isZero);
    EXPECT_EQ(b->channelCount, 3);
    EXPECT_EQ(b->slot, 17);
    EXPECT_EQ(b->localPort, p.localPort);
    EXPECT_EQ(b->deviceAddressNet, p.deviceAddressNet);
    EXPECT_EQ(b->sourceAddressNet, p.sourceAddressNet);
}

TEST(DecodeStreamRecords, ZeroRecordsAreReleasedAndShortOnesRejected) {
    const Frame zeros(64, 0);
    // A zero record still decodes to a value, with isZero set, which keeps a released slot apart
    // from a record that is too short.
    EXPECT_TRUE(decodeTransmitDescriptor(zeros)->isZero);
    EXPECT_TRUE(decodeReceiveDescriptor(Bytes(zeros).first(24))->isZero);
    EXPECT_TRUE(decodeReceiveBinding(Bytes(zeros).first(12))->isZero);

    // Each is one byte short and filled with ones, so the length causes the rejection and not zero
    // content.
    const Frame t63(63, 1), r23(23, 1), b11(11, 1);
    EXPECT_FALSE(decodeTransmitDescriptor(t63).has_value());
    EXPECT_FALSE(decodeReceiveDescriptor(r23).has_value());
    EXPECT_FALSE(decodeReceiveBinding(b11).has_value());
}

}  // namespace
}  // namespace brisel
