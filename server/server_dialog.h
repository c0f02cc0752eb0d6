// CBrisel_ServerDlg: the server's main dialog without a toolkit. It owns the server's state
// (the dialog socket, the client registry with the rendezvous service, the relay slots, the
// device list, the message log) and the state that the window shows in its controls, kept
// as plain data: the Start/Stop caption, the clients list, the device and forward-route rows,
// the log text, the port, LAN address and public address fields and the STUN box. A front end
// (window or console) shows that state and calls the handlers, always on the dialog's thread
// (the thread that runs the message queue). Worker threads reach the dialog only through the
// queue, with the message numbers of server_messages.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/services/dialog_socket.h"
#include "common/services/discovery.h"
#include "common/wire/mac_address.h"
#include "common/services/network_environment.h"
#include "common/platform/clock.h"
#include "common/platform/message_queue.h"
#include "common/platform/settings_file.h"
#include "server/client_registry.h"
#include "server/log_lines.h"
#include "server/member_proofs.h"
#include "server/public_address_query.h"
#include "server/relay_choice_file.h"
#include "server/relay_slots.h"
#include "server/rendezvous_service.h"
#include "server/server_devices.h"
#include "server/server_messages.h"

namespace brisel {

// What a front end does for the dialog.
class ServerDialogView {
public:
    virtual ~ServerDialogView() = default;
    // A message box with an OK button, titled with the program's name. Called on the dialog's
    // thread and on worker threads (relay listener, discovery listener).
    virtual void messageBox(const std::string& text) = 0;
    // A line (with its CR LF) was appended to the message log (dialog thread).
    virtual void logLineAppended(const std::string& line) { (void)line; }
    // The controls show new state (dialog thread).
    virtual void controlsChanged() {}
    // The dialog has ended (Exit, Esc, window close); the front end stops running the queue.
    virtual void dialogEnded() {}
    // The relay device stored before the start has announced itself and has been chosen and
    // programmed again, without a double-click (dialog thread).
    virtual void relayDeviceChosenAgain(const CLocalDevice& device) { (void)device; }
};

// The dialog's ports, files, clocks and environment. The defaults are the system's; tests
// use free ports, a test directory and a manual clock.
struct ServerDialogOptions {
    // server.txt; the relay device's state file lives beside it (relay_choice_file.h).
    std::filesystem::path settingsPath = kSettingsFileName;
    std::uint32_t defaultServicePort = kDefaultServicePort;  // when server.txt is missing
    std::uint16_t dialogPort = kServerDialogPort;
    std::uint16_t relayPortBase = kRelayPortBase;
    std::uint16_t stunPort = kStunPort;
    // The STUN server box's preset entries, in order; the first is selected at start.
    std::vector<std::string> stunPresets = {"stun.cloudflare.com", "stunserver.stunprotocol.org"};
    Clock* clock = nullptr;   // ticks and time-outs; null: the system clock
    Clock* pacing = nullptr;  // pauses between writes to a device; null: the system clock
    NetworkEnvironment* network = nullptr;    // adapters and neighbours; null: the system's
    bool startDiscovery = true;               // run the discovery listener
    std::uint32_t discoveryInterfaceNet = 0;  // 0: any interface
    std::uint16_t discoveryPort = kDiscoveryPort;
    std::size_t maxClients = kMaxClientListEntries;
    RegistryLimits registryLimits;  // names and logins per public address
    std::uint32_t listGapMs = kListGapMs;  // the least time between two lists for changes
    // The threads (and sockets) of the rendezvous service. The program sets it from
    // --threads, whose default is the machine's cores (defaultServiceThreads()); one here, so
    // that a dialog made without it handles every datagram on one thread, in arrival order.
    std::size_t serviceThreads = 1;
    // The relay slots and channels the requests of one site may hold.
    std::size_t relaySlotsPerSite = kDefaultRelaySlotsPerSite;
    std::size_t relayChannelsPerSite = kDefaultRelayChannelsPerSite;
    // How often the message log reports the repeats of a line while they last (the queue's
    // clock).
    std::uint32_t logRepeatReportMs = kLogRepeatReportMs;
};

using RouteRow = std::array<std::string, 6>;

inline constexpr const char* kCaptionStart = "Start";
inline constexpr const char* kCaptionStop = "Stop";

class CBrisel_ServerDlg {
public:
    CBrisel_ServerDlg(MessageQueue& queue, ServerDialogView& view,
                      ServerDialogOptions options = {});
    // Stops the service, the discovery listener, the relay listeners and the dialog socket's
    // notifications, and joins every thread.
    ~CBrisel_ServerDlg();
    CBrisel_ServerDlg(const CBrisel_ServerDlg&) = delete;
    CBrisel_ServerDlg& operator=(const CBrisel_ServerDlg&) = delete;

    // Reads server.txt and the stored relay device choice (relay_choice_file.h), selects the
    // first STUN preset and runs the network set-up (adapter,
    // gateway, discovery listener, dialog socket with its read notifications). False when the
    // dialog socket could not be bound or its notifications not registered (the dialog runs
    // all the same).
    bool OnInitDialog();

    // Handles one message of the queue: the program's own messages and the front ends'
    // WM_COMMAND (wParam: control id), WM_NOTIFY (double-click on the device list; wParam
    // IDC_DEVICE_LIST, lParam the row) and WM_CLOSE.
    std::intptr_t handleMessage(Message& message);

    // User actions -------------------------------------------------------------------------
    void onStartStop();                 // button 1001, whatever its caption says
    void onExit();                      // button "Exit" (2), Esc
    void onClose();                     // the window's close box
    void onClearMessages();             // 1004
    void onClearClients();              // 1007
    void onGetPublicIp();               // 1010
    // NM_DBLCLK on 1006; negative: no row hit. The chosen device is stored (by ID and MAC)
    // and chosen again after the next start as soon as it announces itself.
    void onDeviceDoubleClick(int row);
    // Typing into the port field 1005 (its text is read by the next readControls()).
    void setServicePortText(std::string text);
    // Typing into (or choosing an entry of) the STUN server box 1011.
    void setStunServerText(std::string text);
    // Typing into the LAN address control 1000 (network byte order; a blank field reads as
    // 0). The next readControls() takes it as the LAN address.
    void setLanAddressControl(std::uint32_t addressNet);

    // Data exchange and the message log ----------------------------------------------------
    // Fields to controls: the port field shows the service port again.
    void refreshControls();
    // Controls to fields: the port field's text must be an unsigned 32-bit decimal number,
    // else "Enter a positive integer." is shown and the port keeps its value (false).
    bool readControls();
    // Appends the text (which carries its own line end) to the log and refreshes; a line
    // equal to the one before, or over its kind's rate limit, is only counted (MessageLog),
    // and the counts are reported on the queue's timer IDT_LOG_REPEATS (repeats also when a
    // different line comes).
    void AppendLogLine(const std::string& text);

    // State, as the controls show it -------------------------------------------------------
    const std::string& startStopCaption() const { return startStopCaption_; }
    const std::vector<std::string>& clientsList() const { return clientsList_; }
    const std::vector<DeviceRow>& deviceRows() const { return devices_.rows(); }
    const std::vector<RouteRow>& routeRows() const { return routeRows_; }
    const std::string& logText() const { return log_.text(); }
    const MessageLog& messageLog() const { return log_; }
    const std::string& servicePortText() const { return servicePortText_; }
    std::uint32_t lanAddressControl() const { return lanAddressControl_; }
    std::uint32_t servicePort() const { return servicePort_; }
    std::uint32_t lanAddressNet() const { return lanAddressNet_; }
    const std::string& gatewayText() const { return gatewayText_; }
    const std::string& adapterName() const { return adapterName_; }
    const MacAddress& adapterMac() const { return adapterMac_; }
    const MacAddress& gatewayMac() const { return gatewayMac_; }
    std::uint32_t relayDeviceAddressNet() const { return relayDeviceAddressNet_; }
    const MacAddress& relayDeviceMac() const { return relayDeviceMac_; }
    // The stored relay device that has not announced itself since the start (nor been
    // replaced by a double-click); nullopt when there is none.
    const std::optional<RelayChoice>& awaitedRelayDevice() const { return awaitedRelayDevice_; }
    const std::string& stunServerText() const { return stunServerText_; }
    const std::vector<std::string>& stunPresets() const { return options_.stunPresets; }
    const std::string& publicAddressText() const { return publicAddressText_; }
    bool ended() const { return ended_; }

    // The members of a closed community (server/member_proofs.h) ----------------------------
    // Without members.txt beside server.txt the community is open. addMember() makes a new
    // secret for the site and returns its site key text (to be handed to that site's engineer,
    // shown once and never logged); the first member closes an open community. removeMember()
    // revokes it at once: it is logged out, its relay slots go back, and no datagram of its key
    // is taken again. Both return an error text, empty when done.
    struct MemberChange {
        std::string error;
        std::string keyText;  // addMember: the site key
    };
    MemberChange addMember(const std::string& name);
    MemberChange removeMember(const std::string& name);
    struct MemberRow {
        std::string name;     // as received, escaped only where it is shown
        std::string state;    // "online", "offline" or "revoked"
        std::string address;  // "ADDRESS:PORT" of its latest proven datagram, or "-"
        std::optional<std::uint64_t> secondsSinceSeen;  // nullopt: never since the start
    };
    std::vector<MemberRow> memberRows() const;
    bool closedCommunity() const { return members_.closed(); }

    // The parts, for front ends and tests.
    const ClientRegistry& registry() const { return registry_; }
    const RendezvousService& service() const { return service_; }
    const RelaySlots& relaySlots() const { return relaySlots_; }
    const DialogSocket& dialogSocket() const { return dialogSocket_; }
    const ServerDevices& devices() const { return devices_; }
    bool discoveryRunning() const { return discoveryRunning_; }

private:
    void networkSetUp(bool& result);
    void stopDiscovery();
    void endDialog();
    void changed();
    void readRelayChoice();
    void readMembers();
    // Makes the device of `row` the relay device: frees every slot, sends the set-up frame
    // and the sixteen clears, marks the row.
    void chooseRelayDevice(int row, const CLocalDevice& device);
    // Chooses the awaited relay device if it is in the device table now, and takes the slots
    // stored with it again.
    void chooseAwaitedRelayDevice();
    void showLogLines(const std::vector<std::string>& lines);
    void onLogRepeatsTimer();

    void onClientLogin(const PeerInfo& record);
    void onClientLogout(const PeerInfo& record, bool timedOut);
    void onDialogSocket(std::intptr_t lParam);
    void onRelayRelease(std::size_t slot);
    void onRelayOpened(std::uint16_t relayPort, std::uint16_t sourcePort);

    MessageQueue& queue_;
    ServerDialogView& view_;
    ServerDialogOptions options_;
    Clock& clock_;
    Clock& pacing_;
    SystemNetworkEnvironment systemNetwork_;

    // Control state.
    std::string startStopCaption_ = kCaptionStart;
    std::vector<std::string> clientsList_;
    std::vector<RouteRow> routeRows_;
    MessageLog log_;
    std::string servicePortText_;
    std::string stunServerText_;
    std::string publicAddressText_;
    std::uint32_t lanAddressControl_ = 0;

    // Fields.
    std::uint32_t servicePort_;
    std::uint32_t lanAddressNet_ = 0;
    std::string gatewayText_;
    std::string adapterName_;
    MacAddress adapterMac_{};
    MacAddress gatewayMac_{};
    MacAddress relayDeviceMac_{};
    std::uint32_t relayDeviceAddressNet_ = 0;
    std::optional<RelayChoice> awaitedRelayDevice_;
    std::vector<StoredRelaySlot> awaitedRelaySlots_;  // its slots, taken again with it
    bool ended_ = false;

    ServerDevices devices_;
    PublicAddressQuery stun_;
    DiscoveryListenerParams discovery_;
    bool discoveryRunning_ = false;

    // Declared so that they are destroyed in the right order: the service first (it uses the
    // relay slots and the registry), then the relay slots (their listeners), then the socket.
    MemberProofs members_;
    ClientRegistry registry_;
    DialogSocket dialogSocket_;
    RelaySlots relaySlots_;
    RendezvousService service_;
};

}  // namespace brisel
