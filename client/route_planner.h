// The route planner: what Set Route and Clear Route send, and which side this site applies at
// once, as pure functions of the dialog's selections, the pending channel pairs, the clock mode
// and the link state. The dialog looks the sites up in the peer list, asks the planner, and
// hands the packet to the link engine and the local side to its device writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/pending_pairs.h"
#include "common/wire/datagram_sender.h"
#include "common/wire/packet.h"
#include "common/wire/peer_info.h"
#include "common/wire/route_info.h"

namespace brisel {

// What the planner reads. The PeerInfo fields are the peer-list entries of the selections
// (empty when the selection is empty or its site is no longer listed).
struct RouteSelections {
    std::optional<SiteName> txSelection;
    std::optional<SiteName> rxSelection;
    std::optional<PeerInfo> own;  // this site's entry
    std::optional<PeerInfo> tx;
    std::optional<PeerInfo> rx;
    // The current device's name in full; empty without a current device. This site transmits
    // when it is the transmitting site's name, byte for byte.
    std::optional<std::string> currentDeviceName;
    bool directLink = false;  // a direct link to the peer is up
};

// The side of a route this site applies at once, besides sending the packet.
enum class LocalSide { None, Transmit, Receive };

struct RoutePlan {
    Opcode opcode = Opcode::RouteRequest;  // 'q' to the peer, or 'r' to the server
    CRouteInfo route;
    std::optional<UdpEndpoint> peer;  // the peer's direct-link endpoint; empty: the server
    LocalSide local = LocalSide::None;
};

// Set Route. Nothing (no plan) when both selections name the same site, no pair is pending,
// there is no current device, or a site is no longer in the peer list. With a direct link: 'q'
// to the other site's direct-link endpoint, this site's side applied at once (it transmits when
// its device is the transmitting site). Without: the relay request 'r' to the server, with the
// sites' public endpoints.
std::optional<RoutePlan> planSetRoute(const RouteSelections& sites, const PendingPairs& pending,
                                      int clockMode);

// A direct route set before, sent again over a direct link that was made again (its addresses
// may have changed: a router restarted). `route` is the route as this site last applied it;
// `tx` and `rx` are the entries of its sites now, one of them this site's (its peerAddress is
// where the peer hears it). The packet goes to the other site as Set Route sends it, with the
// addresses of now, and this site's side is applied again. Nothing when this site is neither
// side, or a site or an address is missing.
std::optional<RoutePlan> planRouteAgain(const CRouteInfo& route,
                                        const std::optional<std::string>& currentDeviceName,
                                        const std::optional<PeerInfo>& tx,
                                        const std::optional<PeerInfo>& rx);

// Where this site's device sends a direct route's stream: the route's receiving end, except
// where that end is the receiving site's public port (what a site names when no peer has told
// it where it is heard: the report was lost) and the link to that site runs at another port of
// that address. Behind a router that gives each destination a port of its own only the link's
// port reaches the site's device. `rx` is the receiving site's entry (its public endpoint and
// the link's, peerAddress zero without a link).
UdpEndpoint transmitDestination(const CRouteInfo& route, const std::optional<PeerInfo>& rx);

struct ClearRoutePlan {
    enum class Kind {
        NoRoute,       // the receiving site has no route: "No route."
        Nothing,       // nothing to do (no current device, no own entry, no relay slot)
        StopDirect,    // the stop packet to the peer (when its endpoint is known) and StopRoute
        ReleaseRelay,  // the relay release 'x' of relayPort to the server
    };
    Kind kind = Kind::Nothing;
    RoutePlan packet;          // StopDirect: 's' or 't'; peer empty when the peer is not listed
    char stopLetter = 0;       // StopDirect: 't' this site transmits, 's' it receives
    std::uint16_t relayPort = 0;  // ReleaseRelay
};

// Clear Route, from the same selections and the relay slots this site holds (0: none).
ClearRoutePlan planClearRoute(const RouteSelections& sites, std::uint16_t relayTxPort,
                              std::uint16_t relayRxPort);

}  // namespace brisel
