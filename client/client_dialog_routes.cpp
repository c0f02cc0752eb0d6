// CBrisel_ClientDlg: routes: the choice of the remote site and of the transmitting and receiving
// sites, the channel pairs dragged from the TX channel list onto the RX channel list, Set Route
// and Clear Route (planned by client/route_planner.h, sent by the link engine), and the route
// packets of peers and of the server's relay (1031 to 1036).
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "client/client_dialog.h"
#include "common/wire/field_text.h"
#include "common/wire/ipv4_address.h"
#include "common/services/device_writes.h"

namespace brisel {

namespace {

// Selects item `index` of a combo or list box as the control does: an index outside the
// items leaves no item selected.
void selectItem(SiteChoice& choice, int index) {
    choice.selected =
        index >= 0 && static_cast<std::size_t>(index) < choice.items.size() ? index : -1;
}

std::span<const std::uint8_t> channelsOf(const ChannelList& list, std::uint8_t count) {
    return std::span<const std::uint8_t>(list.data(), std::min<std::size_t>(count, list.size()));
}

}  // namespace

// Choosing the remote site and the TX and RX sites --------------------------------------------

void CBrisel_ClientDlg::selectRemoteDevice(int index) {
    selectItem(remoteDevices_, index);
    ChooseRemoteSite();
}

void CBrisel_ClientDlg::ChooseRemoteSite() {
    const std::optional<SiteName> chosen = remoteDevices_.selectedItem();
    if (!chosen) return;
    selectedPeer_ = chosen;
    const std::optional<PeerInfo> peer = entry(selectedPeer_);
    // Before a peer list has named this site there is no own entry: the combos then offer
    // the chosen site alone.
    const std::optional<PeerInfo> own = entry(ownEntry_);

    txCombo_ = SiteChoice{};
    rxCombo_ = SiteChoice{};
    if (own) {
        if (own->txChannelCount != 0) txCombo_.items.push_back(own->name);
        if (own->rxChannelCount != 0) rxCombo_.items.push_back(own->name);
    }
    if (peer && peer->txChannelCount != 0) {
        txCombo_.items.push_back(peer->name);
        selectItem(txCombo_, 0);
        txSelection_ = txCombo_.selectedItem();
        TxSiteChanged();
    }
    if (peer && peer->rxChannelCount != 0) {
        rxCombo_.items.push_back(peer->name);
        selectItem(rxCombo_, static_cast<int>(rxCombo_.items.size()) - 1);
        rxSelection_ = rxCombo_.selectedItem();
        RxSiteChanged();
    }
    peerAddressText_ =
        peer ? chosenPeerAddressText(peer->publicAddress, peer->publicPort, peer->peerPort) : "";
    connectEnabled_ = true;
    UpdateData(false);
}

void CBrisel_ClientDlg::selectTxSite(int index) {
    selectItem(txCombo_, index);
    TxSiteChanged();
}

void CBrisel_ClientDlg::selectRxSite(int index) {
    selectItem(rxCombo_, index);
    RxSiteChanged();
}

void CBrisel_ClientDlg::selectClockMode(int index) {
    if (index >= 0 && index < 3) clockMode_ = index;
}

void CBrisel_ClientDlg::TxSiteChanged() {
    siteChanged(true);
}

void CBrisel_ClientDlg::RxSiteChanged() {
    siteChanged(false);
}

void CBrisel_ClientDlg::siteChanged(bool tx) {
    SiteChoice& mine = tx ? txCombo_ : rxCombo_;
    SiteChoice& other = tx ? rxCombo_ : txCombo_;
    std::optional<SiteName>& selection = tx ? txSelection_ : rxSelection_;
    const std::optional<SiteName>& otherSelection = tx ? rxSelection_ : txSelection_;

    selection = mine.selectedItem();
    // The same site on both sides: the other combo moves to another item. One swap only:
    // when the combos offer no other site (one and the same single entry, say), the swap
    // that follows would undo this one for ever, so both stay on the same site and Set
    // Route does nothing.
    if (selection && selection == otherSelection && !swapping_) {
        swapping_ = true;
        selectItem(other, mine.selected == 0 && other.items.size() != 1 ? 1 : 0);
        siteChanged(!tx);
        swapping_ = false;
    }

    const std::optional<PeerInfo> site = entry(selection);
    if (!site) return;
    if (tx) {
        if (site->txChannelCount == 0) return;
        txChannelRows_ = brisel::txChannelRows(site->txChannelCount);
        pending_.clear();
    } else {
        if (site->rxChannelCount == 0) return;
        pending_.clear();
        rxChannelRows_ = brisel::rxChannelRows(site->rxChannelCount, site->routeTxName.view(),
                                               site->routeRxChannels, site->routeTxChannels);
    }
}

// Channel pairs -------------------------------------------------------------------------------

std::optional<std::string> CBrisel_ClientDlg::OnBeginChannelDrag(int txRow) {
    if (txRow < 0 || static_cast<std::size_t>(txRow) >= txChannelRows_.size()) return {};
    const std::string channelText = txChannelRows_[static_cast<std::size_t>(txRow)][1];
    // Without a current device whether this site transmits cannot be told.
    const CLocalDevice* device = devices_.current();
    if (device == nullptr) return {};
    const bool transmits = txSelection_ && isCurrentDeviceName(*txSelection_);
    if (transmits && relayTxPort_ != 0) {
        messageBox(shownText(device->name) + " has tx route.");
        return {};
    }
    if (!transmits && relayRxPort_ != 0) {
        messageBox(shownText(device->name) + " has rx route.");
        return {};
    }
    const int channel = std::atoi(channelText.c_str());
    if (pending_.beginDrag(static_cast<std::uint8_t>(channel)) == PendingPairs::DragStart::Full) {
        messageBox("The route is full.");
        return {};
    }
    return channelDragText(channelText, txSelection_ ? txSelection_->view() : "");
}

bool CBrisel_ClientDlg::dropOnRxRow(int rxRow, std::string_view text) {
    if (rxRow < 0 || static_cast<std::size_t>(rxRow) >= rxChannelRows_.size()) return false;
    // The drop list copies the text into a zeroed 64-byte buffer.
    text = text.substr(0, std::min(text.find('\0'), std::size_t{63}));
    rxChannelRows_[static_cast<std::size_t>(rxRow)][1] = shownText(text);
    queue_.send(WM_CHANNEL_DROPPED, rxRow + 1, 0);
    return true;
}

void CBrisel_ClientDlg::onChannelDropped(std::intptr_t wParam) {
    // At most eight pairs, each completing a drag from the TX channel list.
    if (wParam > 0 && wParam <= 0xFF) pending_.drop(static_cast<std::uint8_t>(wParam));
}

// Set Route and Clear Route ----------------------------------------------------------------------

RouteSelections CBrisel_ClientDlg::routeSelections() const {
    RouteSelections sites;
    sites.txSelection = txSelection_;
    sites.rxSelection = rxSelection_;
    sites.own = entry(ownEntry_);
    sites.tx = entry(txSelection_);
    sites.rx = entry(rxSelection_);
    if (const CLocalDevice* device = devices_.current()) sites.currentDeviceName = device->name;
    sites.directLink = peerConnected();
    return sites;
}

void CBrisel_ClientDlg::OnSetRoute() {
    const RouteSelections sites = routeSelections();
    std::optional<RoutePlan> plan = planSetRoute(sites, pending_, clockMode_);
    if (!plan) return;
    engine_.sendRoutePacket(plan->opcode, *sites.own, plan->route, plan->peer);
    repeatLater({plan->opcode == Opcode::RelayRequest ? RouteRepeats::Kind::RelayRequest
                                                      : RouteRepeats::Kind::Direct,
                 plan->opcode, plan->route, plan->peer, 0});
    if (plan->local == LocalSide::Transmit) ApplyTransmitRoute('q', plan->route);
    if (plan->local == LocalSide::Receive) ApplyReceiveRoute('q', plan->route);
    pending_.resetCount();
}

void CBrisel_ClientDlg::OnClearRoute() {
    const RouteSelections sites = routeSelections();
    const ClearRoutePlan plan = planClearRoute(sites, relayTxPort_, relayRxPort_);
    switch (plan.kind) {
        case ClearRoutePlan::Kind::NoRoute:
            messageBox("No route.");
            return;
        case ClearRoutePlan::Kind::Nothing:
            return;
        case ClearRoutePlan::Kind::StopDirect:
            if (plan.packet.peer) {
                engine_.sendRoutePacket(plan.packet.opcode, *sites.own, plan.packet.route,
                                        plan.packet.peer);
                repeatLater({RouteRepeats::Kind::Direct, plan.packet.opcode, plan.packet.route,
                             plan.packet.peer, 0});
            }
            StopRoute(plan.stopLetter, plan.packet.route);
            return;
        case ClearRoutePlan::Kind::ReleaseRelay:
            engine_.sendRelayRelease(*sites.own, plan.relayPort);
            repeatLater({plan.relayPort == relayTxPort_ && relayTxPort_ != 0
                             ? RouteRepeats::Kind::ReleaseTx
                             : RouteRepeats::Kind::ReleaseRx,
                         Opcode::RelayRelease, CRouteInfo{}, std::nullopt, plan.relayPort});
            return;
    }
}

// Route records from peers, the server and the buttons -------------------------------------------

void CBrisel_ClientDlg::ApplyTransmitRoute(char letter, CRouteInfo& route) {
    if (engine_.recordRouteFields(route) && rxSelection_ == route.rxName) RxSiteChanged();
    if (letter == 'q') keepDirectRoute(route);
    if (letter == 'u') {
        // The relay is the server's device, at the server's address.
        route.rxAddress = engine_.server().addressNet;
        relayTxPort_ = route.rxPort;
        relayAnswer_ = RelayAnswer::Granted;
        routeRepeats_.answered(RouteRepeats::Kind::RelayRequest);
        noteRouteUp(route, true);
    }
    // Only into a device of the device table, whose MAC the descriptor needs.
    const CLocalDevice* device = devices_.find(route.txDevice);
    if (device == nullptr) return;
    TransmitDescriptorParams params;
    params.gatewayMac = gatewayMac_;
    params.deviceMac = device->mac;
    params.deviceAddressNet = route.txDevice;
    params.destinationAddressNet = route.rxAddress;
    // A link the port search made runs on the port that matched, the engine port otherwise.
    params.sourcePort = engine_.localPortToward({route.rxAddress, route.rxPort},
                                                static_cast<std::uint16_t>(enginePort_));
    params.destinationPort = route.rxPort;
    writeTransmitSide(dialogSocket_, route.txSlot, params,
                      channelsOf(route.txChannels, route.txChannelCount), DescriptorWriter::Client);
}

void CBrisel_ClientDlg::ApplyReceiveRoute(char letter, CRouteInfo& route) {
    if (engine_.recordRouteFields(route) && rxSelection_ == route.rxName) RxSiteChanged();
    if (letter == 'q') keepDirectRoute(route);
    if (letter == 'v') {
        route.txAddress = engine_.server().addressNet;
        relayRxPort_ = route.txPort;
        relayAnswer_ = RelayAnswer::Granted;
        noteRouteUp(route, true);
        // The relay opening: the relay learns where this site receives.
        engine_.sendRelayOpening(entry(ownEntry_).value_or(engine_.ownRecord()), route.txPort);
        routeRepeats_.answered(RouteRepeats::Kind::RelayRequest);
        repeatLater({RouteRepeats::Kind::Opening, Opcode::RelayOpening, CRouteInfo{},
                     std::nullopt, route.txPort});
    }
    // Only into a device of the device table: a peer's packet names the device.
    if (devices_.find(route.rxDevice) == nullptr) return;
    ReceiveStreamParams params;
    params.deviceAddressNet = route.rxDevice;
    params.sourceAddressNet = route.txAddress;
    params.localPort = engine_.localPortToward({route.txAddress, route.txPort},
                                               static_cast<std::uint16_t>(enginePort_));
    params.clockWord = route.clockWord;
    params.slot = static_cast<std::uint8_t>(route.rxSlot);
    // The descriptor and the binding without a pause between them.
    writeReceiveSide(dialogSocket_, params, channelsOf(route.rxChannels, route.rxChannelCount),
                     nullptr);
}

void CBrisel_ClientDlg::StopRoute(char letter, const CRouteInfo& route) {
    const CLocalDevice* device = devices_.current();
    routeRepeats_.answered(letter == 't' ? RouteRepeats::Kind::ReleaseTx
                                         : RouteRepeats::Kind::ReleaseRx);
    if (letter == 't') {
        relayTxPort_ = 0;
        if (device != nullptr) clearTransmitSide(dialogSocket_, device->address, 0);
    } else {
        relayRxPort_ = 0;
        if (device != nullptr) clearReceiveSide(dialogSocket_, pacing_, device->address, 0);
    }
    std::erase_if(directRoutes_, [&](const CRouteInfo& r) { return r.rxName == route.rxName; });
    std::erase_if(routesUp_, [&](const RouteUp& r) { return r.route.rxName == route.rxName; });
    if (engine_.clearRouteFields(route.rxName) && rxSelection_ == route.rxName) RxSiteChanged();
}

// Direct routes across a link made again ---------------------------------------------------------

void CBrisel_ClientDlg::keepDirectRoute(const CRouteInfo& route) {
    // One route ends at a site (its route fields hold one): a new one replaces it.
    std::erase_if(directRoutes_, [&](const CRouteInfo& r) { return r.rxName == route.rxName; });
    directRoutes_.push_back(route);
    noteRouteUp(route, false);
}

void CBrisel_ClientDlg::noteRouteUp(const CRouteInfo& route, bool relayed) {
    // One route ends at a site, as above. The same route applied again (sent again across a
    // link made again, a relay answer repeated) keeps its time.
    const auto same = [&](const RouteUp& up) {
        const CRouteInfo& r = up.route;
        return up.relayed == relayed && r.txName == route.txName &&
               r.txChannelCount == route.txChannelCount && r.txChannels == route.txChannels &&
               r.rxChannelCount == route.rxChannelCount && r.rxChannels == route.rxChannels;
    };
    Tick since = clock_.tickMs();
    for (const RouteUp& up : routesUp_) {
        if (up.route.rxName == route.rxName && same(up)) since = up.since;
    }
    std::erase_if(routesUp_, [&](const RouteUp& r) { return r.route.rxName == route.rxName; });
    routesUp_.push_back({route, relayed, since});
}

void CBrisel_ClientDlg::onLinkRestored() {
    for (const SiteName& site : engine_.takeRestoredLinks()) sendRoutesAgain(site);
}

void CBrisel_ClientDlg::sendRoutesAgain(const SiteName& site) {
    const CLocalDevice* device = devices_.current();
    if (device == nullptr) return;
    const std::optional<std::string> deviceName = device->name;
    // The routes are planned from a copy: applying one keeps it again.
    const std::vector<CRouteInfo> routes = directRoutes_;
    for (const CRouteInfo& kept : routes) {
        if (kept.txName != site && kept.rxName != site) continue;
        std::optional<RoutePlan> plan =
            planRouteAgain(kept, deviceName, entry(kept.txName), entry(kept.rxName));
        const std::optional<PeerInfo> own = entry(ownEntry_);
        if (!plan || !own) continue;
        engine_.sendRoutePacket(plan->opcode, *own, plan->route, plan->peer);
        if (plan->local == LocalSide::Transmit) ApplyTransmitRoute('q', plan->route);
        if (plan->local == LocalSide::Receive) ApplyReceiveRoute('q', plan->route);
    }
}

void CBrisel_ClientDlg::onLinkGivenUp() {
    for (const SiteName& site : engine_.takeGivenUpLinks()) {
        char text[256];
        std::snprintf(text, sizeof text, kLinkGivenUpText, shownText(site.view()).c_str());
        messageBox(text);
    }
}

void CBrisel_ClientDlg::onSiteCameBack() {
    for (const LinkEngine::ReturnedSite& back : engine_.takeReturnedSites()) {
        const std::string site = shownText(back.name.view());
        const std::string from = formatIpv4(back.fromNet);
        const std::string was = formatIpv4(back.wasNet);
        char question[320];
        std::snprintf(question, sizeof question, kSiteCameBackQuestion, site.c_str(),
                      from.c_str(), was.c_str());
        const std::optional<bool> answer = view_.askSiteCameBack(site, from, was, question);
        if (!answer) continue;
        if (*answer) {
            trustSite(back.name);
        } else {
            forgetSite(back.name);
        }
    }
}

bool CBrisel_ClientDlg::trustSite(const SiteName& site) {
    if (!engine_.held(site)) return false;
    // The routes go out again once the link is up (1046).
    engine_.trust(site);
    return true;
}

bool CBrisel_ClientDlg::forgetSite(const SiteName& site) {
    if (!engine_.held(site)) return false;
    engine_.forget(site);
    std::erase_if(directRoutes_, [&](const CRouteInfo& r) {
        return r.txName == site || r.rxName == site;
    });
    std::erase_if(routesUp_, [&](const RouteUp& r) {
        return !r.relayed && (r.route.txName == site || r.route.rxName == site);
    });
    return true;
}

void CBrisel_ClientDlg::onRelayRefused() {
    routeRepeats_.answered(RouteRepeats::Kind::RelayRequest);
    relayAnswer_ = RelayAnswer::Refused;
    messageBox("Server No Port available.");
}

// Route datagrams sent again -----------------------------------------------------------------

void CBrisel_ClientDlg::repeatLater(const RouteRepeats::Datagram& datagram) {
    routeRepeats_.sent(datagram, clock_.tickMs());
    if (!routeRepeatTimer_ && !routeRepeats_.empty()) {
        queue_.setTimer(IDT_ROUTE_REPEAT, kRouteRepeatTimerMs, WM_TIMER);
        routeRepeatTimer_ = true;
    }
}

void CBrisel_ClientDlg::onRouteRepeatTimer() {
    const PeerInfo own = entry(ownEntry_).value_or(engine_.ownRecord());
    for (const RouteRepeats::Datagram& d : routeRepeats_.due(clock_.tickMs())) {
        switch (d.kind) {
            case RouteRepeats::Kind::Direct:
            case RouteRepeats::Kind::RelayRequest:
                engine_.sendRoutePacket(d.opcode, own, d.route, d.peer);
                break;
            case RouteRepeats::Kind::Opening:
                engine_.sendRelayOpening(own, d.relayPort);
                break;
            case RouteRepeats::Kind::ReleaseTx:
            case RouteRepeats::Kind::ReleaseRx:
                engine_.sendRelayRelease(own, d.relayPort);
                break;
        }
    }
    if (routeRepeats_.empty()) stopRouteRepeats();
}

void CBrisel_ClientDlg::stopRouteRepeats() {
    routeRepeats_.clear();
    if (routeRepeatTimer_) queue_.killTimer(IDT_ROUTE_REPEAT);
    routeRepeatTimer_ = false;
}

}  // namespace brisel
