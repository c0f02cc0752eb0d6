#include "device/device_status.h"

#include <cstdio>

#include "common/announcement.h"
#include "common/ipv4_address.h"
#include "device/json_writer.h"

namespace brisel {

namespace {

std::string hexWord(std::uint16_t word, bool prefix) {
    char text[8];
    std::snprintf(text, sizeof text, prefix ? "0x%04x" : "%04x", word);
    return text;
}

std::string hexBytes(Bytes bytes) {
    std::string text;
    for (const std::uint8_t b : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

void writeChannels(JsonWriter& json, const std::vector<std::uint8_t>& channels) {
    json.beginArray();
    for (const std::uint8_t channel : channels) json.value(unsigned{channel});
    json.endArray();
}

void writeIdentity(JsonWriter& json, const DeviceConfig& config) {
    json.key("identity").beginObject();
    json.field("name", config.name);
    json.field("id", config.deviceId);
    json.field("mac", formatMac(config.mac));
    json.field("address", formatIpv4(config.address));
    json.field("fpgaVersion", hexBytes(config.fpgaVersion));
    json.field("fpgaVersionText", fpgaVersionText(config.fpgaVersion[0], config.fpgaVersion[1]));
    json.field("txChannels", unsigned{config.txChannelCount});
    json.field("rxChannels", unsigned{config.rxChannelCount});
    json.endObject();
}

void writeFilter(JsonWriter& json, const DeviceCore& core) {
    const ForwardingFilter filter = core.forwardingFilter();
    json.key("forwardingFilter").beginObject();
    json.field("pcMac", formatMac(filter.pcMac));
    json.field("pcAddress", formatIpv4(filter.pcAddressNet));
    json.field("match", std::string(filter.match.begin(), filter.match.end()));
    json.field("matchHex", hexBytes(filter.match));
    json.key("registers0020to0023").beginArray();
    for (std::uint16_t reg = 0x0020; reg <= kRegisterFilterLast; ++reg) {
        json.value(hexWord(core.registers().get(reg), false));
    }
    json.endArray();
    json.endObject();
}

void writeTransmitSlots(JsonWriter& json, const DeviceCore& core) {
    json.key("transmitSlots").beginArray();
    for (std::size_t s = 0; s < kStreamSlots; ++s) {
        const TransmitSlot& slot = core.transmitSlots()[s];
        if (!slot.configured) continue;
        const TransmitDescriptor& d = slot.descriptor;
        json.beginObject();
        json.field("slot", unsigned(s));
        json.field("active", slot.active);
        json.field("destinationAddress", formatIpv4(d.destinationAddressNet));
        json.field("destinationPort", unsigned{d.destinationPort});
        json.field("sourceAddress", formatIpv4(d.sourceAddressNet));
        json.field("sourcePort", unsigned{d.sourcePort});
        json.key("channels");
        writeChannels(json, slot.channels);
        json.field("destinationMac", formatMac(d.destinationMac));
        json.field("sourceMac", formatMac(d.sourceMac));
        json.field("headerChecksum", hexWord(d.headerChecksum, true));
        json.field("packetsSent", slot.packetsSent);
        json.endObject();
    }
    json.endArray();
}

void writeReceiveSlots(JsonWriter& json, const DeviceCore& core) {
    json.key("receiveSlots").beginArray();
    for (std::size_t s = 0; s < kStreamSlots; ++s) {
        const ReceiveSlot& slot = core.receiveSlots()[s];
        if (!slot.descriptorSet && !slot.bindingSet) continue;
        json.beginObject();
        json.field("slot", unsigned(s));
        json.field("active", slot.active);
        json.field("descriptorSet", slot.descriptorSet);
        json.field("bindingSet", slot.bindingSet);
        json.field("localPort", unsigned{slot.descriptor.localPort});
        json.field("bindingPort", unsigned{slot.binding.localPort});
        json.field("sourceAddress", formatIpv4(slot.binding.sourceAddressNet));
        json.field("receivingAddress", formatIpv4(slot.binding.deviceAddressNet));
        json.key("channels");
        writeChannels(json, slot.channels);
        json.field("bindingChannelCount", unsigned{slot.binding.channelCount});
        json.field("bindingSlot", unsigned{slot.binding.slot});
        json.field("clockWord", hexWord(slot.descriptor.clockWord, true));
        json.field("clockMode", clockModeName(slot.descriptor.clockWord));
        json.field("packetsReceived", slot.packetsReceived);
        json.endObject();
    }
    json.endArray();
}

void writeCounters(JsonWriter& json, const DeviceCounters& c) {
    json.key("counters").beginObject();
    json.field("framesReceived", c.framesReceived);
    json.field("checksumNotReadyFrames", c.checksumNotReadyFrames);
    json.field("arpRepliesSent", c.arpRepliesSent);
    json.field("announcementsSent", c.announcementsSent);
    json.field("registerFramesApplied", c.registerFramesApplied);
    json.field("malformedRegisterFrames", c.malformedRegisterFrames);
    json.field("rawFramesSent", c.rawFramesSent);
    json.field("rawFramesRejected", c.rawFramesRejected);
    json.field("datagramsForwarded", c.datagramsForwarded);
    json.field("datagramsNotForwarded", c.datagramsNotForwarded);
    json.field("streamPacketsSent", c.streamPacketsSent);
    json.field("streamPacketsReceived", c.streamPacketsReceived);
    json.field("datagramsIgnored", c.datagramsIgnored);
    json.endObject();
}

void writeReceiveChannels(JsonWriter& json, const DeviceCore& core) {
    json.key("receiveChannels").beginArray();
    for (unsigned n = 1; n <= core.config().rxChannelCount; ++n) {
        const ChannelState& channel = core.channels()[n - 1];
        json.beginObject();
        json.field("channel", n);
        if (channel.feedingSlot < 0) {
            json.field("playing", "own");
            json.endObject();
            continue;
        }
        json.field("playing", channel.playing ? "stream" : "own");
        json.field("slot", channel.feedingSlot);
        json.field("buffering", !channel.playing);
        json.field("buffered", static_cast<std::uint64_t>(channel.buffer.size()));
        json.field("from", formatIpv4(channel.lastSourceAddress));
        json.key("origin");
        const auto origin = channel.playing ? readPatternBlock(*channel.playing) : std::nullopt;
        if (origin) {
            json.beginObject();
            json.field("address", formatIpv4(origin->address));
            json.field("name", origin->name);
            json.field("channel", unsigned{origin->channel});
            json.field("sequence", std::uint64_t{origin->sequence});
            json.endObject();
        } else {
            json.null();
        }
        json.field("packetsReceived", channel.blocksReceived);
        json.field("sequenceGaps", channel.sequenceGaps);
        json.field("repeats", channel.repeats);
        json.field("patternErrors", channel.patternErrors);
        json.field("underruns", channel.underruns);
        json.field("overruns", channel.overruns);
        json.endObject();
    }
    json.endArray();
}

}  // namespace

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
    JsonWriter json;
    json.beginObject();
    writeIdentity(json, core.config());
    writeFilter(json, core);
    json.field("register0006", hexWord(core.registers().get(kRegister0006), true));
    writeTransmitSlots(json, core);
    writeReceiveSlots(json, core);
    writeCounters(json, core.counters());
    writeReceiveChannels(json, core);
    json.endObject();
    return json.text();
}

std::string renderRegisters(const DeviceCore& core, std::uint16_t first, std::uint32_t count) {
    std::string text;
    const auto end =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{first} + count, 0x10000));
    for (std::uint32_t reg = first; reg < end; ++reg) {
        if ((reg - first) % 8 == 0) {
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
