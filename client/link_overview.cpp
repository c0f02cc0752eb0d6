#include "client/link_overview.h"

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

}  // namespace

std::string durationText(std::uint32_t ms) {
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

std::string routeUpText(const RouteUp& up, Tick now) {
    const CRouteInfo& r = up.route;
    return shownText(r.txName.view()) + " " + channelsText(r.txChannels, r.txChannelCount) +
           " -> " + shownText(r.rxName.view()) + " " +
           channelsText(r.rxChannels, r.rxChannelCount) + " | " +
           (up.relayed ? "relayed" : "direct") + " | up " + durationText(ageAt(now, up.since));
}

std::string linkSummaryText(const SiteName& site, const LinkState& state) {
    std::string text = shownText(site.view()) + " " + linkKindText(state.kind);
    const bool up = state.kind == LinkKind::Direct || state.kind == LinkKind::Lan;
    if (up && state.rttMs) {
        char figures[64];
        std::snprintf(figures, sizeof figures, " %.1f ms \u00b1%.1f ms", *state.rttMs,
                      state.jitterMs);
        text += figures;
    }
    return text;
}

}  // namespace brisel
