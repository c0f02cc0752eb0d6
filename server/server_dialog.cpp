/*
 * Runs the relay server's dialog: it turns queued messages into calls on the service, the relay
 * slots, the device list and the log, and tells the view what changed. OnInitDialog loads
 * settings, relay choice and members before it sets up the network; from then on handleMessage
 * receives worker notices, timer ticks and commands. The LAN address and the port exist twice, as
 * control contents and as working values. readControls copies the controls into the working values
 * and refreshControls copies them back, so the order of these two calls decides which side wins.
 */
#include "server/server_dialog.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <utility>

#include "common/services/device_writes.h"
#include "common/wire/field_text.h"
#include "common/wire/ipv4_address.h"
#include "common/wire/stun.h"
#include "server/log_lines.h"
#include "server/server_messages.h"

namespace brisel {

// The initialisers read options_, not the moved-from parameter, so options_ has to be declared
// before the members built from it. A null clock or pacing pointer selects the system clock. The
// relay slots' message callback captures this, so the dialog must stay at its address while they
// can call it.
CBrisel_ServerDlg::CBrisel_ServerDlg(MessageQueue& queue, ServerDialogView& view,
                                     ServerDialogOptions options)
    : queue_(queue),
      view_(view),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : systemClock()),
      pacing_(options_.pacing != nullptr ? *options_.pacing : systemClock()),
      servicePort_(options_.defaultServicePort),
      stun_(options_.stunPort),
      registry_(options_.maxClients, options_.registryLimits),
      relaySlots_(
          registry_, queue_, dialogSocket_, pacing_,
          [this](const std::string& text) { view_.messageBox(text); }, options_.relayPortBase),
      service_(registry_, queue_, clock_, &relaySlots_, options_.listGapMs) {
    relaySlots_.setSiteShare(options_.relaySlotsPerSite, options_.relayChannelsPerSite);
    service_.setThreadCount(options_.serviceThreads);
    servicePortText_ = std::to_string(servicePort_);
    relaySlots_.setStateFile(relayChoicePathBeside(options_.settingsPath));
    // The service and the relay slots get the same members_ object, the one that addMember and
    // removeMember change.
    service_.setMembers(&members_);
    relaySlots_.setMembers(&members_);
    members_.setFile(membersPathBeside(options_.settingsPath));
}

// Users go down before what they use: the service was given relaySlots_, and the relay slots were
// given dialogSocket_, so the socket closes last.
CBrisel_ServerDlg::~CBrisel_ServerDlg() {
    queue_.killTimer(IDT_LOG_REPEATS);
    service_.stop();
    stopDiscovery();
    relaySlots_.shutdown();
    dialogSocket_.close();
}

bool CBrisel_ServerDlg::OnInitDialog() {
    // Without stored settings, the default port from the options stays in force.
    if (const std::optional<ServerSettings> settings = readSettingsFile(options_.settingsPath)) {
        publicAddressText_ = settings->publicAddressText;
        servicePort_ = settings->servicePort;
    }
    // Read before networkSetUp starts discovery, so the awaited device is already known when the
    // first announcement is handled.
    readRelayChoice();
    readMembers();
    stunServerText_ = options_.stunPresets.empty() ? std::string() : options_.stunPresets.front();
    bool result = false;
    networkSetUp(result);
    return result;
}

// Only the dialog socket decides the result: it must open and accept read notifications. A
// discovery listener that does not start leaves discoveryRunning_ false and the setup carries on.
void CBrisel_ServerDlg::networkSetUp(bool& result) {
    NetworkEnvironment& environment =
        options_.network != nullptr ? *options_.network : systemNetwork_;
    const NetworkChoice choice = chooseNetwork(environment);
    adapterName_ = choice.adapterName;
    lanAddressNet_ = choice.lanAddressNet;
    gatewayText_ = choice.adapterFound ? formatIpv4(choice.gatewayNet) : std::string();
    adapterMac_ = choice.adapterMac;
    gatewayMac_ = choice.gatewayMac;
    relaySlots_.setGatewayMac(gatewayMac_);
    // Puts the chosen LAN address into its control. Without this, the next readControls would
    // overwrite lanAddressNet_ with the control's old content.
    refreshControls();

    if (options_.startDiscovery) {
        // Filled in before the start, since the listener gets its queue, port and callbacks
        // through this struct.
        discovery_.queue = &queue_;
        discovery_.interfaceAddress = options_.discoveryInterfaceNet;
        discovery_.port = options_.discoveryPort;
        discovery_.noticeMessage = WM_DISCOVERY_DATAGRAM;
        discovery_.messageBox = [this](const std::string& text) { view_.messageBox(text); };
        discovery_.clock = &clock_;
        discoveryRunning_ = StartDiscoveryListener(discovery_);
    }

    if (!dialogSocket_.open(0, {options_.dialogPort})) {
        view_.messageBox("binding ip failure.");
        result = false;
        return;
    }
    if (!dialogSocket_.startReadNotifications(queue_, WM_DIALOG_SOCKET)) {
        view_.messageBox("Registe fd_read error.");
        result = false;
        return;
    }
    result = true;
}

void CBrisel_ServerDlg::stopDiscovery() {
    // Makes a second call harmless: onClose stops discovery and the destructor calls this again.
    if (!discoveryRunning_) return;
    StopDiscoveryListener(discovery_);
    discoveryRunning_ = false;
}

void CBrisel_ServerDlg::changed() {
    view_.controlsChanged();
}

void CBrisel_ServerDlg::endDialog() {
    // Set before the view is told, so a message handled from within dialogEnded is already
    // dropped.
    ended_ = true;
    view_.dialogEnded();
}

// Only WM_DISCOVERY_DATAGRAM passes on a result of its own; the other cases return 0, unknown ids
// included. Worker records travel in the payload, and the pointer form of any_cast gives null for
// another type, so a message with the wrong payload is ignored instead of throwing.
std::intptr_t CBrisel_ServerDlg::handleMessage(Message& message) {
    // A message that reaches an ended dialog finds no window: it is dropped.
    if (ended_) return 0;
    switch (message.id) {
        case WM_CLIENT_LOGIN:
            if (const auto* record = std::any_cast<PeerInfo>(&message.payload)) {
                onClientLogin(*record);
            }
            return 0;
        case WM_CLIENT_LOGOUT:
            if (const auto* record = std::any_cast<PeerInfo>(&message.payload)) {
                onClientLogout(*record, message.lParam != kLogoutByClient);
            }
            return 0;
        case WM_CONNECT_FORWARDED:
            // wParam: how many requests were forwarded (one line each; repeats fold).
            for (std::intptr_t i = 0; i < std::max<std::intptr_t>(message.wParam, 1); ++i) {
                // A wParam of 3 logs three lines; 0 or a negative value still logs one.
                AppendLogLine(connectForwardedLogLine());
            }
            return 0;
        case WM_DISCOVERY_DATAGRAM: {
            // The rows are rebuilt only for a new device, so a changed count means that one was
            // added. A repeated announcement leaves the count alone and causes neither a redraw
            // nor a search for the awaited device.
            const std::size_t before = devices_.rows().size();
            // lParam carries a pointer, so the notice must still exist while this message is
            // handled.
            const std::intptr_t result = devices_.onDiscoveryDatagram(
                message.wParam, reinterpret_cast<const DiscoveryNotice*>(message.lParam));
            if (devices_.rows().size() != before) {
                changed();
                chooseAwaitedRelayDevice();
            }
            return result;
        }
        case WM_DIALOG_SOCKET:
            onDialogSocket(message.lParam);
            return 0;
        case WM_RELAY_RELEASE:
            onRelayRelease(static_cast<std::size_t>(message.wParam));
            return 0;
        case WM_RELAY_OPENED:
            onRelayOpened(static_cast<std::uint16_t>(message.wParam),
                          static_cast<std::uint16_t>(message.lParam));
            return 0;
        case WM_PEER_PORT:
            if (const auto* record = std::any_cast<PeerInfo>(&message.payload)) {
                AppendLogLine(peerPortLogLine(*record));
            }
            return 0;
        case WM_TIMER:
            if (static_cast<std::uintptr_t>(message.wParam) == IDT_LOG_REPEATS) {
                onLogRepeatsTimer();
            }
            return 0;
        case WM_COMMAND:
            switch (message.wParam) {
                case IDC_START_STOP:
                    onStartStop();
                    break;
                case IDCANCEL:
                    onExit();
                    break;
                case IDC_CLEAR_MESSAGES:
                    onClearMessages();
                    break;
                case IDC_CLEAR_CLIENTS:
                    onClearClients();
                    break;
                case IDC_GET_PUBLIC_IP:
                    onGetPublicIp();
                    break;
                default:
                    break;
            }
            return 0;
        case WM_NOTIFY:
            if (message.wParam == IDC_DEVICE_LIST) {
                onDeviceDoubleClick(static_cast<int>(message.lParam));
            }
            return 0;
        case WM_CLOSE:
            onClose();
            return 0;
        default:
            return 0;
    }
}

// User actions ------------------------------------------------------------------------------

void CBrisel_ServerDlg::onStartStop() {
    // The caption is also the running state: kCaptionStart means stopped, kCaptionStop means
    // running. onExit relies on it too, so change it only together with the service.
    const std::string caption = startStopCaption_;
    readControls();
    if (caption == kCaptionStart) {
        const SocketStatus status = service_.start(static_cast<std::uint16_t>(servicePort_));
        // A failed start returns with the caption unchanged, so the next click tries to start
        // again.
        if (!status) {
            char text[64];
            std::snprintf(text, sizeof text, "bind() failed %d\n", status.error);
            view_.messageBox(text);
            return;
        }
        startStopCaption_ = kCaptionStop;
    } else {
        service_.stop();
        startStopCaption_ = kCaptionStart;
    }
    changed();
}

void CBrisel_ServerDlg::onExit() {
    if (startStopCaption_ == kCaptionStop) service_.stop();
    endDialog();
}

// Closing the window does more than the exit command: discovery and the route map are ended first,
// then onExit stops a running service and ends the dialog.
void CBrisel_ServerDlg::onClose() {
    stopDiscovery();
    relaySlots_.clearRouteMap();
    onExit();
}

void CBrisel_ServerDlg::onClearMessages() {
    log_.clear();
    refreshControls();
}

void CBrisel_ServerDlg::onClearClients() {
    clientsList_.clear();
    registry_.clear();
    relaySlots_.clearRouteMap();
    refreshControls();
}

void CBrisel_ServerDlg::onGetPublicIp() {
    // send gives a text only on failure. The request leaves through dialogSocket_, so the answer
    // comes later as WM_DIALOG_SOCKET and is handled in onDialogSocket.
    if (std::optional<std::string> error = stun_.send(dialogSocket_, stunServerText_)) {
        view_.messageBox(*error);
    }
}

void CBrisel_ServerDlg::onDeviceDoubleClick(int row) {
    const CLocalDevice* device = devices_.deviceAtRow(row);
    if (device == nullptr) return;
    // A choice by hand replaces the one read at the start. If the awaited device stayed set, its
    // later announcement would switch the relay back to it.
    awaitedRelayDevice_.reset();
    awaitedRelaySlots_.clear();
    chooseRelayDevice(row, *device);
    // The choice stays in force for this run even when it cannot be stored.
    if (!relaySlots_.storeState()) {
        std::fprintf(stderr, "relay device choice not stored: %s cannot be written\n",
                     relayChoicePathBeside(options_.settingsPath).c_str());
    }
}

// Shared by the double click and the automatic choice at the start. The row is used only for the
// mark and everything else comes from the device, so callers must pass a row and a device that
// belong together.
void CBrisel_ServerDlg::chooseRelayDevice(int row, const CLocalDevice& device) {
    // The smaller channel count is the limit in both directions: 64 transmit and 32 receive
    // channels give 32.
    relaySlots_.chooseRelayDevice(device.address, device.mac, device.deviceId,
                                  std::min(device.txChannelCount, device.rxChannelCount));
    // The rows shown so far belong to the relay device chosen before.
    routeRows_.clear();
    relayDeviceAddressNet_ = device.address;
    relayDeviceMac_ = device.mac;
    // Uses the working LAN address; one typed into the control counts only after readControls has
    // taken it.
    writeRelaySetupFrame(dialogSocket_, pacing_, device.address, adapterMac_, lanAddressNet_);
    devices_.markRelayRow(static_cast<std::size_t>(row));
    refreshControls();
    clearAllTransmitDescriptors(dialogSocket_, pacing_, device.address);
}

// Only remembers the stored choice. Nothing is chosen until a device with the same ID and MAC
// announces itself, which chooseAwaitedRelayDevice checks after each new device.
void CBrisel_ServerDlg::readRelayChoice() {
    const std::filesystem::path path = relayChoicePathBeside(options_.settingsPath);
    RelayChoiceFileResult stored = readRelayChoiceFile(path);
    awaitedRelayDevice_ = std::move(stored.choice);
    awaitedRelaySlots_ = std::move(stored.relaySlots);
    // Statuses other than these two print nothing.
    const char* problem = stored.status == RelayChoiceFileStatus::Unreadable  ? "cannot be read"
                          : stored.status == RelayChoiceFileStatus::Malformed ? "is malformed"
                                                                              : nullptr;
    if (problem != nullptr) {
        std::fprintf(stderr, "no relay device chosen: %s %s\n", path.c_str(), problem);
    }
}

void CBrisel_ServerDlg::chooseAwaitedRelayDevice() {
    if (!awaitedRelayDevice_) return;
    const std::optional<std::size_t> row =
        devices_.rowOf(awaitedRelayDevice_->deviceId, awaitedRelayDevice_->mac);
    if (!row) return;
    // Reset only after the lookup, which reads it, and before the choice, so that the stored
    // choice is applied once.
    awaitedRelayDevice_.reset();
    // Not null here: rowOf returns only rows whose device deviceAtRow has found.
    const CLocalDevice* device = devices_.deviceAtRow(static_cast<int>(*row));
    // The device is chosen before its slots are restored. Unlike onDeviceDoubleClick, this path
    // does not call storeState itself.
    chooseRelayDevice(static_cast<int>(*row), *device);
    // The slots that relayed before the start relay again (their sites still send and listen).
    relaySlots_.restoreSlots(awaitedRelaySlots_);
    awaitedRelaySlots_.clear();
    view_.relayDeviceChosenAgain(*device);
}

void CBrisel_ServerDlg::setServicePortText(std::string text) {
    // Kept as typed, even if it is no number; readControls parses it later.
    servicePortText_ = std::move(text);
    changed();
}

void CBrisel_ServerDlg::setStunServerText(std::string text) {
    // Has no separate working value: onGetPublicIp uses this text as it stands.
    stunServerText_ = std::move(text);
    changed();
}

void CBrisel_ServerDlg::setLanAddressControl(std::uint32_t addressNet) {
    lanAddressControl_ = addressNet;
    changed();
}

// Data exchange and the log -------------------------------------------------------------------

void CBrisel_ServerDlg::refreshControls() {
    // The working values win here: a control edit that readControls has not yet taken is replaced.
    lanAddressControl_ = lanAddressNet_;
    servicePortText_ = std::to_string(servicePort_);
    changed();
}

// Returns false when the port text does not parse; servicePort_ then keeps its last value.
bool CBrisel_ServerDlg::readControls() {
    lanAddressNet_ = lanAddressControl_;  // taken before the port, whatever the port says
    const std::optional<std::uint32_t> port = parseUnsigned32(servicePortText_);
    if (!port) {
        view_.messageBox("Enter a positive integer.");
        return false;
    }
    servicePort_ = *port;
    return true;
}

void CBrisel_ServerDlg::AppendLogLine(const std::string& text) {
    // Gives the lines to show now, or none when the text was only counted as a repeat.
    const std::vector<std::string> shown = log_.append(text, clock_.tickMs());
    // The first line counted after a report starts the timer that reports the counts (again).
    if (log_.pending() == 1) {
        // Set at a count of 1 only. A second repeat makes it 2 and leaves the timer running, so a
        // steady stream of repeats cannot keep pushing the report back.
        queue_.setTimer(IDT_LOG_REPEATS, options_.logRepeatReportMs, WM_TIMER);
    }
    showLogLines(shown);
}

void CBrisel_ServerDlg::onLogRepeatsTimer() {
    const std::vector<std::string> reports = log_.report();
    if (!reports.empty()) {
        showLogLines(reports);
    } else {
        // The timer outlives a tick that had something to report; the first tick with nothing ends
        // it, and AppendLogLine starts it again.
        queue_.killTimer(IDT_LOG_REPEATS);
    }
}

void CBrisel_ServerDlg::showLogLines(const std::vector<std::string>& lines) {
    if (lines.empty()) return;  // a counted repeat changes nothing that is shown
    refreshControls();
    for (const std::string& line : lines) view_.logLineAppended(line);
}

// Messages of the workers ---------------------------------------------------------------------

void CBrisel_ServerDlg::onClientLogin(const PeerInfo& record) {
    const std::string name = record.name.str();
    // upper_bound needs the list sorted by sortsBefore, and inserting at its result keeps it so. A
    // name already listed is entered again after its equals, and onClientLogout removes one entry
    // per call.
    const auto at = std::upper_bound(clientsList_.begin(), clientsList_.end(), name, sortsBefore);
    clientsList_.insert(at, name);
    AppendLogLine(loginLogLine(record));
}

void CBrisel_ServerDlg::readMembers() {
    const std::filesystem::path path = membersPathBeside(options_.settingsPath);
    // The result only selects the log line; an open community logs nothing.
    switch (members_.load(path)) {
        case MemberProofs::LoadResult::Open: return;
        case MemberProofs::LoadResult::Closed:
            AppendLogLine("Closed community: " + std::to_string(members_.members().size()) +
                          " members in " + shownText(path.filename().string()) + ".\r\n");
            return;
        case MemberProofs::LoadResult::Unreadable:
        case MemberProofs::LoadResult::Malformed:
            // Closed, with nobody in it, until the operator mends the file.
            AppendLogLine(shownText(path.string()) +
                          " could not be read: no site is admitted until it is mended.\r\n");
            return;
    }
}

CBrisel_ServerDlg::MemberChange CBrisel_ServerDlg::addMember(const std::string& name) {
    // Checked on the raw string, before a SiteName is made from it. The message spells out the
    // limit, so it has to change along with SiteName::kMaxLength.
    if (name.empty() || name.size() > SiteName::kMaxLength ||
        name.find('\0') != std::string::npos) {
        return {"a site name has 1 to 31 characters", {}};
    }
    // Read before add, because adding a member can be what closes the community; the line
    // announcing that is logged only on this change.
    const bool wasClosed = members_.closed();
    const MemberProofs::Added added = members_.add(SiteName(name));
    switch (added.result) {
        case MemberProofs::AddResult::Added: break;
        case MemberProofs::AddResult::Exists: return {shownText(name) + " is a member already", {}};
        case MemberProofs::AddResult::Full: return {"the community is full", {}};
        case MemberProofs::AddResult::NoName: return {"a site name has 1 to 31 characters", {}};
        case MemberProofs::AddResult::NotSaved:
            return {shownText(membersPathBeside(options_.settingsPath).string()) +
                        " could not be written (is it mended?)",
                    {}};
    }
    if (!wasClosed) AppendLogLine("Community closed: only member sites get in.\r\n");
    AppendLogLine("Member added: " + shownText(name) + "\r\n");
    // An empty first text means success. The key text goes to the caller and is not written to the
    // log.
    return {{}, added.keyText};
}

CBrisel_ServerDlg::MemberChange CBrisel_ServerDlg::removeMember(const std::string& name) {
    // Revoked before it is dropped: a site dropped first could log in again while still a member.
    if (!members_.revoke(SiteName(name))) {
        return {shownText(name) + " is not a member (or the members file could not be written)",
                {}};
    }
    AppendLogLine("Member removed: " + shownText(name) + "\r\n");
    if (const std::optional<PeerInfo> dropped = service_.dropSite(SiteName(name))) {
        // False logs this as a logout and skips the list broadcast that a timeout makes.
        onClientLogout(*dropped, false);
    }
    changed();
    return {};
}

std::vector<CBrisel_ServerDlg::MemberRow> CBrisel_ServerDlg::memberRows() const {
    std::vector<MemberRow> rows;
    // Taken once, so that the ages in all rows refer to the same moment.
    const std::uint64_t now = realTimeUs();
    for (const MemberProofs::MemberState& m : members_.members()) {
        MemberRow row;
        row.name = m.name.str();
        // Revoked takes precedence, even while the registry still holds the site.
        row.state = m.revoked ? "revoked" : registry_.find(m.name) ? "online" : "offline";
        row.address = m.endpoint ? formatIpv4(m.endpoint->addressNet) + ":" +
                                       std::to_string(m.endpoint->port)
                                 : "-";
        if (m.lastProvenUs) {
            // Whole seconds, rounded down: 12,500,000 against 10,000,000 microseconds gives 2. If
            // the clock was set back and now is the earlier one, the age is 0; the unsigned
            // subtraction would otherwise wrap to a huge number.
            row.secondsSinceSeen = now > *m.lastProvenUs ? (now - *m.lastProvenUs) / 1'000'000 : 0;
        }
        rows.push_back(row);
    }
    return rows;
}

void CBrisel_ServerDlg::onClientLogout(const PeerInfo& record, bool timedOut) {
    // The name may be absent, for example after onClearClients emptied the list; the logout is
    // logged all the same.
    const auto it = std::find(clientsList_.begin(), clientsList_.end(), record.name.str());
    if (it != clientsList_.end()) clientsList_.erase(it);
    if (timedOut) {
        service_.broadcastClientList();  // nothing once the service has stopped
        AppendLogLine(timeoutLogLine(record));
    } else {
        AppendLogLine(logoutLogLine(record));
    }
}

void CBrisel_ServerDlg::onDialogSocket(std::intptr_t lParam) {
    // The low 16 bits of lParam hold the socket event, as in Winsock's select messages; other
    // events are ignored.
    if ((lParam & 0xFFFF) != kFdRead) return;
    std::array<std::uint8_t, kMaxStunAnswer> buffer{};
    const ReceiveResult r = dialogSocket_.receive(buffer);
    // A cut-off datagram is dropped, as part of the answer would be missing.
    if (!r.received() || r.truncated) return;
    const std::optional<std::uint32_t> mapped = stun_.takeAnswer(Bytes(buffer.data(), r.byteCount));
    if (!mapped) return;
    // Takes the user's edits in first: the port is saved below, and refreshControls then writes
    // the working values over the controls.
    readControls();
    // An unchanged address causes no write of the settings file.
    if (parseIpv4(publicAddressText_) == mapped) return;
    publicAddressText_ = formatIpv4(*mapped);
    writeSettingsFile(options_.settingsPath, publicAddressText_, servicePort_);
    refreshControls();
}

void CBrisel_ServerDlg::onRelayRelease(std::size_t slot) {
    if (!relaySlots_.onRelayReleaseMessage(slot)) return;
    // Slots count from 0 but are shown from 1, so slot 0 is the row with text "1". The row is
    // found by that text because slots without a row make positions differ from slot numbers.
    const std::string number = std::to_string(slot + 1);
    const auto row = std::find_if(routeRows_.begin(), routeRows_.end(),
                                  [&](const RouteRow& r) { return r[0] == number; });
    if (row != routeRows_.end()) routeRows_.erase(row);
    changed();
}

void CBrisel_ServerDlg::onRelayOpened(std::uint16_t relayPort, std::uint16_t sourcePort) {
    const std::optional<RelaySlots::OpenedRoute> opened =
        relaySlots_.onRelayOpened(relayPort, sourcePort);
    if (!opened) return;
    // The row is shown only while both sites are logged in.
    if (!registry_.find(opened->record.txName) || !registry_.find(opened->record.rxName)) return;
    // A slot opened again (its receiving site moved) keeps its one row.
    const std::string number = std::to_string(opened->slot + 1);
    const auto shown = std::find_if(routeRows_.begin(), routeRows_.end(),
                                    [&](const RouteRow& r) { return r[0] == number; });
    if (shown != routeRows_.end()) {
        *shown = forwardRouteRowTexts(opened->slot, opened->record);
    } else {
        // Capped at the row count, since inserting past the end is not allowed: slot 2 with one
        // row shown goes to min(2, 1) = 1, the end. Slot 0 goes to the front.
        const std::size_t at = std::min(opened->slot, routeRows_.size());
        routeRows_.insert(routeRows_.begin() + static_cast<std::ptrdiff_t>(at),
                          forwardRouteRowTexts(opened->slot, opened->record));
    }
    changed();
}

}  // namespace brisel
