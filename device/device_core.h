// The emulated device itself: a single-threaded state machine that takes whole Ethernet frames
// in, with the time at which they arrived, and sends whole Ethernet frames out through a sink.
// It owns the register file, the stream slots, the channels and the counters. It does no I/O
// and reads no clock: the I/O shell (device_runner) feeds it frames and calls advance() at
// nextDeadline() for the announcements and stream packets.
//
// What it does with a frame:
//   - ARP request for its address: answered.
//   - UDP to its address, port 4440: a register frame; applied, or counted as malformed.
//     A write to register 0x0EFF puts the frame it carries on the wire (checksums filled in).
//   - UDP to its address whose payload starts with the match bytes (register 0x001F): passed
//     on to the PC of the forwarding filter, source address and both ports unchanged.
//     A fragmented datagram is passed on fragment by fragment: its first fragment (with the
//     UDP header) decides; fragments that come before it are held (bounded) until it does.
//   - UDP to its address from the source address and to the local port of an active receive
//     slot: a stream packet; block k is played on the k-th channel of the slot's list.
//   - Anything else: ignored.
//
// Channels: channel n (1..64) is one audio signal. A channel fed by a receive slot carries the
// blocks it receives (through a small playout buffer); a channel fed by nothing, or whose
// stream has been silent for more than the stream timeout (500 ms), carries the device's own
// test pattern. A transmit slot sends, every packet interval, the block each of its channels
// plays at that moment, so a relaying device passes a stream on with its origin unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/wire/bytes.h"
#include "common/wire/forwarding_filter.h"
#include "common/wire/register_frame.h"
#include "common/wire/stream_descriptor.h"
#include "device/fragment_table.h"
#include "device/mac_address.h"
#include "device/register_file.h"
#include "device/stream_payload.h"
#include "device/udp_frame.h"

namespace brisel {

using Nanos = std::int64_t;  // a monotonic time in nanoseconds

inline constexpr std::size_t kMaxChannels = 64;
inline constexpr std::uint16_t kAnnouncementPort = 9887;
inline constexpr std::uint8_t kAnnouncementTtl = 8;
inline constexpr Nanos kMillisecond = 1'000'000;
inline constexpr Nanos kSecond = 1'000'000'000;

struct DeviceConfig {
    MacAddress mac{};
    std::uint32_t address = 0;  // network order
    std::string name;
    std::string deviceId;
    std::array<std::uint8_t, 2> fpgaVersion{0x12, 0x05};
    std::uint8_t txChannelCount = 8;
    std::uint8_t rxChannelCount = 8;
    Nanos announceInterval = kSecond;          // 0: never
    Nanos packetInterval = 10 * kMillisecond;  // of every transmit slot, and the play clock
    Nanos streamTimeout = 500 * kMillisecond;  // silence after which a channel falls back
};

struct DeviceCounters {
    std::uint64_t framesReceived = 0;
    std::uint64_t checksumNotReadyFrames = 0;  // UDP checksum left to offload by the sender
    std::uint64_t arpRepliesSent = 0;
    std::uint64_t announcementsSent = 0;
    std::uint64_t registerFramesApplied = 0;
    std::uint64_t malformedRegisterFrames = 0;
    std::uint64_t rawFramesSent = 0;
    std::uint64_t rawFramesRejected = 0;  // a 0x0EFF write that holds no frame
    std::uint64_t datagramsForwarded = 0;
    std::uint64_t datagramsNotForwarded = 0;  // matched, but the filter names no PC
    std::uint64_t streamPacketsSent = 0;
    std::uint64_t streamPacketsReceived = 0;
    std::uint64_t datagramsIgnored = 0;  // to the device's address, but for nothing it does
    std::uint64_t fragmentsForwarded = 0;  // pieces of fragmented datagrams passed to the PC
    std::uint64_t fragmentsDropped = 0;    // not passed on: no match, no first one, no room
};

// A transmit slot as its descriptor says, decoded after every write to it.
struct TransmitSlot {
    bool configured = false;  // the descriptor is not all zero
    bool active = false;      // configured and lists at least one channel the device has
    TransmitDescriptor descriptor;
    std::vector<std::uint8_t> channels;         // the listed channels that the device has
    std::array<std::uint8_t, 6> payloadHead{};  // descriptor bytes 58..63
    std::uint32_t sequence = 0;
    std::uint64_t packetsSent = 0;
};

// A receive slot as its descriptor and binding say. It accepts the packets that arrive at the
// descriptor's local port from the binding's source address.
struct ReceiveSlot {
    bool descriptorSet = false;
    bool bindingSet = false;
    bool active = false;  // both set and at least one channel the device has
    ReceiveDescriptor descriptor;
    ReceiveBinding binding;
    std::vector<std::uint8_t> channels;  // the listed channels that the device has
    std::uint64_t packetsReceived = 0;
};

// What one channel plays.
struct ChannelState {
    int feedingSlot = -1;  // the receive slot that feeds it, -1: none (own pattern)
    std::deque<ChannelBlock> buffer;
    bool buffering = true;
    std::optional<ChannelBlock> playing;  // the received block it plays; empty: own pattern
    Nanos lastReceived = 0;
    std::uint32_t lastSourceAddress = 0;  // sender of the last stream packet (network order)
    // Origin (address, channel) and sequence of the last tagged block received.
    std::optional<std::pair<std::uint32_t, std::uint8_t>> lastOrigin;
    std::uint32_t lastOriginSequence = 0;
    std::uint64_t blocksReceived = 0;
    std::uint64_t sequenceGaps = 0;   // blocks that did not follow the previous one of their
                                      // origin (a change of origin is no gap)
    std::uint64_t repeats = 0;        // blocks that repeated the previous one
    std::uint64_t patternErrors = 0;  // tagged blocks whose samples were wrong
    std::uint64_t underruns = 0;      // play ticks that found the buffer empty
    std::uint64_t overruns = 0;       // blocks dropped from a full buffer
};

class DeviceCore {
public:
    using FrameSink = std::function<void(Bytes frame)>;

    DeviceCore(DeviceConfig config, FrameSink sink);

    // One frame from the network port. `checksumNotReady`: the sender left its UDP checksum
    // to be filled in by offload (never a reason to drop the frame: the device does not check
    // UDP checksums).
    void handleFrame(Bytes frame, Nanos now, bool checksumNotReady = false);

    // Sends whatever is due by `now`: the announcement, and one play tick with its stream
    // packets per packet interval (after a stall it catches up by up to 25 intervals at once,
    // beyond that it skips ahead).
    void advance(Nanos now);

    // When advance() has something to do next; the first call of advance() starts the clocks.
    Nanos nextDeadline() const;

    const DeviceConfig& config() const { return config_; }
    const DeviceCounters& counters() const { return counters_; }
    // Fragments waiting for the first fragment of their datagram.
    std::size_t heldFragments() const { return fragments_.heldFragments(); }
    const RegisterFile& registers() const { return registers_; }
    const std::array<TransmitSlot, kStreamSlots>& transmitSlots() const { return tx_; }
    const std::array<ReceiveSlot, kStreamSlots>& receiveSlots() const { return rx_; }
    // Channel n is channels()[n - 1].
    const std::array<ChannelState, kMaxChannels>& channels() const { return channels_; }

    // The forwarding filter as the registers hold it.
    ForwardingFilter forwardingFilter() const;

    // The 88-byte announcement.
    std::vector<std::uint8_t> announcementFrame() const;

    // The block the device's own pattern gives channel n at play tick `tick`.
    ChannelBlock ownBlock(std::uint8_t channel, std::uint32_t tick) const;

private:
    void emit(Bytes frame) { sink_(frame); }
    void handleRegisterFrame(Bytes payload);
    void transmitRaw(Bytes data);
    void forwardToPc(Bytes frame, std::size_t datagramEnd);
    void handleFragment(Bytes frame, const Ipv4FragmentView& fragment, Nanos now);
    void forwardFragment(Bytes frame, const Ipv4FragmentView& fragment);
    void expireFragments(Nanos now);
    void receiveStream(std::size_t slot, Bytes payload, std::uint32_t sourceAddress, Nanos now);
    void decodeSlots();
    void releaseChannel(ChannelState& channel);
    void playTick(Nanos now);
    void sendStreamPacket(std::size_t slot);

    DeviceConfig config_;
    FrameSink sink_;
    RegisterFile registers_;
    DeviceCounters counters_;
    std::array<TransmitSlot, kStreamSlots> tx_;
    std::array<ReceiveSlot, kStreamSlots> rx_;
    std::array<ChannelState, kMaxChannels> channels_;
    FragmentTable fragments_;
    bool started_ = false;
    Nanos nextAnnouncement_ = 0;
    Nanos nextTick_ = 0;
    std::uint32_t tick_ = 0;
};

}  // namespace brisel
