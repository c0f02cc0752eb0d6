/*
 * Runs the device as one state machine with two drivers: handleFrame() for input and advance() for
 * time. A frame may be answered, applied to the registers, forwarded or queued for channels. A
 * play tick first moves the channels on and then builds the packets of the active transmit slots
 * from them. The registers are the source of truth: slots are a decoded copy, refreshed after
 * writes that touch them, while the forwarding filter is decoded at each use. Nothing here locks,
 * so callers have to serialise their calls.
 */
#include "device/device_core.h"

#include <algorithm>

#include "common/wire/announcement.h"
#include "common/wire/ipv4_address.h"
#include "common/wire/raw_frame.h"
#include "common/wire/register_frame.h"
#include "common/wire/stream_descriptor.h"
#include "device/arp.h"
#include "device/udp_frame.h"

namespace brisel {

namespace {

constexpr std::uint32_t kAnnouncementGroup = ipv4FromOctets(224, 0, 0, 222);
// The playout buffer of a channel: playing starts once two blocks wait, and it holds up to 32
// (320 ms at 100 packets/s), enough to ride out a stall of the sender or of this device.
constexpr std::size_t kPlayoutBufferLimit = 32;
constexpr std::size_t kPlayoutStartLevel = 2;
// After a stall of the process the clock catches up by up to 25 packet intervals in a burst, so
// that sender and receiver keep the same long-term rate; beyond that it skips ahead.
constexpr Nanos kMaxTickBacklog = 25;

// The registers of the stream slots' records, 0x0400 up to the last binding's.
constexpr std::uint16_t kSlotRegistersFirst = transmitDescriptorRegister(0);
// A register holds two bytes, hence half the binding's size; the final - 1 makes the bound
// inclusive.
constexpr std::uint16_t kSlotRegistersLast =
    receiveBindingRegister(kStreamSlots - 1) + kReceiveBindingSize / 2 - 1;

// The filter names a PC to forward to (address and MAC both set).
bool namesPc(const ForwardingFilter& filter) {
    return filter.pcAddressNet != 0 && filter.pcMac != MacAddress{};
}

}  // namespace

// Sets the limits that later code relies on. Channel counts are brought into 1..64 (0 becomes 1,
// 200 becomes 64), so that channel - 1 is a valid index into channels_. An interval of zero or
// less becomes 10 ms, because the tick loop in advance() would otherwise never get past the
// current time.
DeviceCore::DeviceCore(DeviceConfig config, FrameSink sink)
    : config_(std::move(config)), sink_(std::move(sink)) {
    config_.txChannelCount = std::clamp<std::uint8_t>(config_.txChannelCount, 1, kMaxChannels);
    config_.rxChannelCount = std::clamp<std::uint8_t>(config_.rxChannelCount, 1, kMaxChannels);
    if (config_.packetInterval <= 0) config_.packetInterval = 10 * kMillisecond;
}

ForwardingFilter DeviceCore::forwardingFilter() const {
    // Decoded afresh on each call, so a register write counts from the next use on and there is no
    // cached copy to keep in step.
    return decodeForwardingFilter(registers_.words());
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
    // The Ethernet destination is derived from the same group as the IP destination below; the two
    // have to change together.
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
    if (!udp) {
        if (const auto fragment = parseIpv4Fragment(frame)) handleFragment(frame, *fragment, now);
        return;
    }
    // Datagrams for other hosts leave here uncounted; datagramsIgnored covers only those addressed
    // to the device that found no use.
    if (udp->destinationAddress != config_.address) return;
    if (udp->destinationMac != config_.mac && udp->destinationMac != kBroadcastMac) return;

    // The order settles overlaps: register port, then match bytes, then stream slots. A stream
    // packet whose payload happens to begin with the match bytes is therefore forwarded and not
    // played.
    if (udp->destinationPort == kDevicePort) {
        handleRegisterFrame(udp->payload);
        return;
    }
    const auto match = forwardingFilter().match;
    if (udp->payload.size() >= 2 && udp->payload[0] == match[0] && udp->payload[1] == match[1]) {
        // Offset 16 holds the IPv4 total length, so the end excludes Ethernet padding: a 30-byte
        // datagram in a 60-byte frame ends at 14 + 30 = 44.
        const std::size_t datagramEnd = kEthernetHeaderSize + getU16Be(frame, 16);
        forwardToPc(frame, datagramEnd);
        return;
    }
    // The first active slot that matches both port and source address takes the packet; a later
    // slot with the same pair gets nothing.
    for (std::size_t s = 0; s < kStreamSlots; ++s) {
        const ReceiveSlot& slot = rx_[s];
        if (slot.active && slot.descriptor.localPort == udp->destinationPort &&
            slot.binding.sourceAddressNet == udp->sourceAddress) {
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
    // Commands are applied in order, but the slots are decoded once, after the last one. A frame
    // that writes a descriptor and its binding thus takes effect as a whole, without a
    // half-configured state in between.
    bool slotsTouched = false;
    for (const RegisterCommand& command : *commands) {
        // Data for this register is a frame to send at once; it does not reach the register file.
        if (command.reg == kRawTransmitRegister) {
            transmitRaw(command.data);
            continue;
        }
        const std::size_t written = registers_.write(command.reg, command.data);
        // Tests whether the written range overlaps the slot range, so a write that starts below it
        // may count too: 4 registers from 0x03FE end at 0x0401 and touch it, 2 end at 0x03FF and
        // do not. The test for zero comes first because an empty write has no last register.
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
    // A copy of its own, because the checksums and the padding are written into it.
    std::vector<std::uint8_t> frame(raw->ethernetFrame.begin(), raw->ethernetFrame.end());
    fillIpv4HeaderChecksum(frame);
    fillUdpChecksum(frame);
    padToMinimum(frame);
    ++counters_.rawFramesSent;
    emit(frame);
}

void DeviceCore::forwardToPc(Bytes frame, std::size_t datagramEnd) {
    const ForwardingFilter filter = forwardingFilter();
    const MacAddress& pcMac = filter.pcMac;
    const std::uint32_t pcAddress = filter.pcAddressNet;
    if (!namesPc(filter)) {
        ++counters_.datagramsNotForwarded;
        return;
    }
    std::vector<std::uint8_t> out(frame.begin(), frame.begin() + datagramEnd);
    std::copy(pcMac.begin(), pcMac.end(), out.begin());
    std::copy(config_.mac.begin(), config_.mac.end(), out.begin() + 6);
    // Both checksums depend on this address, the UDP one through its pseudo-header. The whole
    // datagram is at hand here, so both are computed in full, unlike in forwardFragment().
    putIpv4(out, kEthernetHeaderSize + 16, pcAddress);
    fillIpv4HeaderChecksum(out);
    fillUdpChecksum(out);
    padToMinimum(out);
    ++counters_.datagramsForwarded;
    emit(out);
}

// ---------------------------------------------------------------------------------------------
// Fragmented datagrams
//
// The device passes a fragmented datagram on as it comes, one fragment at a time, and leaves
// reassembly to the PC: it never holds a whole datagram. Only the first fragment carries the
// UDP header and the start of the payload, so it decides for all of them. Fragments that come
// before it wait in the fragment table (bounded) and follow it when it matched.

void DeviceCore::handleFragment(Bytes frame, const Ipv4FragmentView& fragment, Nanos now) {
    if (fragment.protocol != kIpProtocolUdp || fragment.destinationAddress != config_.address) {
        return;
    }
    if (fragment.destinationMac != config_.mac && fragment.destinationMac != kBroadcastMac) {
        return;
    }
    // Runs before the table is consulted, so that the lookup works on what is left at this time.
    expireFragments(now);
    const FragmentKey key{fragment.sourceAddress, fragment.destinationAddress, fragment.protocol,
                          fragment.identification};
    if (fragment.offset != 0) {
        switch (fragments_.verdict(key)) {
            case FragmentTable::Verdict::Forward:
                forwardFragment(frame, fragment);
                break;
            case FragmentTable::Verdict::Drop:
                ++counters_.fragmentsDropped;
                break;
            case FragmentTable::Verdict::Unknown:
                // The frame is cut after the IPv4 total length, so padding is not held. What
                // hold() returns is added to the drops.
                counters_.fragmentsDropped += fragments_.hold(
                    key, frame.first(kEthernetHeaderSize + fragment.totalLength), now);
                break;
        }
        return;
    }
    // The first fragment: UDP header, then the payload's first bytes. A fragmented datagram
    // to the register port is never applied (nor forwarded), nor is one played by a stream
    // slot: only a datagram that begins with the match bytes goes anywhere.
    const Bytes data = fragment.data;
    const ForwardingFilter filter = forwardingFilter();
    // The length test guards the indexing after it: a first fragment needs 8 bytes of UDP header
    // and 2 of payload to match, so one with 9 bytes is refused. Offset 2 in the UDP header is the
    // destination port.
    const bool matches = data.size() >= kUdpHeaderSize + 2 &&
                         getU16Be(data, 2) != kDevicePort &&
                         data[kUdpHeaderSize] == filter.match[0] &&
                         data[kUdpHeaderSize + 1] == filter.match[1];
    const bool havePc = namesPc(filter);
    if (matches && !havePc) ++counters_.datagramsNotForwarded;
    const bool forward = matches && havePc;
    // The table is told of a refusal too, so that later fragments of this datagram can be dropped
    // by verdict and need not be held.
    const auto waiting = fragments_.decide(key, forward, now);
    if (!forward) {
        // Counts the first fragment and those that waited for it: a refusal with two waiting adds
        // 3.
        counters_.fragmentsDropped += 1 + waiting.size();
        return;
    }
    // Counted once per datagram, at its first fragment; fragmentsForwarded counts the pieces.
    ++counters_.datagramsForwarded;
    forwardFragment(frame, fragment);
    for (const auto& held : waiting) {
        // The table gives back whole frames, so each is parsed again to get the view that
        // forwardFragment() needs.
        if (const auto heldFragment = parseIpv4Fragment(held)) forwardFragment(held, *heldFragment);
    }
}

void DeviceCore::forwardFragment(Bytes frame, const Ipv4FragmentView& fragment) {
    const ForwardingFilter filter = forwardingFilter();
    std::vector<std::uint8_t> out(frame.begin(),
                                  frame.begin() + kEthernetHeaderSize + fragment.totalLength);
    std::copy(filter.pcMac.begin(), filter.pcMac.end(), out.begin());
    std::copy(config_.mac.begin(), config_.mac.end(), out.begin() + 6);
    constexpr std::size_t kDestinationAt = kEthernetHeaderSize + 16;
    // The old address has to be saved before it is overwritten, as the checksum adjustment needs
    // both old and new.
    const std::array<std::uint8_t, 4> before{out[kDestinationAt], out[kDestinationAt + 1],
                                             out[kDestinationAt + 2], out[kDestinationAt + 3]};
    putIpv4(out, kDestinationAt, filter.pcAddressNet);
    // Every fragment has an IPv4 header of its own, so this is needed for each one, not just the
    // first.
    fillIpv4HeaderChecksum(out);
    // The UDP checksum covers the destination address (pseudo-header) and a payload the
    // device never sees whole: the first fragment's is adjusted for the new address.
    if (fragment.offset == 0 && fragment.data.size() >= kUdpHeaderSize) {
        // The checksum lies 6 bytes into the UDP header. With a 20-byte IPv4 header that is 14 +
        // 20 + 6 = 40; the parsed header size is used because options can make it longer.
        const std::size_t checksumAt = kEthernetHeaderSize + fragment.ipHeaderSize + 6;
        putU16Be(out, checksumAt,
                 adjustUdpChecksum(getU16Be(out, checksumAt), before,
                                   Bytes(out).subspan(kDestinationAt, 4)));
    }
    padToMinimum(out);
    ++counters_.fragmentsForwarded;
    emit(out);
}

void DeviceCore::expireFragments(Nanos now) {
    counters_.fragmentsDropped += fragments_.expire(now);
}

// ---------------------------------------------------------------------------------------------
// Stream slots

void DeviceCore::decodeSlots() {
    // Keeps the listed order and leaves out numbers the device does not have. With 8 channels, a
    // list of 3, 9, 1 becomes 3, 1. Users of the slot lists can then index with channel - 1
    // unchecked.
    auto usable = [](const ChannelNumbers& list, std::uint8_t channelCount) {
        std::vector<std::uint8_t> channels;
        for (const std::uint8_t channel : list.view()) {
            if (channel >= 1 && channel <= channelCount) channels.push_back(channel);
        }
        return channels;
    };
    // Collects the channels whose feeding slot is still active and still lists them. Any other fed
    // channel is released after the loop, once all slots have been decoded.
    std::array<bool, kMaxChannels> stillFed{};
    for (std::size_t s = 0; s < kStreamSlots; ++s) {
        std::array<std::uint8_t, kTransmitDescriptorSize> txBytes;
        registers_.read(transmitDescriptorRegister(s), txBytes);
        TransmitSlot& tx = tx_[s];
        const bool txWasActive = tx.active;
        tx.descriptor = decodeTransmitDescriptor(txBytes).value_or(TransmitDescriptor{});
        tx.configured = !tx.descriptor.isZero;
        tx.channels = usable(tx.descriptor.channels, config_.txChannelCount);
        std::copy_n(txBytes.begin() + kHeaderTemplateOffset + kHeaderTemplateSize, 6,
                    tx.payloadHead.begin());
        tx.active = tx.configured && !tx.channels.empty();
        // The sequence restarts only when a slot becomes active. Rewriting a slot that stays
        // active continues the count, so its receivers see no jump.
        if (tx.active && !txWasActive) tx.sequence = 0;

        std::array<std::uint8_t, kReceiveDescriptorSize> rxBytes;
        std::array<std::uint8_t, kReceiveBindingSize> bindingBytes;
        registers_.read(receiveDescriptorRegister(s), rxBytes);
        registers_.read(receiveBindingRegister(s), bindingBytes);
        ReceiveSlot& rx = rx_[s];
        rx.descriptor = decodeReceiveDescriptor(rxBytes).value_or(ReceiveDescriptor{});
        rx.binding = decodeReceiveBinding(bindingBytes).value_or(ReceiveBinding{});
        rx.descriptorSet = !rx.descriptor.isZero;
        rx.bindingSet = !rx.binding.isZero;
        rx.channels = usable(rx.descriptor.channels, config_.rxChannelCount);
        const bool wasActive = rx.active;
        rx.active = rx.descriptorSet && rx.bindingSet && !rx.channels.empty();
        if (!rx.active) {
            // The packet count belongs to one active period and is cleared when that ends.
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
    // A full reset: buffered blocks, the playing block, origin tracking and all the channel's
    // counters go, and feedingSlot returns to -1.
    channel = ChannelState{};
}

void DeviceCore::receiveStream(std::size_t s, Bytes payload, std::uint32_t sourceAddress,
                               Nanos now) {
    ReceiveSlot& slot = rx_[s];
    ++slot.packetsReceived;
    ++counters_.streamPacketsReceived;
    // Surplus blocks are ignored, and channels beyond the last block are left as they are: 3
    // blocks for 5 channels feed the first 3.
    const std::size_t blocks = std::min(streamBlockCount(payload), slot.channels.size());
    for (std::size_t k = 0; k < blocks; ++k) {
        ChannelState& channel = channels_[slot.channels[k] - 1];
        // The latest packet wins when two slots list the same channel. The reset on a change of
        // slot keeps blocks of two streams from mixing in one buffer.
        if (channel.feedingSlot != static_cast<int>(s)) {
            releaseChannel(channel);
            channel.feedingSlot = static_cast<int>(s);
        }
        channel.lastReceived = now;
        channel.lastSourceAddress = sourceAddress;
        ChannelBlock block = streamBlock(payload, k);
        ++channel.blocksReceived;
        if (const auto origin = readPatternBlock(block)) {
            const std::pair source{origin->address, origin->channel};
            // Sequences are compared only within one origin. After 7, another 7 is a repeat, 8 is
            // in order, and 10 is one gap however many blocks are missing. The sum wraps at 32
            // bits, so 0 follows the highest number without a gap.
            if (channel.lastOrigin == source) {
                const std::uint32_t last = channel.lastOriginSequence;
                if (origin->sequence == last) {
                    ++channel.repeats;
                } else if (origin->sequence != last + 1) {
                    ++channel.sequenceGaps;
                }
            }
            channel.lastOrigin = source;
            channel.lastOriginSequence = origin->sequence;
            if (!origin->samplesIntact) ++channel.patternErrors;
        }
        // The oldest block makes room, so a sender that runs fast costs blocks and not
        // ever-growing delay.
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
        // The time passed in is the tick's scheduled one, which in a catch-up can lie before the
        // last packet's arrival. The difference is then negative and, being signed, does not count
        // as silence.
        if (now - channel.lastReceived > config_.streamTimeout) {
            releaseChannel(channel);
            continue;
        }
        // Playout starts, and after running dry starts again, only once two blocks are
        // waiting; meanwhile the channel plays its last block again.
        if (channel.buffer.empty()) channel.buffering = true;
        if (channel.buffering && channel.buffer.size() < kPlayoutStartLevel) {
            // Counts every tick spent refilling after playout had begun, also those with one block
            // waiting. The first filling is not counted, as nothing has played yet.
            if (channel.playing) ++channel.underruns;
            continue;
        }
        channel.buffering = false;
        channel.playing = channel.buffer.front();
        channel.buffer.pop_front();
    }
    // Sending waits until all channels have moved on, so slots that share a channel send the same
    // block for this tick.
    for (std::size_t s = 0; s < kStreamSlots; ++s) {
        if (tx_[s].active) sendStreamPacket(s);
    }
}

void DeviceCore::sendStreamPacket(std::size_t s) {
    TransmitSlot& slot = tx_[s];
    std::vector<ChannelBlock> blocks;
    blocks.reserve(slot.channels.size());
    for (const std::uint8_t channel : slot.channels) {
        const ChannelState& state = channels_[channel - 1];
        // A channel that is fed but still filling its buffer for the first time has no playing
        // block, and so sends the device's own pattern meanwhile.
        blocks.push_back(state.playing ? *state.playing : ownBlock(channel, tick_));
    }
    const auto payload =
        buildStreamPayload(slot.payloadHead, slot.sequence, static_cast<std::uint8_t>(s), blocks);
    const auto& header = slot.descriptor.headerTemplate;
    // The template supplies MACs, addresses and ports; lengths and checksums are replaced below. A
    // payload of 100 bytes gives an IPv4 length of 128 and a UDP length of 108.
    std::vector<std::uint8_t> frame(header.begin(), header.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    // The lengths follow the channels actually sent; the template's own agree with them
    // whenever it lists only channels the device has.
    putU16Be(frame, kEthernetHeaderSize + 2,
             static_cast<std::uint16_t>(kIpv4HeaderSize + kUdpHeaderSize + payload.size()));
    putU16Be(frame, kEthernetHeaderSize + kIpv4HeaderSize + 4,
             static_cast<std::uint16_t>(kUdpHeaderSize + payload.size()));
    // The checksums cover the lengths, so they have to be filled in after them.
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
    expireFragments(now);
    if (!started_) {
        // On the first call an announcement is due at once, while the first tick comes one packet
        // interval later.
        started_ = true;
        nextAnnouncement_ = now;
        nextTick_ = now + config_.packetInterval;
    }
    if (config_.announceInterval > 0 && now >= nextAnnouncement_) {
        ++counters_.announcementsSent;
        emit(announcementFrame());
        // Counted from now and not from the missed due time, so late announcements are not made up
        // in a burst, as ticks are.
        nextAnnouncement_ = now + config_.announceInterval;
    }
    // At 10 ms per packet the limit is 250 ms. A tick overdue by 240 ms leads to 25 ticks in this
    // call; one overdue by 300 ms is moved to now, and a single tick runs.
    if (now - nextTick_ > kMaxTickBacklog * config_.packetInterval) nextTick_ = now;
    while (nextTick_ <= now) {
        // Each tick gets its own scheduled time, so the stream timeout is judged as if the ticks
        // had run on schedule.
        playTick(nextTick_);
        nextTick_ += config_.packetInterval;
    }
}

Nanos DeviceCore::nextDeadline() const {
    // Zero means due at once: the clocks do not run until advance() has been called.
    if (!started_) return 0;
    // Fragment expiry sets no deadline of its own; it is done along with advance() and with
    // arriving fragments.
    Nanos deadline = nextTick_;
    if (config_.announceInterval > 0) deadline = std::min(deadline, nextAnnouncement_);
    return deadline;
}

}  // namespace brisel
