/*
 * Turns a packet's channel list and a millisecond span into display strings, with no state between
 * calls.
 */
#include "common/wire/route_texts.h"

#include <algorithm>
#include <cstdio>

namespace brisel {

std::string channelsText(const ChannelList& channels, std::uint8_t count) {
    std::string text;
    // The count comes unchecked from a packet, so it is capped at the array size before it is used
    // as an index.
    const std::size_t n = std::min<std::size_t>(count, channels.size());
    for (std::size_t i = 0; i < n; ++i) {
        char number[8];
        std::snprintf(number, sizeof number, "%02u", static_cast<unsigned>(channels[i]));
        if (!text.empty()) text += '/';
        text += number;
    }
    return text.empty() ? "-" : text;
}

std::string durationText(std::uint32_t ms) {
    const std::uint32_t s = ms / 1000;
    char text[32];
    if (s < 60) {
        std::snprintf(text, sizeof text, "%u s", s);
    } else if (s < 3600) {
        std::snprintf(text, sizeof text, "%u m %02u s", s / 60, s % 60);
    } else {
        // Leftover seconds are dropped: 7,500,000 ms is 7500 s, shown as "2 h 05 m".
        std::snprintf(text, sizeof text, "%u h %02u m", s / 3600, (s / 60) % 60);
    }
    return text;
}

}  // namespace brisel
