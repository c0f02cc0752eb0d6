// The texts that show the links and routes at a glance (the client window's status lines, its
// links window): one short line per link and per route that is up. Plain functions of the
// dialog's and the engine's state; no toolkit.
#pragma once

#include <cstdint>
#include <string>

#include "client/link_states.h"
#include "common/platform/clock.h"
#include "common/wire/peer_info.h"
#include "common/wire/route_info.h"
#include "common/wire/route_texts.h"

namespace brisel {

// A route this site is a side of, as it last applied it: direct (over the link to the other
// site) or through the server's relay, and since when (the dialog's clock, the engine's too).
struct RouteUp {
    CRouteInfo route;
    bool relayed = false;
    Tick since = 0;
};

// "Stage 01/02 -> Alpha 05/06 | direct | up 2 m 05 s" (relayed: "relayed"); names escaped.
std::string routeUpText(const RouteUp& route, Tick now);

// One link in short: "Alpha direct 12.3 ms ±1.4 ms" while a round trip is known and the link
// is up (direct or LAN), else "Alpha lost", "Alpha probing" ...; the name escaped.
std::string linkSummaryText(const SiteName& site, const LinkState& state);

}  // namespace brisel
