/*
 * Turns typed commands into calls on the attached dialog, and the dialog's callbacks into printed
 * lines. A command enters through execute(), which picks a handler by the parsed command's type;
 * handlers that change something then read the state back from the dialog, so the answer shows
 * what it now holds. Queue messages take another path, forward(), which splits them between the
 * figures reporter and the dialog. Both paths depend on attach(), because the constructor leaves
 * the dialog pointer and the reporter null.
 */
#include "server/console/headless_console.h"

#include <array>
#include <utility>
#include <variant>

#include "common/wire/field_text.h"
#include "common/wire/ipv4_address.h"
#include "common/wire/overloaded.h"
#include "server/console/console_commands.h"
#include "server/server_messages.h"

namespace brisel::server_console {

namespace {

// The first column follows the head after a blank and the other five after " | ", so head "route"
// with columns a to f gives "route a | b | c | d | e | f".
std::string joinRow(std::string_view head, const std::array<std::string, 6>& columns) {
    std::string line(head);
    line += ' ';
    line += columns[0];
    for (std::size_t i = 1; i < columns.size(); ++i) {
        line += " | ";
        line += columns[i];
    }
    return line;
}

}  // namespace

// The queue goes to the base class and is also kept here, because attach() falls back on its
// clock.
HeadlessConsole::HeadlessConsole(std::ostream& out, MessageQueue& queue)
    : LineConsole(out, queue), queue_(queue) {}

// Must run before figures(), which dereferences the reporter without a check. The dialog and a
// given clock are held by plain pointer, so both have to outlive their use here. A second call
// replaces the reporter, which stops the old one's endpoint.
void HeadlessConsole::attach(CBrisel_ServerDlg& dialog, FiguresReporter::Notifier notify,
                             Clock* clock) {
    dialog_ = &dialog;
    figuresClock_ = clock != nullptr ? clock : &queue_.clock();
    // Taking the present address as already shown keeps the first controlsChanged() quiet unless
    // the address really differs.
    shownPublicAddress_ = dialog.publicAddressText();
    figures_ = std::make_unique<FiguresReporter>(dialog, std::move(notify));
}

// Only the timer with id IDT_FIGURES is consumed here; other timers are the dialog's own and go on
// to it with the remaining messages. Before attach() both branches do nothing and answer 0.
std::intptr_t HeadlessConsole::forward(Message& message) {
    if (message.id == WM_TIMER && static_cast<std::uintptr_t>(message.wParam) == IDT_FIGURES) {
        if (figures_ != nullptr) figures_->tick(figuresClock_->tickMs());
        return 0;
    }
    return dialog_ != nullptr ? dialog_->handleMessage(message) : 0;
}

void HeadlessConsole::messageBox(const std::string& text) {
    printMessageBox(text);
}

void HeadlessConsole::logLineAppended(const std::string& line) {
    println("log: " + withoutLineEnd(line));
}

// The callback does not say which control changed, so the address is compared with the last one
// printed, and a change elsewhere prints nothing.
void HeadlessConsole::controlsChanged() {
    if (dialog_ == nullptr || dialog_->publicAddressText() == shownPublicAddress_) return;
    shownPublicAddress_ = dialog_->publicAddressText();
    println("public address: " + shownPublicAddress_);
}

void HeadlessConsole::dialogEnded() {
    endConsole();
}

void HeadlessConsole::relayDeviceChosenAgain(const CLocalDevice& device) {
    printRelayDevice(device);
}

// The name passes through shownText(), so control bytes in it cannot break the one-line form.
void HeadlessConsole::printRelayDevice(const CLocalDevice& device) {
    println("relay device: " + formatIpv4(device.address) + " " + shownText(device.name));
}

// A line that arrives before attach() or after the dialog has ended is dropped without an answer.
// The null check also covers the print methods that handlers call, since they use dialog_ and
// figures_ unchecked.
void HeadlessConsole::execute(std::string_view line) {
    if (dialog_ == nullptr || dialog_->ended()) return;
    CBrisel_ServerDlg& d = *dialog_;
    runCommand(
        commands(), line,
        Overloaded{
            [&](const StartStopCmd&) {
                // The caption and port are read after the press, so they describe the state it led
                // to; a start that did not succeed shows no port.
                d.onStartStop();
                std::string text = "caption: " + d.startStopCaption();
                if (d.service().isRunning()) {
                    text += " (service on port " + std::to_string(d.service().boundPort()) + ")";
                }
                println(text);
            },
            [&](const PortCmd& c) {
                // The answer repeats the field as the dialog holds it, not the digits as typed.
                d.setServicePortText(c.digits);
                println("port field: " + d.servicePortText());
            },
            [&](const StunCmd& c) {
                d.setStunServerText(c.name);
                println("stun server: " + d.stunServerText());
            },
            [&](const GetPublicIpCmd&) {
                // Printed before the query begins, so this line precedes whatever the query itself
                // prints. A new address is announced separately by controlsChanged().
                println("stun query: " + d.stunServerText());
                d.onGetPublicIp();
            },
            [&](const DevicesCmd&) { printDevices(); },
            [&](const RelayCmd& c) {
                // Rows are typed from 1 but indexed from 0: "relay 1" acts on row 0. The same
                // index is then looked up to tell a chosen device from an empty row.
                d.onDeviceDoubleClick(c.row - 1);
                if (const CLocalDevice* device = d.devices().deviceAtRow(c.row - 1)) {
                    printRelayDevice(*device);
                } else {
                    println("relay device: no device in row " + std::to_string(c.row));
                }
            },
            [&](const ClientsCmd&) { printClients(); },
            [&](const RoutesCmd&) { printRoutes(); },
            [&](const ClearClientsCmd&) {
                d.onClearClients();
                printClients();
            },
            [&](const ClearMessagesCmd&) {
                d.onClearMessages();
                println("message log cleared");
            },
            [&](const StatusCmd&) { printStatus(); },
            [&](const StatsCmd&) { printStats(); },
            [&](const SiteAddCmd& c) {
                const CBrisel_ServerDlg::MemberChange change = d.addMember(c.name);
                // Returning here ends the handler, so a refused name gets the error line and no
                // key line.
                if (!change.error.empty()) return printError("site-add: " + change.error);
                // The one line that ever shows a secret: for the operator to hand over.
                println("site key " + shownText(c.name) + ": " + change.keyText);
            },
            [&](const SiteRemoveCmd& c) {
                const CBrisel_ServerDlg::MemberChange change = d.removeMember(c.name);
                if (!change.error.empty()) return printError("site-remove: " + change.error);
                println("site removed: " + shownText(c.name));
            },
            [&](const SitesCmd&) { printSites(); },
            [&](const ExitCmd&) { d.onExit(); },
        });
}

// The names come from the dialog's list and the addresses from the registry. A name the registry
// does not hold is still printed, without an address, so the count matches the lines below it. The
// p2p part appears once either the peer address or the peer port is nonzero.
void HeadlessConsole::printClients() {
    const CBrisel_ServerDlg& d = *dialog_;
    println("clients: " + std::to_string(d.clientsList().size()));
    for (const std::string& name : d.clientsList()) {
        std::string line = "client " + shownText(name);
        if (const std::optional<PeerInfo> r = d.registry().find(SiteName(name))) {
            line += " | " + formatIpv4(r->publicAddress) + ":" + std::to_string(r->publicPort);
            if (r->peerAddress != 0 || r->peerPort != 0) {
                line += " | p2p " + formatIpv4(r->peerAddress) + ":" + std::to_string(r->peerPort);
            }
        }
        println(line);
    }
}

void HeadlessConsole::printDevices() {
    const CBrisel_ServerDlg& d = *dialog_;
    println("devices: " + std::to_string(d.deviceRows().size()));
    for (const DeviceRow& row : d.deviceRows()) println(joinRow("device", row.columns));
}

void HeadlessConsole::printRoutes() {
    const CBrisel_ServerDlg& d = *dialog_;
    println("routes: " + std::to_string(d.routeRows().size()));
    for (const RouteRow& row : d.routeRows()) println(joinRow("route", row));
}

void HeadlessConsole::printSites() {
    const CBrisel_ServerDlg& d = *dialog_;
    // One snapshot serves both the count and the rows, so they agree.
    const std::vector<CBrisel_ServerDlg::MemberRow> rows = d.memberRows();
    println("sites: " + std::to_string(rows.size()) +
            (d.closedCommunity() ? " (closed community)" : " (open community)"));
    for (const CBrisel_ServerDlg::MemberRow& row : rows) {
        std::string line = "site " + shownText(row.name) + " | " + row.state + " | " + row.address;
        line += row.secondsSinceSeen
                    ? " | last seen " + std::to_string(*row.secondsSinceSeen) + " s ago"
                    : " | not seen";
        println(line);
    }
}

// The datagram rates are those of the last finished timer period; asking for them does not start a
// new one.
void HeadlessConsole::printStats() {
    println("stats: " + figuresLine(figures_->figures()));
}

void HeadlessConsole::printStatus() {
    const CBrisel_ServerDlg& d = *dialog_;
    println("status:");
    std::string service = "caption: " + d.startStopCaption();
    if (d.service().isRunning()) {
        service += " (service on port " + std::to_string(d.service().boundPort()) + ")";
    }
    println(service);
    println("port field: " + d.servicePortText());
    println("lan address: " + formatIpv4(d.lanAddressNet()));
    println("adapter: " + (d.adapterName().empty() ? std::string("none") : d.adapterName()) + " " +
            macText(d.adapterMac()));
    println("gateway: " + d.gatewayText() + " " + macText(d.gatewayMac()));
    std::string presets;
    for (const std::string& p : d.stunPresets()) presets += (presets.empty() ? "" : ", ") + p;
    println("stun server: " + d.stunServerText() + " (presets: " + presets + ")");
    println("public address: " + d.publicAddressText());
    // Address 0 stands for no relay device chosen.
    if (d.relayDeviceAddressNet() == 0) {
        println("relay device: none");
    } else {
        println("relay device: " + formatIpv4(d.relayDeviceAddressNet()) + " " +
                macText(d.relayDeviceMac()));
    }
    printClients();
    printDevices();
    printRoutes();
    std::size_t lines = 0;
    // Counts line feeds; the ++at steps past the one just found, or the search would find it
    // forever. For "a\r\nb\r\n" it stops at 2 and 5, giving 2.
    for (std::size_t at = 0; (at = d.logText().find('\n', at)) != std::string::npos; ++at) ++lines;
    println("message log: " + std::to_string(lines) + " lines");
    std::size_t start = 0;
    const std::string& log = d.logText();
    while (start < log.size()) {
        std::size_t lf = log.find('\n', start);
        // A last piece without a line feed runs to the end of the text; start then lands past the
        // end and the loop finishes.
        if (lf == std::string::npos) lf = log.size();
        // The cut leaves out the line feed but not the carriage return before it, which
        // withoutLineEnd() drops.
        println("  " + withoutLineEnd(log.substr(start, lf - start)));
        start = lf + 1;
    }
}

}  // namespace brisel::server_console
