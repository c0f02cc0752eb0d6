/*
 * Builds one short display line for a route or a link from the state handed in, with no clock read
 * here: a route's up time is counted to the caller's `now`.
 */
#include "client/link_overview.h"

#include <algorithm>
#include <cstdio>

#include "common/wire/field_text.h"
#include "common/wire/route_texts.h"

namespace brisel {

std::string routeUpText(const RouteUp& up, Tick now) {
    const CRouteInfo& r = up.route;
    return shownText(r.txName.view()) + " " + channelsText(r.txChannels, r.txChannelCount) +
           " -> " + shownText(r.rxName.view()) + " " +
           channelsText(r.rxChannels, r.rxChannelCount) + " | " +
           (up.relayed ? "relayed" : "direct") + " | up " + durationText(ageAt(now, up.since));
}

std::string linkSummaryText(const SiteName& site, const LinkState& state) {
    std::string text = shownText(site.view()) + " " + linkKindText(state.kind);
    // A round trip may still be held in the state of a link in another kind; this keeps it from
    // being shown as current.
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
