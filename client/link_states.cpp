/*
 * Puts a link's state into words for display and holds the table of waits between attempts to make
 * a lost link again. The functions work on their arguments alone, and linkStateText keeps every
 * column in place by writing "-" for what is not known.
 */
#include "client/link_states.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdio>

#include "common/wire/field_text.h"
#include "common/wire/ipv4_address.h"

namespace brisel {

const char* linkKindText(LinkKind kind) {
    switch (kind) {
        case LinkKind::None:
            return "none";
        case LinkKind::Probing:
            return "probing";
        case LinkKind::Direct:
            return "direct";
        case LinkKind::Lan:
            return "LAN";
        case LinkKind::Relayed:
            return "relayed";
        case LinkKind::Failed:
            return "failed";
        case LinkKind::Lost:
            return "lost";
    }
    // Reached only by a value outside the enumerators; without a default, compilers can warn when
    // a new kind has no case.
    return "none";
}

std::uint32_t relinkWaitMs(int failures) {
    static constexpr std::uint32_t kWaits[] = {0, 5000, 10000, 20000, 40000, 60000};
    const auto last = std::size(kWaits) - 1;
    // The sign is tested before the cast, since a negative count would turn into a huge index and
    // pick the longest wait. One failure gives 5000 ms; five or more give 60000 ms.
    return kWaits[failures < 0 ? 0 : std::min(static_cast<std::size_t>(failures), last)];
}

std::string linkStateText(const SiteName& site, const LinkState& state, Tick now) {
    std::string text = shownText(site.view()) + " | " + linkKindText(state.kind) + " | ";
    // A zero address means no endpoint, so the port is left out as well.
    text += state.endpoint.addressNet != 0 ? formatIpv4(state.endpoint.addressNet) + ":" +
                                                 std::to_string(state.endpoint.port)
                                           : "-";
    char number[64];
    // Jitter has no empty state of its own: its initial 0 would look measured, so it is shown only
    // along with a round trip.
    if (state.rttMs) {
        std::snprintf(number, sizeof number, " | rtt %.1f ms | jitter %.1f ms", *state.rttMs,
                      state.jitterMs);
        text += number;
    } else {
        text += " | rtt - | jitter -";
    }
    if (state.lastHeard) {
        std::snprintf(number, sizeof number, " | heard %.1f s ago",
                      static_cast<double>(ageAt(now, *state.lastHeard)) / 1000.0);
        text += number;
    } else {
        text += " | heard -";
    }
    text += " | probes " + std::to_string(state.probes);
    return text;
}

}  // namespace brisel
