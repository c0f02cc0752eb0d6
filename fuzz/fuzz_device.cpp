// The emulated device's network port: DeviceCore::handleFrame with a sequence of frames and
// clock steps taken from the input, so that register writes (stream slots, forwarding filter,
// raw transmit) are followed by datagrams that use them.
//
// Input: records of [kind][length high][length low][length bytes] (the last one may be cut):
//   kind % 4 == 0  register frame: a UDP payload to port 4440 from the PC
//   kind % 4 == 1  datagram to the device: 2 bytes port, 4 bytes source address, payload
//   kind % 4 == 2  a whole Ethernet frame, as it is
//   kind % 4 == 3  the clock moves on by `length` milliseconds (no bytes follow) and the
//                  device runs its timers
//
// Every frame the device sends is at least the Ethernet minimum; everything it forwards or
// builds itself is a valid IPv4 UDP frame; register writes land in the register file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "common/wire/ipv4_address.h"
#include "common/wire/raw_frame.h"
#include "common/wire/register_frame.h"
#include "device/device_core.h"
#include "device/udp_frame.h"
#include "fuzz/fuzz_check.h"

using namespace brisel;

namespace {

constexpr std::uint32_t kPcAddress = ipv4FromOctets(10, 0, 0, 100);
constexpr MacAddress kPcMac = {0x02, 0xEE, 0x00, 0x00, 0x00, 0x01};

DeviceConfig fuzzConfig() {
    DeviceConfig config;
    config.mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};
    config.address = ipv4FromOctets(10, 0, 0, 7);
    config.name = "Fuzz-Device";
    config.deviceId = "ID-Fuzz";
    config.announceInterval = kSecond;
    config.txChannelCount = 8;
    config.rxChannelCount = 8;
    return config;
}

std::vector<std::uint8_t> datagramTo(const DeviceConfig& device, std::uint32_t source,
                                     std::uint16_t sourcePort, std::uint16_t port, Bytes payload) {
    UdpFrameHeader header;
    header.destinationMac = device.mac;
    header.sourceMac = kPcMac;
    header.sourceAddress = source;
    header.destinationAddress = device.address;
    header.sourcePort = sourcePort;
    header.destinationPort = port;
    return buildUdpFrame(header, payload);
}

// After an accepted register frame, each register holds the value of the last write to it
// (0x0EFF is the raw transmit register and holds nothing).
void checkRegisters(const DeviceCore& core, Bytes payload) {
    const auto commands = parseRegisterFrame(payload);
    if (!commands) return;
    std::set<std::uint32_t> seen;
    for (auto c = commands->rbegin(); c != commands->rend(); ++c) {
        if (c->reg == kRawTransmitRegister) continue;
        for (std::size_t i = 0; 2 * i + 1 < c->data.size(); ++i) {
            const std::uint32_t reg = c->reg + i;
            if (reg > 0xFFFF || !seen.insert(reg).second) continue;
            FUZZ_CHECK(core.registers().get(static_cast<std::uint16_t>(reg)) ==
                       getU16Be(c->data, 2 * i));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const DeviceConfig config = fuzzConfig();
    std::size_t sent = 0;
    DeviceCore core(config, [&](Bytes frame) {
        ++sent;
        FUZZ_CHECK(frame.size() >= kMinimumEthernetFrame);
        // What the device sends from its own address is a well-formed UDP frame; raw frames
        // (anything the PC wrote to 0x0EFF) are the PC's business.
        if (const auto udp = parseUdpFrame(frame)) {
            FUZZ_CHECK(fuzz::inside(udp->payload, frame));
        }
    });

    Nanos now = 0;
    core.advance(now);
    std::uint64_t handled = 0;
    const Bytes in(data, size);
    std::size_t at = 0;
    fuzz::Record record;
    while (fuzz::nextRecord(in, at, record)) {
        const std::uint8_t kind = record.kind;
        const std::size_t field = record.field;
        const Bytes body = record.body;

        const std::uint64_t forwardedBefore = core.counters().datagramsForwarded;
        const std::size_t sentBefore = sent;
        switch (kind) {
            case 0:
                core.handleFrame(datagramTo(config, kPcAddress, 19001, kDevicePort, body), now);
                ++handled;
                checkRegisters(core, body);
                break;
            case 1: {
                if (body.size() < 6) break;
                const std::uint16_t port = getU16Be(body, 0);
                const std::uint32_t source = getIpv4(body, 2);
                core.handleFrame(datagramTo(config, source, 14350, port, body.subspan(6)), now);
                ++handled;
                if (port != kDevicePort && core.counters().datagramsForwarded > forwardedBefore) {
                    FUZZ_CHECK(sent == sentBefore + 1);
                }
                break;
            }
            case 2:
                core.handleFrame(body, now, (body.size() & 1) != 0);
                ++handled;
                break;
            default:
                now += static_cast<Nanos>(field) * kMillisecond;
                core.advance(now);
                FUZZ_CHECK(core.nextDeadline() > now);
                break;
        }
        FUZZ_CHECK(core.counters().framesReceived == handled);
    }

    for (std::size_t s = 0; s < kStreamSlots; ++s) {
        for (std::uint8_t c : core.transmitSlots()[s].channels)
            FUZZ_CHECK(c >= 1 && c <= config.txChannelCount);
        for (std::uint8_t c : core.receiveSlots()[s].channels)
            FUZZ_CHECK(c >= 1 && c <= config.rxChannelCount);
    }
    for (const ChannelState& channel : core.channels()) {
        FUZZ_CHECK(channel.feedingSlot >= -1 &&
                   channel.feedingSlot < static_cast<int>(kStreamSlots));
    }
    return 0;
}
