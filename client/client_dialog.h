// CBrisel_ClientDlg: the client's main dialog without a toolkit. It holds the state that the
// window shows in its controls, kept as plain data (the server address and port fields, the
// current device name, the engine port, the Login and P2P Connect buttons, the remote device
// list, the peer address text, the TX and RX device combos, the TX and RX channel lists, the
// clock mode), and hands its work to its parts:
//   ClientDevices   the device table, the device list's rows and the current device
//   LinkEngine      the whole protocol: every packet sent and received, the peer list
//   route planner   what Set Route and Clear Route send (client/route_planner.h)
//   ConnectRetries  the retries of a failed connect
//   DeviceSendPath  the send path through the current device, which the engine sends through
// A front end (window or console) shows that state and calls the handlers, always on the
// dialog's thread (the thread that runs the message queue). Worker threads reach the dialog
// only through the queue, with the message numbers of client/client_messages.h and
// client/dialog_controls.h.
//
// The dialog refers to sites of the link engine's peer list by name only (the selected peer,
// the own entry, the TX and RX selections, the item data of the remote device list), and finds
// them again under the engine's list lock whenever it reads or writes them: a new peer list
// never leaves a reference dangling.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/client_devices.h"
#include "client/connect_retries.h"
#include "client/dialog_controls.h"
#include "client/link_engine.h"
#include "client/link_failure.h"
#include "client/link_overview.h"
#include "client/list_texts.h"
#include "client/message_box.h"
#include "client/pending_pairs.h"
#include "client/device_send_path.h"
#include "common/services/dialog_socket.h"
#include "common/services/network_environment.h"
#include "common/services/discovery.h"
#include "common/wire/mac_address.h"
#include "common/wire/peer_info.h"
#include "common/platform/clock.h"
#include "common/platform/message_queue.h"
#include "common/platform/net_config.h"
#include "client/route_planner.h"
#include "client/route_repeats.h"
#include "common/wire/route_info.h"

namespace brisel {

// What a front end does for the dialog. Called on the dialog's thread.
class ClientDialogView : public MessageBoxes {
public:
    // The controls show new state.
    virtual void controlsChanged() {}
    // The dialog has ended (Exit, Esc, the end of the close sequence); the front end stops
    // running the queue.
    virtual void dialogEnded() {}
    // A question with Yes and No buttons; true for Yes. A front end without one shows the text
    // as a message box and answers No.
    virtual bool askYesNo(std::string_view text) {
        show(text, MessageIcon::None);
        return false;
    }
    // A site this client had a link with came back from another public address. `site`, `from`
    // and `was` are shown as they are (the name escaped already); `question` asks the whole.
    // True: link again and send the routes; false: forget the link and the routes with it;
    // none: the answer comes later (the console's `trust NAME` and `forget NAME`). The default
    // asks the question.
    virtual std::optional<bool> askSiteCameBack(std::string_view site, std::string_view from,
                                                std::string_view was, std::string_view question) {
        (void)site;
        (void)from;
        (void)was;
        return askYesNo(question);
    }
};

// The question for a site that came back from another public address: the site's name, the
// address it came back from and the one it was linked at, at the three %s.
inline constexpr const char* kSiteCameBackQuestion =
    "%s came back from %s (was %s). Link again and send the routes?";

// The question that offers the relay after a repeated failure, with the site's name at %s.
inline constexpr const char* kUseRelayQuestion = "Use the relay for routes with %s?";

// The latest failed connect that was reported, with why it failed (client/link_failure.h).
struct LinkFailureNotice {
    SiteName site;
    LinkFailureReason reason;
    unsigned serial = 0;  // counts the reports; 0: none yet
};

// The dialog's ports, files, clocks and environment. The defaults are the system's; tests use
// their own addresses, a test directory and a manual clock.
// The site's key for closed communities lives beside server.txt.
inline constexpr const char* kSiteKeyFileName = "site.key";
// What a refused login (WM_LOGIN_REFUSED, its reason) tells the user.
std::string loginRefusalText(std::uint8_t why);

struct ClientDialogOptions {
    std::filesystem::path settingsPath = "server.txt";
    // The dialog socket's ports, tried in order.
    std::vector<std::uint16_t> dialogPorts = {kClientDialogPort, kClientDialogPortAlternative};
    EnginePortRange enginePorts{};
    // The random values the engine ports are drawn from; null: the system's random source.
    std::function<unsigned()> random;
    Clock* clock = nullptr;   // time-outs and the reconnect timer; null: the system clock
    Clock* pacing = nullptr;  // pauses between writes to a device; null: the system clock
    NetworkEnvironment* network = nullptr;  // null: the system's
    bool startDiscovery = true;                   // run the discovery listener
    std::uint16_t discoveryPort = kDiscoveryPort;
};

// A combo box or list box whose items are sites: each shows a site's name and carries the
// name as item data.
struct SiteChoice {
    std::vector<SiteName> items;
    int selected = -1;  // -1: none
    std::optional<SiteName> selectedItem() const {
        if (selected < 0 || static_cast<std::size_t>(selected) >= items.size()) return {};
        return items[static_cast<std::size_t>(selected)];
    }
};

class CBrisel_ClientDlg final {
public:
    CBrisel_ClientDlg(MessageQueue& queue, ClientDialogView& view,
                      ClientDialogOptions options = {});
    // Stops the link engine, the discovery listener and the dialog socket's notifications,
    // and joins every thread.
    ~CBrisel_ClientDlg();
    CBrisel_ClientDlg(const CBrisel_ClientDlg&) = delete;
    CBrisel_ClientDlg& operator=(const CBrisel_ClientDlg&) = delete;

    // Reads server.txt, selects "Interpolation", runs SetupNetwork, draws the engine port and
    // opens the link engine on it ("Init client failed." when it cannot). Call on the thread
    // that will run the queue, before it runs.
    void OnInitDialog();

    // Handles one message of the queue: the engine's and the listeners' messages, the front
    // ends' WM_COMMAND (wParam: control id), WM_NOTIFY (double-click on the device list;
    // wParam IDC_DEVICE_LIST, lParam the row), WM_TIMER and WM_CLOSE.
    std::intptr_t handleMessage(Message& message);

    // User actions (dialog thread) -----------------------------------------------------------
    // Typing into the server address field 1000 and the port field 1018; read by the next
    // UpdateData(true).
    void setServerAddressField(std::uint32_t addressHost);
    void setServerPortField(std::string text);
    void OnLogin();                      // button 1003
    void ChooseCurrentDevice(int row);   // double-click on list 1009; negative: no row
    void selectRemoteDevice(int index);  // selection change of list box 1006
    void selectTxSite(int index);        // selection change of combo 1015
    void selectRxSite(int index);        // selection change of combo 1012
    void selectClockMode(int index);     // combo 1019
    void OnP2PConnect();                 // button 1007
    // The user's answer for a site that came back from another public address: link again and
    // send the routes with it (trust), or forget its link and those routes.
    // False for a site that is not waiting for an answer.
    bool trustSite(const SiteName& site);
    bool forgetSite(const SiteName& site);
    // LVN_BEGINDRAG on the TX channel list: the text to drag, or nothing when no drag starts
    // (a message box may have said why).
    std::optional<std::string> OnBeginChannelDrag(int txRow);
    // The drop list received a drop: a row under the point (or -1) and the dropped text. The
    // row's column 1 shows the text (at most 63 characters) and message 1131 goes to the
    // dialog with the row + 1. Returns false when no row was hit.
    bool dropOnRxRow(int rxRow, std::string_view text);
    void OnSetRoute();    // button 1010
    void OnClearRoute();  // button 1011
    void OnExit();        // button "Exit" (2), Esc
    // The framework's default OK handling (Enter away from a button): the controls are read and,
    // if they parse, the dialog ends without the Exit steps.
    bool OnOK();
    void OnClose();  // the window's close box

    // Data exchange: controls to fields (false when the port field does not parse; the port
    // keeps its value), fields to controls.
    bool UpdateData(bool saveAndValidate);

    // Operations of the dialog (dialog thread) -----------------------------------------------
    bool SetupNetwork();
    void RefreshDeviceList();
    void ChooseRemoteSite();
    void TxSiteChanged();
    void RxSiteChanged();
    void RestartLink();
    void ApplyTransmitRoute(char letter, CRouteInfo& route);
    void ApplyReceiveRoute(char letter, CRouteInfo& route);
    void StopRoute(char letter, const CRouteInfo& route);

    // State, as the controls show it (dialog thread) ------------------------------------------
    std::uint32_t serverAddressField() const { return serverAddressField_; }
    const std::string& serverPortField() const { return serverPortField_; }
    const std::string& currentDeviceNameText() const { return currentDeviceNameText_; }
    const std::string& enginePortText() const { return enginePortText_; }
    const std::string& peerAddressTextShown() const { return peerAddressTextShown_; }
    bool loginEnabled() const { return loginEnabled_; }
    bool connectEnabled() const { return connectEnabled_; }
    // "Disconnect" while the direct link runs (peerConnected()), else "P2P Connect".
    std::string connectCaption() const {
        return peerConnected() ? kCaptionDisconnect : kCaptionConnect;
    }
    const std::vector<DeviceListRow>& deviceRows() const { return devices_.rows(); }
    const SiteChoice& remoteDevices() const { return remoteDevices_; }
    const SiteChoice& txCombo() const { return txCombo_; }
    const SiteChoice& rxCombo() const { return rxCombo_; }
    const std::vector<ListRow>& txChannelRows() const { return txChannelRows_; }
    const std::vector<ListRow>& rxChannelRows() const { return rxChannelRows_; }
    int clockMode() const { return clockMode_; }
    bool ended() const { return ended_; }

    // Fields, for front ends and tests (dialog thread).
    std::uint32_t serverPort() const { return serverPort_; }
    std::uint32_t lanAddressNet() const { return lanAddressNet_; }
    const MacAddress& adapterMac() const { return adapterMac_; }
    std::uint16_t dialogSocketPort() const { return dialogSocket_.localPort(); }
    const CLocalDevice* currentDevice() const { return devices_.current(); }
    int currentDeviceRow() const { return devices_.currentRow(); }
    // Whether the direct link to the selected peer runs (with no peer selected: a link to any
    // site), read from the engine's links, the one place that says so.
    bool peerConnected() const {
        return selectedPeer_ ? engine_.linked(*selectedPeer_) : engine_.anyLinked();
    }
    // What every link to another site is doing, and the tick its times are counted to: what
    // the front ends show of the links.
    std::vector<std::pair<SiteName, LinkState>> links() const { return engine_.linkStates(); }
    // How the round trip of one link moved over the last 10 minutes (client/link_history.h).
    std::optional<LinkHistory> linkHistory(const SiteName& site) const {
        return engine_.linkHistory(site);
    }
    Tick linkTick() const { return engine_.tickMs(); }
    int retryCount() const { return retries_.count(); }
    bool reconnectTimerRunning() const { return retries_.timerRunning(); }
    // Route datagrams still to be sent again (client/route_repeats.h).
    std::size_t routeRepeatsPending() const { return routeRepeats_.size(); }
    std::uint16_t relayTxPort() const { return relayTxPort_; }
    std::uint16_t relayRxPort() const { return relayRxPort_; }
    const PendingPairs& pendingPairs() const { return pending_; }
    // The direct routes this site is a side of, as it last applied them (by their sites' names).
    const std::vector<CRouteInfo>& directRoutes() const { return directRoutes_; }
    // The routes this site is a side of that are up, direct or relayed, with since when (on
    // linkTick()'s clock): a route is up from the time this site applied it until it stops.
    const std::vector<RouteUp>& routesUp() const { return routesUp_; }
    const std::optional<SiteName>& selectedPeer() const { return selectedPeer_; }
    // Why the latest reported connect to `site` failed (empty before one failed), and the
    // latest report of any site.
    std::string linkFailureText(const SiteName& site) const;
    const LinkFailureNotice& lastLinkFailure() const { return lastLinkFailure_; }
    // The relay taken for routes with `site` (the answer Yes to the relay offer): the site is
    // chosen in the remote device list (and so in the TX and RX combos) unless the combos name
    // it already, and channel pairs already dragged go out at once with Set Route (through the
    // relay, since there is no direct link).
    void useRelayFor(const SiteName& site);
    // The direct routes this site is a side of that run with `site` go out again with the
    // addresses of now (the link to it was made again), and this site's side is applied again.
    void sendRoutesAgain(const SiteName& site);
    const std::optional<SiteName>& ownEntry() const { return ownEntry_; }
    const std::optional<SiteName>& txSelection() const { return txSelection_; }
    const std::optional<SiteName>& rxSelection() const { return rxSelection_; }
    bool discoveryRunning() const { return discoveryRunning_; }
    LinkEngine& engine() { return engine_; }
    const LinkEngine& engine() const { return engine_; }

    // The site's key for closed communities (one line, as the server's operator gave it):
    // kept in site.key beside server.txt (mode 0600) and used from the next datagram on. The
    // error is empty when it was taken; the warning says when the key was made for another
    // site name than the current device's. Only the name it is for is ever shown.
    struct SiteKeyChange {
        std::string error;
        std::string warning;
    };
    SiteKeyChange setSiteKey(std::string_view text);
    std::optional<SiteName> siteKeyName() const;
    bool closedCommunity() const { return engine_.closedCommunity(); }

private:
    // Messages.
    std::intptr_t onDiscoveryDatagram(std::intptr_t wParam, const DiscoveryNotice* notice);
    void onDialogSocket(std::intptr_t lParam);
    void onLoginFailed();
    void onLoginAddress(std::intptr_t wParam, std::intptr_t lParam);
    void onPeerListUpdated();
    void onPeerConnected();
    void onPeerDisconnected();
    void onPeerAddress(std::intptr_t wParam, std::intptr_t lParam);
    void onPeerConnectFailed();
    void onReconnectTimer();
    void onLanConnectFailed();
    // A connect to `peer` failed and is reported: why, from what the engine saw, kept for the
    // front ends. The first report of a site keeps its plain box; later ones say why and offer
    // the relay.
    LinkFailureReason noteLinkFailure(const std::string& peer, LinkPath path);
    void reportConnectFailure(const std::string& peer);
    // A site linked since its failure: why it failed is no longer said.
    void forgetLinkedFailures();
    void onRelayRefused();
    // A direct link is up again (or newly made): the direct routes with its site go out again.
    void onLinkRestored();
    // A lost direct link was given up: said in a message box; its routes are kept.
    void onLinkGivenUp();
    // Sites that came back from another public address: the front end asks the user.
    void onSiteCameBack();
    void keepDirectRoute(const CRouteInfo& route);
    // The route is up (applied again: since when stays, unless it changed).
    void noteRouteUp(const CRouteInfo& route, bool relayed);
    void onChannelDropped(std::intptr_t wParam);
    // A route datagram just sent: its repeats are scheduled and the repeat timer runs.
    void repeatLater(const RouteRepeats::Datagram& datagram);
    // The repeat timer: what is due goes out again; the timer stops when nothing is left.
    void onRouteRepeatTimer();
    void stopRouteRepeats();
    void onCommand(std::intptr_t id);

    // Helpers.
    void readSettings();
    void writeSettings();
    void stopDiscovery();
    void endDialog();
    void changed();
    void messageBox(const std::string& text, MessageIcon icon = MessageIcon::None);
    std::filesystem::path siteKeyPath() const;
    void readSiteKey();
    void onLoginRefused(std::uint8_t why);
    std::uint16_t nextEnginePort();
    void openEngine();
    // The engine's site: the send path, the queue and the clock.
    LinkEngineSite engineSite() { return LinkEngineSite{sendPath_, queue_, clock_, &sendPath_}; }
    // The current device as the engine logs in with it.
    LoginDevice loginDevice() const;
    UdpEndpoint serverEndpoint() const;
    // The peer-list entry of that name, copied under the list lock.
    std::optional<PeerInfo> entry(const std::optional<SiteName>& name) const;
    // Whether the current device's name (in full) is this site name: the test of "this site
    // transmits".
    bool isCurrentDeviceName(const SiteName& name) const;
    // What the route planner reads: the selections, their entries, the current device, the link.
    RouteSelections routeSelections() const;
    void siteChanged(bool tx);

    MessageQueue& queue_;
    ClientDialogView& view_;
    ClientDialogOptions options_;
    Clock& clock_;
    Clock& pacing_;
    SystemNetworkEnvironment systemNetwork_;

    // Control state.
    std::uint32_t serverAddressField_ = 0;  // IP address control 1000, host order
    std::string serverPortField_ = "0";     // edit 1018
    std::string currentDeviceNameText_;     // edit 1004
    std::string enginePortText_ = "0";      // edit 1020
    std::string peerAddressTextShown_;      // edit 1021
    bool loginEnabled_ = false;
    bool connectEnabled_ = false;
    SiteChoice remoteDevices_;
    SiteChoice txCombo_;
    SiteChoice rxCombo_;
    std::vector<ListRow> txChannelRows_;
    std::vector<ListRow> rxChannelRows_;
    int clockMode_ = 0;
    bool ended_ = false;

    // Fields.
    std::uint32_t serverAddress_ = 0;  // host order; 0 = not set
    std::string currentDeviceName_;
    ClientDevices devices_;
    ConnectRetries retries_;
    DiscoveryListenerParams discovery_;
    bool discoveryRunning_ = false;
    std::uint16_t relayTxPort_ = 0;
    std::uint16_t relayRxPort_ = 0;
    std::uint32_t lanAddressNet_ = 0;
    MacAddress gatewayMac_{};
    MacAddress adapterMac_{};
    PendingPairs pending_;
    std::vector<CRouteInfo> directRoutes_;
    std::vector<RouteUp> routesUp_;
    RouteRepeats routeRepeats_;
    bool routeRepeatTimer_ = false;
    std::optional<SiteName> rxSelection_;
    std::optional<SiteName> txSelection_;
    std::optional<SiteName> selectedPeer_;
    std::optional<SiteName> ownEntry_;
    std::uint32_t serverPort_ = 0;
    std::uint32_t enginePort_ = 0;
    std::string peerAddressText_;
    bool swapping_ = false;  // TxSiteChanged/RxSiteChanged: a swap is under way
    RelayAnswer relayAnswer_ = RelayAnswer::Unknown;
    std::set<std::string> failureReported_;                // sites whose first failure was shown
    std::map<std::string, std::string> linkFailureTexts_;  // by site name
    LinkFailureNotice lastLinkFailure_;

    // Declared last among the parts so that the engine goes first: its threads send through
    // the dialog socket and the send path.
    DialogSocket dialogSocket_;
    DeviceSendPath sendPath_{dialogSocket_};
    LinkEngine engine_;
};

}  // namespace brisel
