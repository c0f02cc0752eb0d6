// CBrisel_ClientDlg: construction, initialisation, the message dispatch, data exchange, Exit
// and the close sequence. The handlers live with their concerns: client_dialog_network.cpp
// (network set-up, dialog socket), client_dialog_login.cpp (settings file, Login, 1041, 1042),
// client_dialog_lists.cpp (device list, current device, remote device list),
// client_dialog_links.cpp (P2P Connect, 1030, 1037, 1040, 1043, the reconnect timer) and
// client_dialog_routes.cpp (site choice, channel pairs, Set Route, Clear Route, route packets).
#include "client/client_dialog.h"

#include "common/platform/secure_random.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <ctime>
#include <utility>

#include "common/wire/field_text.h"

namespace brisel {

CBrisel_ClientDlg::CBrisel_ClientDlg(MessageQueue& queue, ClientDialogView& view,
                                     ClientDialogOptions options)
    : queue_(queue),
      view_(view),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : systemClock()),
      pacing_(options_.pacing != nullptr ? *options_.pacing : systemClock()) {}

CBrisel_ClientDlg::~CBrisel_ClientDlg() {
    // The engine first: its threads send through the dialog socket and post to the queue.
    engine_.destroy();
    if (retries_.timerRunning()) queue_.killTimer(IDT_RECONNECT);
    stopRouteRepeats();
    stopDiscovery();
    dialogSocket_.close();
}

void CBrisel_ClientDlg::OnInitDialog() {
    readSettings();
    readSiteKey();
    clockMode_ = 1;  // "Interpolation"
    UpdateData(false);
    SetupNetwork();
    openEngine();
    UpdateData(false);
    changed();
}

std::uint16_t CBrisel_ClientDlg::nextEnginePort() {
    // The system's random source: the port is no guess from the time the program started.
    const unsigned value = options_.random ? options_.random() : randomBelow(0xFFFFFFFFu);
    return brisel::drawEnginePort(value, options_.enginePorts);
}

void CBrisel_ClientDlg::openEngine() {
    enginePort_ = nextEnginePort();
    sendPath_.setEnginePort(static_cast<std::uint16_t>(enginePort_));
    if (!engine_.open(engineSite(), lanAddressNet_, static_cast<std::uint16_t>(enginePort_))) {
        messageBox("Init client failed.");
    }
}

std::intptr_t CBrisel_ClientDlg::handleMessage(Message& message) {
    // A message that reaches an ended dialog finds no window: it is dropped.
    if (ended_) return 0;
    std::intptr_t result = 0;
    auto* route = reinterpret_cast<CRouteInfo*>(message.lParam);
    switch (message.id) {
        case WM_PEER_LIST_UPDATED:
            onPeerListUpdated();
            break;
        case WM_PEER_CONNECTED:
            onPeerConnected();
            break;
        case WM_ROUTE_TRANSMIT:
        case WM_RELAY_TRANSMIT:
            if (route != nullptr) ApplyTransmitRoute(static_cast<char>(message.wParam), *route);
            break;
        case WM_ROUTE_RECEIVE:
        case WM_RELAY_RECEIVE:
            if (route != nullptr) ApplyReceiveRoute(static_cast<char>(message.wParam), *route);
            break;
        case WM_ROUTE_STOP:
            // A repeated stop of a relayed route that this site no longer receives (it had the
            // first one) must not wipe whatever it receives now.
            if (message.wParam == kRepeatedStopMessage && relayRxPort_ == 0) break;
            if (route != nullptr) StopRoute(static_cast<char>(message.wParam & 0xFF), *route);
            break;
        case WM_RELAY_REFUSED:
            onRelayRefused();
            break;
        case WM_PEER_CONNECT_FAILED:
            onPeerConnectFailed();
            break;
        case WM_DISCOVERY_DATAGRAM:
            result = devices_.onDiscoveryDatagram(
                message.wParam, reinterpret_cast<const DiscoveryNotice*>(message.lParam));
            break;
        case WM_DIALOG_SOCKET:
            onDialogSocket(message.lParam);
            break;
        case WM_PEER_DISCONNECTED:
            onPeerDisconnected();
            break;
        case WM_LOGIN_FAILED:
            onLoginFailed();
            break;
        case WM_LOGIN_ADDRESS:
            onLoginAddress(message.wParam, message.lParam);
            break;
        case WM_PEER_ADDRESS:
            onPeerAddress(message.wParam, message.lParam);
            break;
        case WM_LAN_CONNECT_FAILED:
            onLanConnectFailed();
            break;
        case WM_LINK_STATE:  // the front end shows the engine's link states
            forgetLinkedFailures();
            break;
        case WM_LINK_RESTORED:
            onLinkRestored();
            break;
        case WM_LINK_GIVEN_UP:
            onLinkGivenUp();
            break;
        case WM_SITE_CAME_BACK:
            onSiteCameBack();
            break;
        case WM_LOGIN_REFUSED:
            onLoginRefused(static_cast<std::uint8_t>(message.wParam));
            break;
        case WM_CHANNEL_DROPPED:
            onChannelDropped(message.wParam);
            break;
        case WM_TIMER:
            if (static_cast<std::uintptr_t>(message.wParam) == IDT_RECONNECT) onReconnectTimer();
            if (static_cast<std::uintptr_t>(message.wParam) == IDT_ROUTE_REPEAT) {
                onRouteRepeatTimer();
            }
            break;
        case WM_COMMAND:
            onCommand(message.wParam);
            break;
        case WM_NOTIFY:
            if (message.wParam == IDC_DEVICE_LIST) {
                ChooseCurrentDevice(static_cast<int>(message.lParam));
            }
            break;
        case WM_CLOSE:
            OnClose();
            break;
        default:
            return 0;
    }
    if (!ended_) changed();
    return result;
}

void CBrisel_ClientDlg::onCommand(std::intptr_t id) {
    switch (id) {
        case IDC_LOGIN:
            OnLogin();
            break;
        case IDC_P2P_CONNECT:
            OnP2PConnect();
            break;
        case IDC_SET_ROUTE:
            OnSetRoute();
            break;
        case IDC_CLEAR_ROUTE:
            OnClearRoute();
            break;
        case IDCANCEL:
            OnExit();
            break;
        default:
            break;
    }
}

// Data exchange --------------------------------------------------------------------------------

void CBrisel_ClientDlg::setServerAddressField(std::uint32_t addressHost) {
    serverAddressField_ = addressHost;
}

void CBrisel_ClientDlg::setServerPortField(std::string text) {
    serverPortField_ = std::move(text);
}

bool CBrisel_ClientDlg::UpdateData(bool saveAndValidate) {
    if (!saveAndValidate) {
        serverAddressField_ = serverAddress_;
        currentDeviceNameText_ = currentDeviceName_;
        serverPortField_ = std::to_string(serverPort_);
        enginePortText_ = std::to_string(enginePort_);
        peerAddressTextShown_ = peerAddressText_;
        return true;
    }
    // The controls in the order of the exchange; a field that does not parse stops it there.
    serverAddress_ = serverAddressField_;
    currentDeviceName_ = currentDeviceNameText_;
    const std::optional<std::uint32_t> port = parseUnsigned32(serverPortField_);
    if (!port) {
        messageBox("Enter a positive integer.");
        return false;
    }
    serverPort_ = *port;
    return true;
}

bool CBrisel_ClientDlg::OnOK() {
    if (!UpdateData(true)) return false;
    endDialog();
    return true;
}

// Exit and close -------------------------------------------------------------------------------

void CBrisel_ClientDlg::OnExit() {
    if (ended_) return;
    // The records go; the send path keeps its own copy of the current device's address and
    // MAC, so the logout below still leaves through it.
    devices_.forget();
    engine_.logout();
    endDialog();
}

void CBrisel_ClientDlg::OnClose() {
    if (ended_) return;
    stopDiscovery();
    OnExit();
}

void CBrisel_ClientDlg::endDialog() {
    ended_ = true;
    if (retries_.timerRunning()) {
        queue_.killTimer(IDT_RECONNECT);
        retries_.timerStopped();
    }
    stopRouteRepeats();
    view_.dialogEnded();
}

void CBrisel_ClientDlg::changed() {
    view_.controlsChanged();
}

void CBrisel_ClientDlg::messageBox(const std::string& text, MessageIcon icon) {
    view_.show(text, icon);
}

// Shared helpers ---------------------------------------------------------------------------------

LoginDevice CBrisel_ClientDlg::loginDevice() const {
    const CLocalDevice* device = devices_.current();
    return LoginDevice{device->name, device->address, device->txChannelCount,
                       device->rxChannelCount, gatewayMac_};
}

UdpEndpoint CBrisel_ClientDlg::serverEndpoint() const {
    return UdpEndpoint{htonl(serverAddress_), static_cast<std::uint16_t>(serverPort_)};
}

std::optional<PeerInfo> CBrisel_ClientDlg::entry(const std::optional<SiteName>& name) const {
    if (!name) return std::nullopt;
    return engine_.findPeer(*name);
}

bool CBrisel_ClientDlg::isCurrentDeviceName(const SiteName& name) const {
    return devices_.current() != nullptr && devices_.current()->name == name.view();
}

}  // namespace brisel
