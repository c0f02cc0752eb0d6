// The register writes to a device's stream slots and the pauses between them, in the order the
// device sees them.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "common/services/device_writes.h"
#include "common/wire/ipv4_address.h"
#include "common/wire/register_frame.h"

namespace brisel {
namespace {

const std::uint32_t kDevice = ipv4FromOctets(192, 168, 7, 50);

// Logs every block write as "0400:64" (register, data bytes), a frame of word writes as
// "words:70" (its length) and every pause as "10ms".
class WriteLog final : public DatagramSender, public Clock {
public:
    std::vector<std::string> events;

    void sendTo(std::uint32_t addressNet, std::uint16_t port, Bytes datagram) override {
        // The 12 bytes are the header in front of a block's data. The length check keeps the reads
        // of bytes 6 to 8 in bounds and the unsigned size - 12 from wrapping. A stray datagram is
        // logged, so it shows up as a mismatch in the expected events.
        if (addressNet != kDevice || port != kDevicePort || datagram.size() < 12) {
            events.push_back("stray datagram");
            return;
        }
        // The upper four bits of byte 8 tell the kind of command.
        if ((datagram[8] >> 4) == kWordWriteKind) {
            events.push_back("words:" + std::to_string(datagram.size()));
            return;
        }
        char text[32];
        // The register number stands high byte first in bytes 6 and 7, so 0x08 and 0x40 are logged
        // as "0840".
        std::snprintf(text, sizeof text, "%02x%02x:%zu", datagram[6], datagram[7],
                      datagram.size() - 12);
        events.emplace_back(text);
    }
    Tick tickMs() const override { return 0; }
    bool waitFor(Event&, std::uint32_t) override { return false; }
    // Logs the pause without sleeping. Since one object is both sender and clock, writes and
    // pauses land in one list in their true order.
    void sleepFor(std::uint32_t ms) override { events.push_back(std::to_string(ms) + "ms"); }
};

using Events = std::vector<std::string>;

TEST(DeviceWrites, PausesAreNamedOnce) {
    // The strings "10ms" and "5ms" expected below depend on these values.
    EXPECT_EQ(kSlotWritePauseMs, 10u);
    EXPECT_EQ(kTransmitClearPauseMs, 5u);
}

TEST(DeviceWrites, ReceiveSideWithAndWithoutThePause) {
    const std::array<std::uint8_t, 2> channels{3, 4};
    ReceiveStreamParams params;
    params.deviceAddressNet = kDevice;
    params.slot = 2;
    WriteLog paced;
    // The clock is optional here: a null pointer, as in the second half, drops the pause but not
    // the writes.
    writeReceiveSide(paced, params, channels, &paced);
    // Receive slots lie 0x20 registers apart from 0x0800, so slot 2 is at 0x0840. Its second block
    // follows 0x10 further on.
    EXPECT_EQ(paced.events, (Events{"0840:24", "10ms", "0850:12"}));

    WriteLog unpaced;
    writeReceiveSide(unpaced, params, channels, nullptr);
    EXPECT_EQ(unpaced.events, (Events{"0840:24", "0850:12"}));
}

TEST(DeviceWrites, TransmitSide) {
    const std::array<std::uint8_t, 1> channels{1};
    TransmitDescriptorParams params;
    params.deviceAddressNet = kDevice;
    WriteLog log;
    writeTransmitSide(log, 1, params, channels, DescriptorWriter::Client);
    // Slots run from 0 to 31, so 32 must write nothing and leave slot 1's write as the only event.
    writeTransmitSide(log, 32, params, channels, DescriptorWriter::Server);  // no such slot
    EXPECT_EQ(log.events, (Events{"0420:64"}));
}

TEST(DeviceWrites, Releases) {
    struct Case {
        const char* what;
        void (*write)(WriteLog&);
        Events expected;
    };
    // Transmit slots lie 0x20 registers apart from 0x0400, which puts slot 3 at 0x0460. The
    // single-slot clears pause only between writes, whereas clearTransmitSlots also pauses after
    // its last one.
    const Case cases[] = {
        {"transmit side", [](WriteLog& l) { clearTransmitSide(l, kDevice, 0); }, {"0400:64"}},
        {"receive side", [](WriteLog& l) { clearReceiveSide(l, l, kDevice, 1); },
         {"0820:24", "10ms", "0830:12"}},
        {"whole slot", [](WriteLog& l) { clearSlot(l, l, kDevice, 3); },
         {"0460:64", "10ms", "0860:24", "10ms", "0870:12"}},
        {"transmit slots", [](WriteLog& l) { clearTransmitSlots(l, l, kDevice, 3); },
         {"0400:64", "5ms", "0420:64", "5ms", "0440:64", "5ms"}},
        {"relay set-up", [](WriteLog& l) { writeRelaySetupFrame(l, l, kDevice, {}, 0); },
         {"words:70", "10ms"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteLog log;
        c.write(log);
        EXPECT_EQ(log.events, c.expected);
    }
}

TEST(DeviceWrites, TransmitClearsStopAtTheLastSlot) {
    WriteLog some;
    // The count of 40 is cut to the 32 slots there are. Event 62 is the write to slot 31, at
    // 0x0400 + 31 * 0x20 = 0x07e0.
    clearTransmitSlots(some, some, kDevice, 40);
    ASSERT_EQ(some.events.size(), 64u);  // 32 slots, each with its pause
    EXPECT_EQ(some.events[62], "07e0:64");

    WriteLog all;
    clearAllTransmitDescriptors(all, all, kDevice);
    ASSERT_EQ(all.events.size(), 32u);  // 16 writes of 128 bytes, each with its pause
    for (std::size_t i = 0; i < 16; ++i) {
        char text[16];
        // A write of 128 bytes fills 64 registers, two slots at once, so the register moves on by
        // 64. The last write, at 0x07c0, ends where the transmit slots end.
        std::snprintf(text, sizeof text, "%04zx:128", 0x0400 + 64 * i);
        EXPECT_EQ(all.events[2 * i], text);
        EXPECT_EQ(all.events[2 * i + 1], "5ms");
    }
}

}  // namespace
}  // namespace brisel
