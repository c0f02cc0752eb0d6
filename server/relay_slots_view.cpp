#include "server/relay_slots_view.h"

#include <algorithm>
#include <cstdio>

#include "common/wire/field_text.h"

namespace brisel {

namespace {

std::string channelsText(const ChannelList& channels, std::uint8_t count) {
    std::string text;
    const std::size_t n = std::min<std::size_t>(count, channels.size());
    for (std::size_t i = 0; i < n; ++i) {
        char number[8];
        std::snprintf(number, sizeof number, "%02u", static_cast<unsigned>(channels[i]));
        if (!text.empty()) text += '/';
        text += number;
    }
    return text.empty() ? "-" : text;
}

std::string upText(std::uint32_t ms) {
    const std::uint32_t s = ms / 1000;
    char text[32];
    if (s < 60) {
        std::snprintf(text, sizeof text, "%u s", s);
    } else if (s < 3600) {
        std::snprintf(text, sizeof text, "%u m %02u s", s / 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%u h %02u m", s / 3600, (s / 60) % 60);
    }
    return text;
}

}  // namespace

std::array<std::string, 8> relaySlotRowTexts(const RelaySlotInUse& slot) {
    const CRouteInfo& r = slot.record;
    // The record's txChannels are the relay channels; its rxChannels the receiving site's.
    return {std::to_string(slot.slot + 1),
            relaySlotStateText(slot.state),
            shownText(slot.owner.transmitting.view()),
            shownText(slot.owner.receiving.view()),
            channelsText(r.rxChannels, r.rxChannelCount),
            relayChannelsText(r),
            std::to_string(slot.relayPort) + " / " +
                (slot.openedPort != 0 ? std::to_string(slot.openedPort) : std::string("-")),
            upText(slot.upMs)};
}

}  // namespace brisel
