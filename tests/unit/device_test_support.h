// Helpers for the emulated device's unit tests: devices on a simulated LAN segment (a hub that
// hands every frame one device sends to all the others), frames addressed to a device, and
// checksum checks written independently of the code under test.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/wire/bytes.h"
#include "common/wire/datagram_sender.h"
#include "common/wire/ipv4_address.h"
#include "device/device_core.h"
#include "device/udp_frame.h"

namespace brisel::test {

using Frame = std::vector<std::uint8_t>;

// Sum of the big-endian 16-bit words of data, folded to 16 bits.
inline std::uint16_t onesComplementSum(Bytes data, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) sum += getU16Be(data, i);
    if (data.size() % 2 != 0) sum += std::uint32_t{data.back()} << 8;
    while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

inline bool ipv4HeaderChecksumValid(Bytes frame) {
    const std::size_t headerSize = std::size_t{frame[14] & 0x0fu} * 4;
    return onesComplementSum(frame.subspan(14, headerSize)) == 0xffff;
}

// The UDP checksum of the datagram in frame verifies (and is not the "none" value 0).
inline bool udpChecksumValid(Bytes frame) {
    const std::size_t udp = 14 + std::size_t{frame[14] & 0x0fu} * 4;
    const std::size_t udpLength = getU16Be(frame, udp + 4);
    if (getU16Be(frame, udp + 6) == 0) return false;
    std::uint32_t pseudo = 0;
    pseudo += getU16Be(frame, 26) + getU16Be(frame, 28) + getU16Be(frame, 30) +
              getU16Be(frame, 32) + 17 + udpLength;
    return onesComplementSum(frame.subspan(udp, udpLength), pseudo) == 0xffff;
}

inline DeviceConfig deviceConfig(const std::string& name, std::uint8_t lastOctet) {
    DeviceConfig config;
    config.mac = {0x02, 0x00, 0x00, 0x00, 0x00, lastOctet};
    config.address = ipv4FromOctets(10, 0, 0, lastOctet);
    config.name = name;
    config.deviceId = "ID-" + name;
    config.announceInterval = 0;  // announcements only where a test asks for them
    config.packetInterval = 10 * kMillisecond;
    return config;
}

// One emulated device with everything it sends kept in `sent`.
struct TestDevice {
    explicit TestDevice(const DeviceConfig& config)
        : core(config, [this](Bytes frame) { sent.emplace_back(frame.begin(), frame.end()); }) {}

    const DeviceConfig& config() const { return core.config(); }
    std::vector<Frame> take() { return std::exchange(sent, {}); }

    std::vector<Frame> sent;
    DeviceCore core;
};

// A UDP datagram in a frame addressed to `device` (its MAC and address).
inline Frame datagramTo(const DeviceConfig& device, std::uint32_t sourceAddress,
                        std::uint16_t sourcePort, std::uint16_t destinationPort, Bytes payload) {
    UdpFrameHeader header;
    header.destinationMac = device.mac;
    header.sourceMac = {0x02, 0xee, 0x00, 0x00, 0x00, 0x01};
    header.sourceAddress = sourceAddress;
    header.destinationAddress = device.address;
    header.sourcePort = sourcePort;
    header.destinationPort = destinationPort;
    return buildUdpFrame(header, payload);
}

inline constexpr std::uint32_t kPcAddress = ipv4FromOctets(10, 0, 0, 100);
inline constexpr std::uint16_t kPcPort = 19001;

// A DatagramSender that delivers register frames from the PC straight into devices on the
// same LAN (by their address), at the LAN's current time.
class PcSender : public DatagramSender {
public:
    explicit PcSender(std::vector<TestDevice*> devices, const Nanos* now)
        : devices_(std::move(devices)), now_(now) {}
    void sendTo(std::uint32_t addressNet, std::uint16_t port, Bytes datagram) override {
        for (TestDevice* device : devices_) {
            if (device->config().address == addressNet) {
                device->core.handleFrame(
                    datagramTo(device->config(), kPcAddress, kPcPort, port, datagram), *now_);
            }
        }
    }

private:
    std::vector<TestDevice*> devices_;
    const Nanos* now_;
};

// Devices on one segment: every frame a device sends reaches all the others. Time moves in
// steps of 1 ms; frames are delivered in the step in which they were sent.
class TestLan {
public:
    explicit TestLan(std::vector<TestDevice*> devices)
        : devices_(devices), pc_(std::move(devices), &now_) {
        for (TestDevice* device : devices_) device->core.advance(now_);
        deliver();
    }

    Nanos now() const { return now_; }
    DatagramSender& pc() { return pc_; }

    // Runs the clocks for `duration`; returns every frame sent meanwhile, in order.
    std::vector<Frame> run(Nanos duration) {
        std::vector<Frame> all;
        const Nanos end = now_ + duration;
        while (now_ < end) {
            now_ += kMillisecond;
            for (TestDevice* device : devices_) device->core.advance(now_);
            auto frames = deliver();
            all.insert(all.end(), frames.begin(), frames.end());
        }
        return all;
    }

    // Hands every frame sent so far to all other devices; returns them.
    std::vector<Frame> deliver() {
        std::vector<Frame> all;
        for (int round = 0; round < 4; ++round) {  // answers to answers, bounded
            bool any = false;
            for (TestDevice* from : devices_) {
                for (const Frame& frame : from->take()) {
                    any = true;
                    for (TestDevice* to : devices_) {
                        if (to != from) to->core.handleFrame(frame, now_);
                    }
                    all.push_back(frame);
                }
            }
            if (!any) break;
        }
        return all;
    }

private:
    std::vector<TestDevice*> devices_;
    Nanos now_ = 5 * kSecond;
    PcSender pc_;
};

}  // namespace brisel::test
