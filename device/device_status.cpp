/*
 * Renders the state of the core as text for the control socket: one JSON document for a status
 * request and a hex dump for a register request. renderStatusJson puts the document together from
 * helpers that each build one section, and clockModeName supplies a label for the receive slots.
 * Nothing here changes the core or takes a lock, so the caller must keep the core still for the
 * whole call, or the sections could disagree with each other.
 */
#include "device/device_status.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/wire/announcement.h"
#include "common/wire/ipv4_address.h"

namespace brisel {

namespace {

// Pads to four lower-case digits: 0x0EFF becomes "0eff", or "0x0eff" with the prefix. The longest
// result is six characters and a NUL, which fits the buffer.
std::string hexWord(std::uint16_t word, bool prefix) {
    char text[8];
    std::snprintf(text, sizeof text, prefix ? "0x%04x" : "%04x", word);
    return text;
}

// Writes two digits per byte with nothing between them, so {0x12, 0x05} becomes "1205". No bytes
// give an empty string.
std::string hexBytes(Bytes bytes) {
    std::string text;
    for (const std::uint8_t b : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

// The document keeps its keys in the order they are written (readers look them up by name).
using Json = nlohmann::ordered_json;

Json identity(const DeviceConfig& config) {
    // The JSON library makes an object out of a braced list only if each element is a pair that
    // starts with a string. An entry of any other shape would silently turn the whole section into
    // an array.
    return {{"name", config.name},
            {"id", config.deviceId},
            {"mac", formatMac(config.mac)},
            {"address", formatIpv4(config.address)},
            {"fpgaVersion", hexBytes(config.fpgaVersion)},
            {"fpgaVersionText", fpgaVersionText(config.fpgaVersion[0], config.fpgaVersion[1])},
            {"txChannels", config.txChannelCount},
            {"rxChannels", config.rxChannelCount}};
}

// Shows the filter twice, as the core decodes it and as the raw register words, so that a reader
// can compare the two.
Json forwardingFilter(const DeviceCore& core) {
    const ForwardingFilter filter = core.forwardingFilter();
    Json registers = Json::array();
    // The end of this loop comes from kRegisterFilterLast, but the key "registers0020to0023" below
    // is fixed text. If the range moves, the key has to move with it.
    for (std::uint16_t reg = 0x0020; reg <= kRegisterFilterLast; ++reg) {
        registers.push_back(hexWord(core.registers().get(reg), false));
    }
    return {{"pcMac", formatMac(filter.pcMac)},
            {"pcAddress", formatIpv4(filter.pcAddressNet)},
            {"match", std::string(filter.match.begin(), filter.match.end())},
            {"matchHex", hexBytes(filter.match)},
            {"registers0020to0023", std::move(registers)}};
}

// Slots that are not configured are left out, so a position in this array is not a slot number.
// Readers must go by the "slot" key.
Json transmitSlots(const DeviceCore& core) {
    Json slots = Json::array();
    for (std::size_t s = 0; s < kStreamSlots; ++s) {
        const TransmitSlot& slot = core.transmitSlots()[s];
        if (!slot.configured) continue;
        const TransmitDescriptor& d = slot.descriptor;
        slots.push_back({{"slot", s},
                         {"active", slot.active},
                         {"destinationAddress", formatIpv4(d.destinationAddressNet)},
                         {"destinationPort", d.destinationPort},
                         {"sourceAddress", formatIpv4(d.sourceAddressNet)},
                         {"sourcePort", d.sourcePort},
                         {"channels", slot.channels},
                         {"destinationMac", formatMac(d.destinationMac)},
                         {"sourceMac", formatMac(d.sourceMac)},
                         {"headerChecksum", hexWord(d.headerChecksum, true)},
                         {"packetsSent", slot.packetsSent}});
    }
    return slots;
}

Json receiveSlots(const DeviceCore& core) {
    Json slots = Json::array();
    for (std::size_t s = 0; s < kStreamSlots; ++s) {
        const ReceiveSlot& slot = core.receiveSlots()[s];
        // One half is enough for a slot to be listed, which makes a half-finished setup visible.
        // The two set flags tell the reader which half to believe; the fields of the other one are
        // printed as they stand.
        if (!slot.descriptorSet && !slot.bindingSet) continue;
        slots.push_back({{"slot", s},
                         {"active", slot.active},
                         {"descriptorSet", slot.descriptorSet},
                         {"bindingSet", slot.bindingSet},
                         {"localPort", slot.descriptor.localPort},
                         {"bindingPort", slot.binding.localPort},
                         {"sourceAddress", formatIpv4(slot.binding.sourceAddressNet)},
                         {"receivingAddress", formatIpv4(slot.binding.deviceAddressNet)},
                         {"channels", slot.channels},
                         {"bindingChannelCount", slot.binding.channelCount},
                         {"bindingSlot", slot.binding.slot},
                         {"clockWord", hexWord(slot.descriptor.clockWord, true)},
                         {"clockMode", clockModeName(slot.descriptor.clockWord)},
                         {"packetsReceived", slot.packetsReceived}});
    }
    return slots;
}

Json counters(const DeviceCounters& c) {
    return {{"framesReceived", c.framesReceived},
            {"checksumNotReadyFrames", c.checksumNotReadyFrames},
            {"arpRepliesSent", c.arpRepliesSent},
            {"announcementsSent", c.announcementsSent},
            {"registerFramesApplied", c.registerFramesApplied},
            {"malformedRegisterFrames", c.malformedRegisterFrames},
            {"rawFramesSent", c.rawFramesSent},
            {"rawFramesRejected", c.rawFramesRejected},
            {"datagramsForwarded", c.datagramsForwarded},
            {"datagramsNotForwarded", c.datagramsNotForwarded},
            {"streamPacketsSent", c.streamPacketsSent},
            {"streamPacketsReceived", c.streamPacketsReceived},
            {"datagramsIgnored", c.datagramsIgnored},
            {"fragmentsForwarded", c.fragmentsForwarded},
            {"fragmentsDropped", c.fragmentsDropped}};
}

// The test pattern's tag of the block a channel plays: null for a block without it.
Json origin(const ChannelState& channel) {
    // The block is read only while the channel plays one, as there is nothing to dereference
    // otherwise.
    const auto block = channel.playing ? readPatternBlock(*channel.playing) : std::nullopt;
    // This becomes a JSON null, so the "origin" key is there for every channel that a slot feeds,
    // with or without a tag.
    if (!block) return nullptr;
    return {{"address", formatIpv4(block->address)},
            {"name", block->name},
            {"channel", block->channel},
            {"sequence", block->sequence}};
}

Json receiveChannels(const DeviceCore& core) {
    Json channels = Json::array();
    // Channels are numbered from 1 in the document but stored from 0, hence the n - 1 below.
    for (unsigned n = 1; n <= core.config().rxChannelCount; ++n) {
        const ChannelState& channel = core.channels()[n - 1];
        // A negative slot means that nothing feeds this channel. Its entry then has only two keys,
        // so readers must not count on the counters being there.
        if (channel.feedingSlot < 0) {
            channels.push_back({{"channel", n}, {"playing", "own"}});
            continue;
        }
        // A channel with a slot but no block to play yet still reports "own", with "buffering"
        // true. It changes to "stream" once it plays, so "playing" alone does not tell whether a
        // slot feeds it.
        channels.push_back({{"channel", n},
                            {"playing", channel.playing ? "stream" : "own"},
                            {"slot", channel.feedingSlot},
                            {"buffering", !channel.playing},
                            {"buffered", channel.buffer.size()},
                            {"from", formatIpv4(channel.lastSourceAddress)},
                            {"origin", origin(channel)},
                            {"packetsReceived", channel.blocksReceived},
                            {"sequenceGaps", channel.sequenceGaps},
                            {"repeats", channel.repeats},
                            {"patternErrors", channel.patternErrors},
                            {"underruns", channel.underruns},
                            {"overruns", channel.overruns}});
    }
    return channels;
}

}  // namespace

// Returns string literals, which the caller must not free. An index other than 0, 1 or 2 gives
// "Unknown", so a clock word written with an unexpected value still shows up in the status.
const char* clockModeName(std::uint16_t clockWord) {
    switch (clockModeIndex(clockWord)) {
        case 0:
            return "Normal";
        case 1:
            return "Interpolation";
        case 2:
            return "Recovery Clock";
        default:
            return "Unknown";
    }
}

std::string renderStatusJson(const DeviceCore& core) {
    const Json document = {{"identity", identity(core.config())},
                           {"forwardingFilter", forwardingFilter(core)},
                           {"register0006", hexWord(core.registers().get(kRegister0006), true)},
                           {"transmitSlots", transmitSlots(core)},
                           {"receiveSlots", receiveSlots(core)},
                           {"counters", counters(core.counters())},
                           {"receiveChannels", receiveChannels(core)}};
    // Names come from the command line and from stream packets: text that is not UTF-8 must
    // not stop the document, so bad bytes become U+FFFD; everything beyond ASCII is escaped.
    constexpr int kIndent = 2;
    constexpr bool kAsciiOnly = true;
    // The library's default is to throw on bad UTF-8, which is why the error handler is passed
    // here. The newline ends the document as a line of text.
    return document.dump(kIndent, ' ', kAsciiOnly, Json::error_handler_t::replace) + '\n';
}

// Puts eight words on a line, each line led by its first register. Ten registers from 0x0400 give
// a line "0400:" with eight words and a line "0408:" with two. Lines are counted from the first
// register asked for, not from multiples of eight. A count of zero gives just a newline.
std::string renderRegisters(const DeviceCore& core, std::uint16_t first, std::uint32_t count) {
    std::string text;
    // The sum is made in 64 bits so that a huge count cannot wrap, then cut off at the end of the
    // register space: 0xFFF0 with a count of 100 stops after 0xFFFF.
    const auto end =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{first} + count, 0x10000));
    // The counter is wider than a register number because it has to reach 0x10000. A 16-bit one
    // would go from 0xFFFF back to 0 and never end a dump that includes the last register.
    for (std::uint32_t reg = first; reg < end; ++reg) {
        if ((reg - first) % 8 == 0) {
            // The break goes before each line but the first, and the last line gets its own after
            // the loop, so the text has no blank line at either end.
            if (reg != first) text += '\n';
            text += hexWord(static_cast<std::uint16_t>(reg), false) + ':';
        }
        text += ' ';
        text += hexWord(core.registers().get(static_cast<std::uint16_t>(reg)), false);
    }
    text += '\n';
    return text;
}

}  // namespace brisel
