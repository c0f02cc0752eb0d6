/*
 * Decides what a route change sends and which side of it is applied here, working only from its
 * arguments: no socket, device or dialog state is touched. Two private helpers hold the shared
 * decisions, whether this site is the transmitting one and at which endpoint a site is heard over
 * a direct link. A new route is built whole from the selections and pending pairs, while a
 * repeated one keeps its record and takes fresh endpoints. An empty result, or a kind that asks
 * for nothing, tells the caller to send nothing.
 */
#include "client/route_planner.h"

namespace brisel {

namespace {

bool transmits(const RouteSelections& sites, const SiteName& txName) {
    return sites.currentDeviceName && *sites.currentDeviceName == txName.view();
}

// The endpoint at which the other side of a direct link hears `site` (the route's address and
// port of that side: the source the receiving device accepts, the destination the transmitting
// device sends to). This site's own entry learns it only from the peer's address report 'i',
// sent once; when that was lost, the peer hears this site where the server does, at its public
// address and port (the link crosses the routers), or at its device's own address and the
// engine port when the peer answers from its device's (a shared LAN).
UdpEndpoint heardAt(const PeerInfo& site, const PeerInfo& peer, bool ownSite) {
    // For a site other than this one the recorded endpoint is returned even when it is zero, so
    // callers that need an address must test for it.
    if (site.peerAddress != 0 || !ownSite) return {site.peerAddress, site.peerPort};
    // The zero test comes first because a peer with neither address set would otherwise compare
    // equal and pass for one on the same LAN.
    if (peer.peerAddress != 0 && peer.peerAddress == peer.deviceAddress) {
        return {site.deviceAddress, site.enginePort};
    }
    return {site.publicAddress, site.publicPort};
}

}  // namespace

std::optional<RoutePlan> planRouteAgain(const CRouteInfo& route,
                                        const std::optional<std::string>& currentDeviceName,
                                        const std::optional<PeerInfo>& tx,
                                        const std::optional<PeerInfo>& rx) {
    if (!currentDeviceName || !tx || !rx) return std::nullopt;
    const bool thisTransmits = *currentDeviceName == tx->name.view();
    // A current device that is neither end of the route gets no plan.
    if (!thisTransmits && *currentDeviceName != rx->name.view()) return std::nullopt;
    const UdpEndpoint txAt = heardAt(*tx, *rx, thisTransmits);
    const UdpEndpoint rxAt = heardAt(*rx, *tx, !thisTransmits);
    if (txAt.addressNet == 0 || rxAt.addressNet == 0) return std::nullopt;
    RoutePlan plan;
    plan.opcode = Opcode::RouteRequest;
    // The whole record is copied, then only endpoints and role are replaced: channels, slots,
    // clock word and names stay as last applied.
    plan.route = route;
    plan.route.txAddress = txAt.addressNet;
    plan.route.txPort = txAt.port;
    plan.route.rxAddress = rxAt.addressNet;
    plan.route.rxPort = rxAt.port;
    if (thisTransmits) {
        // The role is the part the packet's recipient plays, so it is the opposite of plan.local.
        plan.route.role = kRouteRoleReceiver;
        plan.peer = UdpEndpoint{rx->peerAddress, rx->peerPort};
        plan.local = LocalSide::Transmit;
    } else {
        plan.route.role = kRouteRoleTransmitter;
        plan.peer = UdpEndpoint{tx->peerAddress, tx->peerPort};
        plan.local = LocalSide::Receive;
    }
    return plan;
}

std::optional<RoutePlan> planSetRoute(const RouteSelections& sites, const PendingPairs& pending,
                                      int clockMode) {
    // Two empty selections also compare equal and end here. The pairs are only read, so resetting
    // them after sending is left to the caller.
    if (sites.txSelection == sites.rxSelection || pending.count() == 0) return std::nullopt;
    if (!sites.currentDeviceName) return std::nullopt;
    // The sites must still be in the peer list (a later list may have dropped one).
    if (!sites.own || !sites.tx || !sites.rx) return std::nullopt;
    const PeerInfo& tx = *sites.tx;
    const PeerInfo& rx = *sites.rx;

    RoutePlan plan;
    CRouteInfo& route = plan.route;
    route.clockWord = clockWordFor(static_cast<ClockMode>(clockMode));
    route.txSlot = 0;
    route.txChannelCount = pending.count();
    route.txChannels = pending.txChannels();
    route.txDevice = tx.deviceAddress;
    route.rxSlot = 0;
    route.rxChannelCount = pending.count();
    route.rxChannels = pending.rxChannels();
    route.rxDevice = rx.deviceAddress;
    route.txName = tx.name;
    route.rxName = rx.name;

    if (sites.directLink) {
        const bool ownTx = tx.name == sites.own->name;
        const UdpEndpoint txAt = heardAt(tx, rx, ownTx);
        // At most one of the two calls gets ownSite true, so the fallback to a public or device
        // address serves one end at most.
        const UdpEndpoint rxAt = heardAt(rx, tx, !ownTx && rx.name == sites.own->name);
        route.txAddress = txAt.addressNet;
        route.txPort = txAt.port;
        route.rxAddress = rxAt.addressNet;
        route.rxPort = rxAt.port;
        plan.opcode = Opcode::RouteRequest;
        if (transmits(sites, tx.name)) {
            route.role = kRouteRoleReceiver;
            plan.peer = UdpEndpoint{rx.peerAddress, rx.peerPort};
            plan.local = LocalSide::Transmit;
        } else {
            route.role = kRouteRoleTransmitter;
            plan.peer = UdpEndpoint{tx.peerAddress, tx.peerPort};
            plan.local = LocalSide::Receive;
        }
        return plan;
    }
    // Peer and local keep their defaults here: the packet goes to the server and neither side is
    // applied yet.
    route.role = kRouteRoleRelayRequest;
    route.txAddress = tx.publicAddress;
    route.txPort = tx.publicPort;
    route.rxAddress = rx.publicAddress;
    route.rxPort = rx.publicPort;
    plan.opcode = Opcode::RelayRequest;
    return plan;
}

UdpEndpoint transmitDestination(const CRouteInfo& route, const std::optional<PeerInfo>& rx) {
    const UdpEndpoint named{route.rxAddress, route.rxPort};
    if (!rx || rx->peerAddress == 0 || rx->peerPort == 0) return named;
    // The link's port is taken only if all three agree. With public port 5000 and link port 5004
    // at one address, a route naming 5000 yields 5004; a route naming any other port is kept as it
    // is.
    if (rx->peerAddress != route.rxAddress || route.rxAddress != rx->publicAddress ||
        route.rxPort != rx->publicPort) {
        return named;
    }
    return {rx->peerAddress, rx->peerPort};
}

ClearRoutePlan planClearRoute(const RouteSelections& sites, std::uint16_t relayTxPort,
                              std::uint16_t relayRxPort) {
    ClearRoutePlan plan;
    // Tested before the current device, so a missing route is reported even when no device is
    // chosen.
    if (!sites.rx || sites.rx->routeTxName.empty()) {
        plan.kind = ClearRoutePlan::Kind::NoRoute;
        return plan;
    }
    if (!sites.currentDeviceName || !sites.own) return plan;
    const PeerInfo& rx = *sites.rx;
    const bool thisSiteTransmits = sites.txSelection && transmits(sites, *sites.txSelection);

    if (sites.directLink) {
        plan.kind = ClearRoutePlan::Kind::StopDirect;
        CRouteInfo& route = plan.packet.route;
        route.rxAddress = rx.publicAddress;
        route.txName = sites.txSelection.value_or(SiteName());
        route.rxName = rx.name;
        if (thisSiteTransmits) {
            // The opcode stops the other site's half while stopLetter names this site's half, so
            // the two always differ in direction.
            plan.packet.opcode = Opcode::StopReceiving;
            plan.packet.peer = UdpEndpoint{rx.peerAddress, rx.peerPort};
            plan.stopLetter = 't';
        } else {
            plan.packet.opcode = Opcode::StopTransmitting;
            // An unlisted transmitting site leaves peer empty, yet the kind stays StopDirect so
            // that this site's own side is still stopped.
            if (sites.tx) plan.packet.peer = UdpEndpoint{sites.tx->peerAddress, sites.tx->peerPort};
            plan.stopLetter = 's';
        }
        return plan;
    }
    if (relayTxPort == 0 && relayRxPort == 0) return plan;
    plan.kind = ClearRoutePlan::Kind::ReleaseRelay;
    plan.relayPort = thisSiteTransmits ? relayTxPort : relayRxPort;
    return plan;
}

}  // namespace brisel
