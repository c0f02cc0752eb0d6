// Routes: the choice of the remote site and of the transmitting and receiving sites, the
// channel pairs dragged from the TX channel list onto the RX channel list, Set Route and
// Clear Route, and the route packets of peers and of the server's relay (1031 to 1036).
#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

#include "client/client_dialog.h"
#include "client/route_device_writes.h"
#include "common/packet.h"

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
    if (currentDevice_ == nullptr) return {};
    const bool transmits = txSelection_ && isCurrentDeviceName(*txSelection_);
    if (transmits && relayTxPort_ != 0) {
        messageBox(currentDevice_->name + " has tx route.");
        return {};
    }
    if (!transmits && relayRxPort_ != 0) {
        messageBox(currentDevice_->name + " has rx route.");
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
    rxChannelRows_[static_cast<std::size_t>(rxRow)][1] = std::string(text);
    queue_.send(WM_CHANNEL_DROPPED, rxRow + 1, 0);
    return true;
}

void CBrisel_ClientDlg::onChannelDropped(std::intptr_t wParam) {
    // At most eight pairs, each completing a drag from the TX channel list.
    if (wParam > 0 && wParam <= 0xFF) pending_.drop(static_cast<std::uint8_t>(wParam));
}

// Set Route and Clear Route ----------------------------------------------------------------------

void CBrisel_ClientDlg::OnSetRoute() {
    if (txSelection_ == rxSelection_ || pending_.count() == 0) return;
    if (currentDevice_ == nullptr) return;
    // The sites must still be in the peer list (a later list may have dropped one).
    const std::optional<PeerInfo> own = entry(ownEntry_);
    const std::optional<PeerInfo> tx = entry(txSelection_);
    const std::optional<PeerInfo> rx = entry(rxSelection_);
    if (!own || !tx || !rx) return;

    CRouteInfo route;
    route.clockWord = clockWordFor(static_cast<ClockMode>(clockMode_));
    route.txSlot = 0;
    route.txChannelCount = pending_.count();
    route.txChannels = pending_.txChannels();
    route.txDevice = tx->deviceAddress;
    route.rxSlot = 0;
    route.rxChannelCount = pending_.count();
    route.rxChannels = pending_.rxChannels();
    route.rxDevice = rx->deviceAddress;
    route.txName = tx->name;
    route.rxName = rx->name;

    if (peerConnected_ != 0) {
        route.txAddress = tx->peerAddress;
        route.txPort = tx->peerPort;
        route.rxAddress = rx->peerAddress;
        route.rxPort = rx->peerPort;
        if (isCurrentDeviceName(tx->name)) {
            route.role = kRouteRoleReceiver;
            const RoutePacket packet = build(Opcode::RouteRequest, 0, *own, route);
            SendThroughDevice(rx->peerAddress, rx->peerPort, packet.data(), packet.size());
            ApplyTransmitRoute('q', route);
        } else {
            route.role = kRouteRoleTransmitter;
            const RoutePacket packet = build(Opcode::RouteRequest, 0, *own, route);
            SendThroughDevice(tx->peerAddress, tx->peerPort, packet.data(), packet.size());
            ApplyReceiveRoute('q', route);
        }
    } else {
        route.role = kRouteRoleRelayRequest;
        route.txAddress = tx->publicAddress;
        route.txPort = tx->publicPort;
        route.rxAddress = rx->publicAddress;
        route.rxPort = rx->publicPort;
        const RoutePacket packet = build(Opcode::RelayRequest, 0, *own, route);
        SendThroughDevice(htonl(serverAddress_), static_cast<std::uint16_t>(serverPort_),
                          packet.data(), packet.size());
    }
    pending_.resetCount();
}

void CBrisel_ClientDlg::OnClearRoute() {
    const std::optional<PeerInfo> rx = entry(rxSelection_);
    if (!rx || rx->routeTxName.empty()) {
        messageBox("No route.");
        return;
    }
    if (currentDevice_ == nullptr) return;
    const std::optional<PeerInfo> own = entry(ownEntry_);
    if (!own) return;
    const bool transmits = txSelection_ && isCurrentDeviceName(*txSelection_);

    if (peerConnected_ != 0) {
        CRouteInfo route;
        route.rxAddress = rx->publicAddress;
        route.txName = txSelection_.value_or(SiteName());
        route.rxName = rx->name;
        if (transmits) {
            const RoutePacket packet = build(Opcode::StopReceiving, 0, *own, route);
            SendThroughDevice(rx->peerAddress, rx->peerPort, packet.data(), packet.size());
            StopRoute('t', route);
        } else {
            const RoutePacket packet = build(Opcode::StopTransmitting, 0, *own, route);
            if (const std::optional<PeerInfo> tx = entry(txSelection_)) {
                SendThroughDevice(tx->peerAddress, tx->peerPort, packet.data(), packet.size());
            }
            StopRoute('s', route);
        }
        return;
    }
    if (relayTxPort_ == 0 && relayRxPort_ == 0) return;
    const RelayReleasePacket packet =
        build(Opcode::RelayRelease, 0, *own, transmits ? relayTxPort_ : relayRxPort_);
    SendThroughDevice(htonl(serverAddress_), static_cast<std::uint16_t>(serverPort_), packet.data(),
                      packet.size());
}

// Route records from peers, the server and the buttons -------------------------------------------

bool CBrisel_ClientDlg::recordRouteFields(const CRouteInfo& route) {
    const bool found = engine_.withPeerList([&](PeerTable& peers) {
        PeerInfo* site = peers.find(route.rxName);
        if (site == nullptr) return false;
        site->routeRxChannels = route.rxChannels;
        site->routeTxChannels = route.txChannels;
        site->routeTxName = route.txName;
        return true;
    });
    return found && rxSelection_ == route.rxName;
}

bool CBrisel_ClientDlg::clearRouteFields(const CRouteInfo& route) {
    const bool found = engine_.withPeerList([&](PeerTable& peers) {
        PeerInfo* site = peers.find(route.rxName);
        if (site == nullptr) return false;
        site->routeRxChannels = {};
        site->routeTxChannels = {};
        site->routeTxName = SiteName();
        return true;
    });
    return found && rxSelection_ == route.rxName;
}

void CBrisel_ClientDlg::ApplyTransmitRoute(char letter, CRouteInfo& route) {
    if (recordRouteFields(route)) RxSiteChanged();
    if (letter == 'u') {
        route.rxAddress = htonl(serverAddress_);
        relayTxPort_ = route.rxPort;
    }
    // Only into a device of the device table, whose MAC the descriptor needs.
    const auto device = devices_.find(route.txDevice);
    if (device == devices_.end()) return;
    writeClientTransmitDescriptor(dialogSocket_, route.txDevice, device->second->mac, gatewayMac_,
                                  route.rxAddress, route.rxPort,
                                  channelsOf(route.txChannels, route.txChannelCount), route.txSlot,
                                  static_cast<std::uint16_t>(enginePort_));
}

void CBrisel_ClientDlg::ApplyReceiveRoute(char letter, CRouteInfo& route) {
    if (recordRouteFields(route)) RxSiteChanged();
    if (letter == 'v') {
        route.txAddress = htonl(serverAddress_);
        relayRxPort_ = route.txPort;
        // The relay opening: the relay learns where this site receives.
        const PeerInfo own = entry(ownEntry_).value_or(engine_.ownRecord());
        const BasicPacket packet = build(Opcode::RelayOpening, 0, own);
        SendThroughDevice(htonl(serverAddress_), route.txPort, packet.data(), packet.size());
    }
    // Only into a device of the device table: a peer's packet names the device.
    if (devices_.find(route.rxDevice) == devices_.end()) return;
    writeClientReceiveDescriptor(
        dialogSocket_, route.rxDevice, channelsOf(route.rxChannels, route.rxChannelCount),
        route.rxSlot, route.txAddress, route.clockWord, static_cast<std::uint16_t>(enginePort_));
}

void CBrisel_ClientDlg::StopRoute(char letter, const CRouteInfo& route) {
    if (letter == 't') {
        relayTxPort_ = 0;
        if (currentDevice_ != nullptr)
            releaseClientTransmit(dialogSocket_, currentDevice_->address);
    } else {
        relayRxPort_ = 0;
        if (currentDevice_ != nullptr) {
            releaseClientReceive(dialogSocket_, currentDevice_->address, pacing_);
        }
    }
    if (clearRouteFields(route)) RxSiteChanged();
}

void CBrisel_ClientDlg::onRelayRefused() {
    messageBox("Server No Port available.");
}

}  // namespace brisel
