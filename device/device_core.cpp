#include "device/device_core.h"

#include <algorithm>

#include "common/announcement.h"
#include "common/ipv4_address.h"
#include "common/raw_frame.h"
#include "common/register_frame.h"
#include "common/stream_descriptor.h"
#include "device/arp.h"
#include "device/udp_frame.h"

namespace brisel {

namespace {

constexpr std::uint32_t kAnnouncementGroup = ipv4FromOctets(224, 0, 0, 222);
constexpr std::size_t kPlayoutBufferLimit = 8;
constexpr std::size_t kPlayoutStartLevel = 2;
constexpr Nanos kMaxTickBacklog = 5;  // packet intervals; beyond this the clock skips ahead

constexpr std::uint16_t kTxDescriptorBase = 0x0400;
constexpr std::uint16_t kRxDescriptorBase = 0x0800;
constexpr std::uint16_t kRxBindingBase = 0x0810;
constexpr std::uint16_t kSlotStride = 32;
constexpr std::size_t kTxDescriptorSize = 64;
constexpr std::size_t kRxDescriptorSize = 24;
constexpr std::size_t kRxBindingSize = 12;
constexpr std::uint16_t kSlotRegistersFirst = kTxDescriptorBase;
constexpr std::uint16_t kSlotRegistersLast = kRxBindingBase + kSlotStride * 31 + 5;

bool allZero(Bytes bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

DeviceCore::DeviceCore(DeviceConfig config, FrameSink sink)
    : config_(std::move(config)), sink_(std::move(sink)) {
    config_.txChannelCount = std::clamp<std::uint8_t>(config_.txChannelCount, 1, kMaxChannels);
    config_.rxChannelCount = std::clamp<std::uint8_t>(config_.rxChannelCount, 1, kMaxChannels);
    if (config_.packetInterval <= 0) config_.packetInterval = 10 * kMillisecond;
}

MacAddress DeviceCore::filterPcMac() const {
    MacAddress mac;
    registers_.read(kRegisterFilterPcMac, mac);
    return mac;
}

std::uint32_t DeviceCore::filterPcAddress() const {
    std::array<std::uint8_t, 4> bytes;
    registers_.read(kRegisterFilterPcAddress, bytes);
    return getIpv4(bytes, 0);
}

std::array<std::uint8_t, 2> DeviceCore::filterMatch() const {
    std::array<std::uint8_t, 2> bytes;
    registers_.read(kRegisterFilterMatch, bytes);
    return bytes;
}

std::vector<std::uint8_t> DeviceCore::announcementFrame() const {
    AnnouncementFields fields;
    fields.mac = config_.mac;
    fields.fpgaVersion = config_.fpgaVersion;
    fields.txChannelCount = config_.txChannelCount;
    fields.rxChannelCount = config_.rxChannelCount;
    fields.deviceId = config_.deviceId;
    fields.name = config_.name;
    const auto announcement = buildAnnouncement(fields);
    UdpFrameHeader header;
    header.destinationMac = multicastMac(kAnnouncementGroup);
    header.sourceMac = config_.mac;
    header.sourceAddress = config_.address;
    header.destinationAddress = kAnnouncementGroup;
    header.sourcePort = kAnnouncementPort;
    header.destinationPort = kAnnouncementPort;
    header.ttl = kAnnouncementTtl;
    return buildUdpFrame(header, announcement);
}

ChannelBlock DeviceCore::ownBlock(std::uint8_t channel, std::uint32_t tick) const {
    return buildPatternBlock(config_.address, config_.name, channel, tick);
}

// ---------------------------------------------------------------------------------------------
// Frames in

void DeviceCore::handleFrame(Bytes frame, Nanos now, bool checksumNotReady) {
    ++counters_.framesReceived;
    if (checksumNotReady) ++counters_.checksumNotReadyFrames;
    if (auto reply = answerArpRequest(frame, config_.mac, config_.address)) {
        ++counters_.arpRepliesSent;
        emit(*reply);
        return;
    }
    const auto udp = parseUdpFrame(frame);
    if (!udp || udp->destinationAddress != config_.address) return;
    if (udp->destinationMac != config_.mac && udp->destinationMac != kBroadcastMac) return;

    if (udp->destinationPort == kRegisterPort) {
        handleRegisterFrame(udp->payload);
        return;
    }
    const auto match = filterMatch();
    if (udp->payload.size() >= 2 && udp->payload[0] == match[0] && udp->payload[1] == match[1]) {
        const std::size_t datagramEnd = kEthernetHeaderSize + getU16Be(frame, 16);
        forwardToPc(frame, datagramEnd);
        return;
    }
    for (std::size_t s = 0; s < kStreamSlotCount; ++s) {
        const ReceiveSlot& slot = rx_[s];
        if (slot.active && slot.localPort == udp->destinationPort &&
            slot.sourceAddress == udp->sourceAddress) {
            receiveStream(s, udp->payload, udp->sourceAddress, now);
            return;
        }
    }
    ++counters_.datagramsIgnored;
}

void DeviceCore::handleRegisterFrame(Bytes payload) {
    const auto commands = parseRegisterFrame(payload);
    if (!commands) {
        ++counters_.malformedRegisterFrames;
        return;
    }
    bool slotsTouched = false;
    for (const RegisterCommand& command : *commands) {
        if (command.reg == kRegisterRawTransmit) {
            transmitRaw(command.data);
            continue;
        }
        const std::size_t written = registers_.write(command.reg, command.data);
        if (written > 0 && command.reg <= kSlotRegistersLast &&
            command.reg + written - 1 >= kSlotRegistersFirst) {
            slotsTouched = true;
        }
    }
    ++counters_.registerFramesApplied;
    if (slotsTouched) decodeSlots();
}

void DeviceCore::transmitRaw(Bytes data) {
    const auto raw = parseRawFrame(data);
    if (!raw) {
        ++counters_.rawFramesRejected;
        return;
    }
    std::vector<std::uint8_t> frame(raw->begin(), raw->end());
    fillIpv4HeaderChecksum(frame);
    fillUdpChecksum(frame);
    padToMinimum(frame);
    ++counters_.rawFramesSent;
    emit(frame);
}

void DeviceCore::forwardToPc(Bytes frame, std::size_t datagramEnd) {
    const MacAddress pcMac = filterPcMac();
    const std::uint32_t pcAddress = filterPcAddress();
    if (pcAddress == 0 || pcMac == MacAddress{}) {
        ++counters_.datagramsNotForwarded;
        return;
    }
    std::vector<std::uint8_t> out(frame.begin(), frame.begin() + datagramEnd);
    std::copy(pcMac.begin(), pcMac.end(), out.begin());
    std::copy(config_.mac.begin(), config_.mac.end(), out.begin() + 6);
    putIpv4(out, kEthernetHeaderSize + 16, pcAddress);
    fillIpv4HeaderChecksum(out);
    fillUdpChecksum(out);
    padToMinimum(out);
    ++counters_.datagramsForwarded;
    emit(out);
}

// ---------------------------------------------------------------------------------------------
// Stream slots

void DeviceCore::decodeSlots() {
    std::array<bool, kMaxChannels> stillFed{};
    for (std::size_t s = 0; s < kStreamSlotCount; ++s) {
        const auto base = static_cast<std::uint16_t>(kSlotStride * s);

        std::array<std::uint8_t, kTxDescriptorSize> txBytes;
        registers_.read(kTxDescriptorBase + base, txBytes);
        TransmitSlot& tx = tx_[s];
        const bool txWasActive = tx.active;
        tx.configured = !allZero(txBytes);
        tx.channels.clear();
        if (tx.configured) {
            const auto descriptor = decodeTransmitDescriptor(txBytes);
            if (descriptor) {
                for (const std::uint8_t channel : descriptor->channels) {
                    if (channel >= 1 && channel <= config_.txChannelCount) {
                        tx.channels.push_back(channel);
                    }
                }
            }
            std::copy_n(txBytes.begin() + 16, 42, tx.headerTemplate.begin());
            std::copy_n(txBytes.begin() + 58, 6, tx.payloadHead.begin());
        }
        tx.active = tx.configured && !tx.channels.empty();
        if (tx.active && !txWasActive) tx.sequence = 0;

        std::array<std::uint8_t, kRxDescriptorSize> rxBytes;
        std::array<std::uint8_t, kRxBindingSize> bindingBytes;
        registers_.read(kRxDescriptorBase + base, rxBytes);
        registers_.read(kRxBindingBase + base, bindingBytes);
        ReceiveSlot& rx = rx_[s];
        rx.descriptorSet = !allZero(rxBytes);
        rx.bindingSet = !allZero(bindingBytes);
        rx.channels.clear();
        if (rx.descriptorSet) {
            if (const auto descriptor = decodeReceiveDescriptor(rxBytes)) {
                rx.localPort = descriptor->localPort;
                rx.clockWord = descriptor->clockWord;
                for (const std::uint8_t channel : descriptor->channels) {
                    if (channel >= 1 && channel <= config_.rxChannelCount) {
                        rx.channels.push_back(channel);
                    }
                }
            }
        }
        if (rx.bindingSet) {
            if (const auto binding = decodeReceiveBinding(bindingBytes)) {
                rx.bindingPort = binding->localPort;
                rx.sourceAddress = binding->sourceAddress;
                rx.receivingAddress = binding->receivingAddress;
                rx.bindingChannelCount = binding->channelCount;
                rx.bindingSlot = binding->slot;
            }
        }
        const bool wasActive = rx.active;
        rx.active = rx.descriptorSet && rx.bindingSet && !rx.channels.empty();
        if (!rx.active) {
            if (wasActive) rx.packetsReceived = 0;
            continue;
        }
        for (const std::uint8_t channel : rx.channels) {
            if (channels_[channel - 1].feedingSlot == static_cast<int>(s)) {
                stillFed[channel - 1] = true;
            }
        }
    }
    // A channel whose slot was cleared or no longer lists it plays its own pattern at once.
    for (std::size_t c = 0; c < kMaxChannels; ++c) {
        if (channels_[c].feedingSlot >= 0 && !stillFed[c]) releaseChannel(channels_[c]);
    }
}

void DeviceCore::releaseChannel(ChannelState& channel) {
    channel = ChannelState{};
}

void DeviceCore::receiveStream(std::size_t s, Bytes payload, std::uint32_t sourceAddress,
                               Nanos now) {
    ReceiveSlot& slot = rx_[s];
    ++slot.packetsReceived;
    ++counters_.streamPacketsReceived;
    const std::size_t blocks = std::min(streamBlockCount(payload), slot.channels.size());
    for (std::size_t k = 0; k < blocks; ++k) {
        ChannelState& channel = channels_[slot.channels[k] - 1];
        if (channel.feedingSlot != static_cast<int>(s)) {
            releaseChannel(channel);
            channel.feedingSlot = static_cast<int>(s);
        }
        channel.lastReceived = now;
        channel.lastSourceAddress = sourceAddress;
        ChannelBlock block = streamBlock(payload, k);
        ++channel.blocksReceived;
        if (const auto origin = readPatternBlock(block)) {
            if (channel.lastOriginSequence) {
                const std::uint32_t last = *channel.lastOriginSequence;
                if (origin->sequence == last) {
                    ++channel.repeats;
                } else if (origin->sequence != last + 1) {
                    ++channel.sequenceGaps;
                }
            }
            channel.lastOriginSequence = origin->sequence;
            if (!origin->samplesIntact) ++channel.patternErrors;
        }
        if (channel.buffer.size() >= kPlayoutBufferLimit) {
            channel.buffer.pop_front();
            ++channel.overruns;
        }
        channel.buffer.push_back(block);
    }
}

void DeviceCore::playTick(Nanos now) {
    ++tick_;
    for (ChannelState& channel : channels_) {
        if (channel.feedingSlot < 0) continue;
        if (now - channel.lastReceived > config_.streamTimeout) {
            releaseChannel(channel);
            continue;
        }
        // Playout starts, and after running dry starts again, only once two blocks are
        // waiting; meanwhile the channel plays its last block again.
        if (channel.buffer.empty()) channel.buffering = true;
        if (channel.buffering && channel.buffer.size() < kPlayoutStartLevel) {
            if (channel.playing) ++channel.underruns;
            continue;
        }
        channel.buffering = false;
        channel.playing = channel.buffer.front();
        channel.buffer.pop_front();
    }
    for (std::size_t s = 0; s < kStreamSlotCount; ++s) {
        if (tx_[s].active) sendStreamPacket(s);
    }
}

void DeviceCore::sendStreamPacket(std::size_t s) {
    TransmitSlot& slot = tx_[s];
    std::vector<ChannelBlock> blocks;
    blocks.reserve(slot.channels.size());
    for (const std::uint8_t channel : slot.channels) {
        const ChannelState& state = channels_[channel - 1];
        blocks.push_back(state.playing ? *state.playing : ownBlock(channel, tick_));
    }
    const auto payload =
        buildStreamPayload(slot.payloadHead, slot.sequence, static_cast<std::uint8_t>(s), blocks);
    std::vector<std::uint8_t> frame(slot.headerTemplate.begin(), slot.headerTemplate.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    // The lengths follow the channels actually sent; the template's own agree with them
    // whenever it lists only channels the device has.
    putU16Be(frame, kEthernetHeaderSize + 2,
             static_cast<std::uint16_t>(kIpv4HeaderSize + kUdpHeaderSize + payload.size()));
    putU16Be(frame, kEthernetHeaderSize + kIpv4HeaderSize + 4,
             static_cast<std::uint16_t>(kUdpHeaderSize + payload.size()));
    fillIpv4HeaderChecksum(frame);
    fillUdpChecksum(frame);
    ++slot.sequence;
    ++slot.packetsSent;
    ++counters_.streamPacketsSent;
    emit(frame);
}

// ---------------------------------------------------------------------------------------------
// Clocks

void DeviceCore::advance(Nanos now) {
    if (!started_) {
        started_ = true;
        nextAnnouncement_ = now;
        nextTick_ = now + config_.packetInterval;
    }
    if (config_.announceInterval > 0 && now >= nextAnnouncement_) {
        ++counters_.announcementsSent;
        emit(announcementFrame());
        nextAnnouncement_ = now + config_.announceInterval;
    }
    if (now - nextTick_ > kMaxTickBacklog * config_.packetInterval) nextTick_ = now;
    while (nextTick_ <= now) {
        playTick(nextTick_);
        nextTick_ += config_.packetInterval;
    }
}

Nanos DeviceCore::nextDeadline() const {
    if (!started_) return 0;
    Nanos deadline = nextTick_;
    if (config_.announceInterval > 0) deadline = std::min(deadline, nextAnnouncement_);
    return deadline;
}

}  // namespace brisel
