/*
 * Drives the client dialog from text: command lines become calls on the dialog, and what the
 * dialog would show becomes printed lines. execute() parses a line and passes it to the handler
 * for its command, which acts on the dialog and prints an answer. Changes are found by comparison:
 * snapshot() copies the displayed values, and printNotices() prints where they differ from shown_
 * and then stores the new copy there. The dialog triggers the same comparison through
 * controlsChanged(). attach() has to come before the first command, because the printing methods
 * read the dialog through dialog_.
 */
#include "client/console/headless_console.h"

#include <sodium.h>

#include <algorithm>
#include <variant>

#include "client/console/console_commands.h"
#include "client/dialog_controls.h"
#include "client/nat_stun.h"
#include "common/platform/file_io.h"
#include "common/wire/field_text.h"
#include "common/wire/ipv4_address.h"
#include "common/wire/overloaded.h"

namespace brisel::console {

namespace {

// Puts a space after the head and a bar between cells: "tx" with the cells "1" and "A" gives "tx 1
// | A". An empty row gives the head alone.
std::string joinRow(std::string head, const ListRow& columns) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
        head += i == 0 ? " " : " | ";
        head += columns[i];
    }
    return head;
}

// "A, [B], C": the items of a combo or list box, the selected one in brackets.
std::string choiceText(const SiteChoice& choice) {
    std::string text;
    for (std::size_t i = 0; i < choice.items.size(); ++i) {
        if (i > 0) text += ", ";
        // selected is compared as a signed number. A value that is no valid index, such as -1,
        // matches no item, and the list then has no brackets.
        const bool selected = static_cast<int>(i) == choice.selected;
        const std::string name = shownText(choice.items[i].view());
        text += selected ? "[" + name + "]" : name;
    }
    return text;
}

std::string enabledText(bool enabled) {
    return enabled ? "enabled" : "disabled";
}

// Compares the stored name exactly, case included, not the shownText() form that the console
// prints. Gives the first match, or -1 when the name is not listed, so callers test for a negative
// index before they select.
int indexOf(const SiteChoice& choice, std::string_view name) {
    for (std::size_t i = 0; i < choice.items.size(); ++i) {
        if (choice.items[i].view() == name) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

// The dialog takes the console as its view, so the console is built first. dialog_ therefore
// starts as null and attach() fills it in later.
HeadlessConsole::HeadlessConsole(std::ostream& out, MessageQueue& queue)
    : LineConsole(out, queue) {}

// Keeps a plain pointer and does not own the dialog, which must stay alive as long as messages or
// commands can still reach the console.
void HeadlessConsole::attach(CBrisel_ClientDlg& dialog) {
    dialog_ = &dialog;
    // The present state becomes the baseline, so values filled in during initialisation are not
    // announced as changes. dialog_ must be set first because snapshot() reads through it.
    shown_ = snapshot();
}

// A message that arrives before attach() is answered with 0.
std::intptr_t HeadlessConsole::forward(Message& message) {
    return dialog_ != nullptr ? dialog_->handleMessage(message) : 0;
}

void HeadlessConsole::show(std::string_view text, MessageIcon) {
    printMessageBox(text);
}

// Answers No at once instead of waiting for input. Command lines are handled on the dialog's own
// thread, so a wait here would hold up the very line that should answer.
bool HeadlessConsole::askYesNo(std::string_view text) {
    std::string line(text);
    // Joins paragraphs so the question stays together: "A\n\nB" becomes "A B". The search restarts
    // at the beginning after a replacement and must end, since a replacement removes two line
    // breaks and adds none.
    for (std::size_t at = line.find("\n\n"); at != std::string::npos; at = line.find("\n\n"))
        line.replace(at, 2, " ");
    println("question: " + line);
    return false;
}

// The ready-made question in the last parameter is not used. The console writes its own line,
// which names the two commands that can answer it; their handlers call trustSite() and
// forgetSite().
std::optional<bool> HeadlessConsole::askSiteCameBack(std::string_view site, std::string_view from,
                                                     std::string_view was, std::string_view) {
    const std::string name(site);
    println("notice: " + name + " came back from " + std::string(from) + " (was " +
            std::string(was) + "): 'trust " + name + "' links again, 'forget " + name +
            "' drops its link");
    return std::nullopt;  // the answer comes as a command
}

void HeadlessConsole::dialogEnded() {
    endConsole();
}

// Notices -------------------------------------------------------------------------------------

HeadlessConsole::Shown HeadlessConsole::snapshot() const {
    // The values are copied, not referenced, so the result can serve as a baseline after the
    // dialog has changed.
    Shown s;
    const CBrisel_ClientDlg& d = *dialog_;
    s.deviceRows = d.deviceRows().size();
    s.loginEnabled = d.loginEnabled();
    const int row = d.currentDeviceRow();
    // A current row outside the list leaves the login address and port empty, and printNotices()
    // prints nothing for empty values. The sign is tested before the cast, as a negative row would
    // turn into a huge index.
    if (row >= 0 && static_cast<std::size_t>(row) < d.deviceRows().size()) {
        s.loginAddress = d.deviceRows()[static_cast<std::size_t>(row)].columns[5];
        s.p2pPort = d.deviceRows()[static_cast<std::size_t>(row)].columns[6];
    }
    s.peers = d.remoteDevices().items;
    s.peerAddress = d.peerAddressTextShown();
    s.caption = d.connectCaption();
    s.enginePort = d.enginePortText();
    for (const auto& [name, state] : d.links()) {
        // The state is kept as its text, so two states that read the same count as no change.
        s.links.emplace_back(shownText(name.view()), linkKindText(state.kind));
    }
    // The serial is compared rather than the reason text, so a second failure with the same
    // wording still gives a notice.
    s.linkFailures = d.lastLinkFailure().serial;
    return s;
}

void HeadlessConsole::controlsChanged() {
    // The dialog can report changes while it initialises, before attach(). Those calls end here,
    // as do calls after the dialog has ended.
    if (dialog_ == nullptr || dialog_->ended()) return;
    printNotices();
}

void HeadlessConsole::printNotices() {
    const CBrisel_ClientDlg& d = *dialog_;
    // One snapshot serves all the comparisons and then becomes the baseline, so a change is
    // announced once.
    Shown now = snapshot();
    // The number of rows is the trigger. A change inside a row, such as the "O" that marks the
    // current device, does not list the devices again.
    if (now.deviceRows != shown_.deviceRows) {
        // The list is rebuilt in the table's order: show every row again.
        for (const DeviceListRow& row : d.deviceRows()) {
            // Takes the first four cells: number, name, address and version. The row must have at
            // least four; the mark, login address and port behind them are left out.
            println(joinRow("device:", ListRow(row.columns.begin(), row.columns.begin() + 4)));
        }
    }
    if (now.loginEnabled != shown_.loginEnabled) {
        println("login button: " + enabledText(now.loginEnabled));
    }
    // An address that becomes empty prints nothing but still enters the baseline. If the same
    // address returns later, it differs from the empty one and is printed again.
    if (now.loginAddress != shown_.loginAddress && !now.loginAddress.empty()) {
        println("login address: " + now.loginAddress);
    }
    if (now.p2pPort != shown_.p2pPort && !now.p2pPort.empty()) {
        println("p2p port: " + now.p2pPort);
    }
    // Order counts in this comparison, and a list that has become empty is announced too, as
    // "peers: " with no names.
    if (now.peers != shown_.peers) {
        std::string names;
        for (const SiteName& n : now.peers) {
            names += (names.empty() ? "" : ", ") + shownText(n.view());
        }
        println("peers: " + names);
    }
    if (now.peerAddress != shown_.peerAddress) println("peer address: " + now.peerAddress);
    if (now.caption != shown_.caption) println("p2p button: " + now.caption);
    if (now.enginePort != shown_.enginePort) println("engine port: " + now.enginePort);
    // Looks for the same name and state text in the old list, so a new link and a changed state
    // both print. A link that has gone prints nothing.
    for (const auto& link : now.links) {
        const bool same = std::find(shown_.links.begin(), shown_.links.end(), link) !=
                          shown_.links.end();
        if (!same) println("link " + link.first + ": " + link.second);
    }
    // The dialog hands out its latest failure, so one reason is printed here even if the count
    // rose by more than one since the last comparison.
    if (now.linkFailures != shown_.linkFailures) {
        const LinkFailureNotice& failure = d.lastLinkFailure();
        const std::string name = shownText(failure.site.view());
        println("reason " + name + ": " + failure.reason.text());
        // askYesNo() has answered No to the relay question, so this hint tells the user how to set
        // the route by commands. NAME, T and R are printed as they stand, for the user to replace.
        if (failure.reason.relayOffered) {
            println("hint: a route with " + name + " goes through the server's relay: 'select " +
                    name + "', 'tx NAME' and 'rx NAME' for the two sites, 'drag T R' for each "
                    "channel pair, then 'set-route'");
        }
    }
    // Must come last, since the comparisons above need the old values. After the move, now must
    // not be read.
    shown_ = std::move(now);
}

// Commands ------------------------------------------------------------------------------------

void HeadlessConsole::execute(std::string_view line) {
    // Lines that come before attach() or after the dialog has ended are dropped without an answer.
    if (dialog_ == nullptr || dialog_->ended()) return;
    CBrisel_ClientDlg& d = *dialog_;
    // A return inside a handler leaves that handler alone. Control comes back here, so a refused
    // command does not by itself suppress the notices below.
    const bool read = runCommand(
        commands(), line,
        Overloaded{
            [&](const ServerCmd& c) {
                d.setServerAddressField(c.addressHost);
                d.setServerPortField(c.portText);
                // The answer is read back from the dialog, so it shows what the fields now hold.
                // Nothing is sent until the login command.
                println("server fields: " + ipv4HostText(d.serverAddressField()) + " " +
                        d.serverPortField());
            },
            [&](const DevicesCmd&) { printDevices(); },
            [&](const ChooseCmd& c) {
                // The command counts rows from 1 and the dialog from 0. With three rows, 3 becomes
                // index 2 and 4 is refused.
                if (static_cast<std::size_t>(c.row) > d.deviceRows().size()) {
                    printError("no device row " + std::to_string(c.row));
                    return;
                }
                // Does more than mark a row: the dialog gives the device to its send path, writes
                // the device's forwarding filter and enables Login. The notices after the command
                // report a button that was disabled before.
                d.ChooseCurrentDevice(c.row - 1);
                println("current device: " + shownText(d.currentDeviceNameText()));
            },
            [&](const LoginCmd&) {
                // In a window a disabled button cannot be pressed. The console calls the handler
                // directly, so it has to test the state itself.
                if (!d.loginEnabled()) {
                    printError("the Login button is disabled");
                    return;
                }
                d.OnLogin();
            },
            [&](const PeersCmd&) { printPeers(); },
            [&](const TrustCmd& c) {
                if (!d.trustSite(SiteName(c.name))) {
                    printError("no site " + shownText(c.name) + " waits for an answer");
                    return;
                }
                println("trusted: " + shownText(c.name));
            },
            [&](const SiteKeyCmd& c) {
                // Without a key the command changes nothing and reports the present state.
                if (!c.key.empty()) {
                    const CBrisel_ClientDlg::SiteKeyChange change = d.setSiteKey(c.key);
                    // An error ends the command before the state is printed. A warning does not:
                    // it is printed and the state follows.
                    if (!change.error.empty()) return printError(change.error);
                    if (!change.warning.empty()) println("warning: " + change.warning);
                }
                printSiteKey();
            },
            [&](const ForgetCmd& c) {
                if (!d.forgetSite(SiteName(c.name))) {
                    printError("no site " + shownText(c.name) + " waits for an answer");
                    return;
                }
                println("forgotten: " + shownText(c.name));
            },
            [&](const SelectCmd& c) {
                // The dialog selects by position, and positions shift when the peer list is
                // rebuilt, so the name is looked up afresh for the command.
                const int index = indexOf(d.remoteDevices(), c.name);
                if (index < 0) {
                    printError("no remote device " + c.name);
                    return;
                }
                d.selectRemoteDevice(index);
                println("selected: " + c.name);
            },
            [&](const ConnectCmd&) {
                if (!d.connectEnabled()) {
                    printError("the P2P Connect button is disabled");
                    return;
                }
                d.OnP2PConnect();
            },
            [&](const TxCmd& c) {
                const int index = indexOf(d.txCombo(), c.name);
                if (index < 0) {
                    printError("the TX combo has no " + c.name);
                    return;
                }
                d.selectTxSite(index);
                // Both combos are printed whichever one was chosen, so the answer gives the whole
                // pair of sites as the dialog now holds it.
                println("tx combo: " + choiceText(d.txCombo()));
                println("rx combo: " + choiceText(d.rxCombo()));
            },
            [&](const RxCmd& c) {
                const int index = indexOf(d.rxCombo(), c.name);
                if (index < 0) {
                    printError("the RX combo has no " + c.name);
                    return;
                }
                d.selectRxSite(index);
                println("tx combo: " + choiceText(d.txCombo()));
                println("rx combo: " + choiceText(d.rxCombo()));
            },
            [&](const DragCmd& c) {
                // Both rows are checked before the drag begins, so a wrong RX row cannot leave a
                // drag started without a drop.
                if (static_cast<std::size_t>(c.txRow) > d.txChannelRows().size()) {
                    printError("no TX channel row " + std::to_string(c.txRow));
                    return;
                }
                if (static_cast<std::size_t>(c.rxRow) > d.rxChannelRows().size()) {
                    printError("no RX channel row " + std::to_string(c.rxRow));
                    return;
                }
                // Plays the two halves of a mouse drag: the text produced at the start is what the
                // drop receives. No text means the dialog refused to start, and nothing is
                // dropped.
                const std::optional<std::string> text = d.OnBeginChannelDrag(c.txRow - 1);
                if (!text) {
                    println("drag: not started");
                    return;
                }
                d.dropOnRxRow(c.rxRow - 1, *text);
                // The count is read after the drop, so comparing it with the earlier one shows
                // whether a pair was added.
                println("dropped: " + shownText(*text) + " on RX row " + std::to_string(c.rxRow) +
                        " (pending pairs: " + std::to_string(d.pendingPairs().count()) + ")");
            },
            [&](const ClockCmd& c) {
                d.selectClockMode(c.index);
                // The mode is read back from the dialog and used as an index into the item texts,
                // so it must lie within that table.
                println(std::string("clock mode: ") + kClockModeItems[d.clockMode()]);
            },
            [&](const SetRouteCmd&) {
                d.OnSetRoute();
                println("set route: pending pairs " + std::to_string(d.pendingPairs().count()));
            },
            [&](const ClearRouteCmd&) {
                d.OnClearRoute();
                println("clear route: done");
            },
            [&](const StatusCmd&) { printStatus(); },
            [&](const LinksCmd&) { printLinks(); },
            [&](const HistoryCmd& c) { printHistory(c.name); },
            [&](const NatCmd&) { printNat(); },
            [&](const ExitCmd&) { d.OnExit(); },
        });
    // A command may have changed what the notices show; they follow its answer.
    if (read && !d.ended()) printNotices();
}

// Prints the full rows, headed "device" without a colon. That sets them apart from the four-cell
// "device:" notices.
void HeadlessConsole::printDevices() {
    const CBrisel_ClientDlg& d = *dialog_;
    println("devices: " + std::to_string(d.deviceRows().size()));
    for (const DeviceListRow& row : d.deviceRows()) println(joinRow("device", row.columns));
}

void HeadlessConsole::printLinks() {
    // One copy of the links serves both loops, so the reasons cover the same links as the rows.
    // The rows also share one tick as their present time.
    const auto links = dialog_->links();
    const Tick now = dialog_->linkTick();
    println("links: " + std::to_string(links.size()));
    for (const auto& [name, state] : links) println("link " + linkStateText(name, state, now));
    // After the rows: why each failed link failed, where a reported failure said so.
    for (const auto& [name, state] : links) {
        const std::string why = dialog_->linkFailureText(name);
        // Both conditions are needed: a stored reason is left out when the link is no longer in
        // the Failed state, and a failed link without a reason gets no line.
        if (state.kind == LinkKind::Failed && !why.empty()) {
            println("reason " + shownText(name.view()) + ": " + why);
        }
    }
}

void HeadlessConsole::printHistory(const std::string& name) {
    const SiteName site(name);
    // An empty result means there is no link of that name and is reported as an error. A link
    // whose history yields no lines prints nothing.
    const std::optional<LinkHistory> history = dialog_->linkHistory(site);
    if (!history) {
        printError("no link to " + shownText(name));
        return;
    }
    for (const std::string& line : linkHistoryLines(site, *history, dialog_->linkTick())) {
        println(line);
    }
}

namespace {

// Adds the PC's STUN answers to a local copy of the engine's observations. The engine's own record
// stays as it was, and repeated calls do not pile up answers.
NatObservations natSeen(const LinkEngine& engine, const std::optional<StunView>& stun) {
    NatObservations seen = engine.natObservations();
    if (stun) seen.stunSaw(*stun);
    return seen;
}

std::string publicAddressText(const NatObservations& seen) {
    if (!seen.publicView()) return "-";
    return formatIpv4(seen.publicView()->addressNet) + ":" +
           std::to_string(seen.publicView()->port);
}

}  // namespace

// Uses the answers stored by the last nat command and sends no query, so printing the status does
// not wait for a STUN server.
std::string HeadlessConsole::natStatusLine() const {
    const NatObservations seen = natSeen(dialog_->engine(), stun_);
    return "nat: " + publicAddressText(seen) + " | " + natKindText(judgeNat(seen).kind);
}

void HeadlessConsole::printNat() {
    // With servers configured, a new query runs and its result replaces the old one, which later
    // status output also uses. With none, stun_ stays empty and the judgement rests on what the
    // engine has seen.
    if (!stunServers_.empty()) stun_ = queryStun(stunServers_);
    const NatObservations seen = natSeen(dialog_->engine(), stun_);
    const NatJudgement j = judgeNat(seen);
    println(std::string("nat: ") + natKindText(j.kind));
    println("nat address: " + publicAddressText(seen));
    println("nat rests on: " + j.restsOn);
    println("nat means: " + j.means);
}

void HeadlessConsole::printPeers() {
    const CBrisel_ClientDlg& d = *dialog_;
    println("remote devices: " + std::to_string(d.remoteDevices().items.size()));
    for (std::size_t i = 0; i < d.remoteDevices().items.size(); ++i) {
        // The number counts from 1 and is for reading; the select command takes the name.
        std::string line =
            "remote " + std::to_string(i + 1) + " | " +
            shownText(d.remoteDevices().items[i].view());
        if (static_cast<int>(i) == d.remoteDevices().selected) line += " | selected";
        println(line);
    }
}

// The lists vary in length, so "status:" and "end status" mark where the answer begins and ends
// for a program that reads the output.
void HeadlessConsole::printStatus() {
    const CBrisel_ClientDlg& d = *dialog_;
    println("status:");
    println("server address field: " + ipv4HostText(d.serverAddressField()));
    println("server port field: " + d.serverPortField());
    println("current device: " + shownText(d.currentDeviceNameText()));
    println("engine port: " + d.enginePortText());
    println("login button: " + enabledText(d.loginEnabled()));
    println("p2p button: " + d.connectCaption() + " (" + enabledText(d.connectEnabled()) + ")");
    println("peer address: " + d.peerAddressTextShown());
    println(natStatusLine());
    println(std::string("clock mode: ") + kClockModeItems[d.clockMode()]);
    println("lan address: " + formatIpv4(d.lanAddressNet()) + " dialog port " +
            std::to_string(d.dialogSocketPort()));
    println("relay ports: tx " + std::to_string(d.relayTxPort()) + " rx " +
            std::to_string(d.relayRxPort()));
    const PendingPairs& pairs = d.pendingPairs();
    std::string pending = "pending pairs: " + std::to_string(pairs.count());
    // The two channel lists run in parallel, and entry i of both forms one pair. Pairs 1 to 3 and
    // 2 to 4 print as "pending pairs: 2 1>3 2>4".
    for (std::size_t i = 0; i < pairs.count(); ++i) {
        pending += " " + std::to_string(pairs.txChannels()[i]) + ">" +
                   std::to_string(pairs.rxChannels()[i]);
    }
    println(pending);
    printDevices();
    printPeers();
    println("tx combo: " + choiceText(d.txCombo()));
    println("rx combo: " + choiceText(d.rxCombo()));
    println("tx channels: " + std::to_string(d.txChannelRows().size()));
    // The rows come in the order that the drag command counts, starting at 1.
    for (const ListRow& row : d.txChannelRows()) println(joinRow("tx", row));
    println("rx channels: " + std::to_string(d.rxChannelRows().size()));
    for (const ListRow& row : d.rxChannelRows()) println(joinRow("rx", row));
    println("end status");
}

// Needs attach() first, since the key goes to the dialog through the same setSiteKey() call as the
// site-key command. Its errors carry the option's name, because no typed command precedes them.
void HeadlessConsole::takeSiteKeyFile(const std::string& path) {
    const StateFileContents contents = readStateFile(path, 1024);
    // Any outcome other than a completed read ends here, before the dialog's key is touched.
    if (contents.status != StateFileRead::Read) {
        return printError("--site-key-file: " + shownText(path) + " cannot be read");
    }
    std::string text = contents.text;
    const CBrisel_ClientDlg::SiteKeyChange change = dialog_->setSiteKey(text);
    sodium_memzero(text.data(), text.size());
    if (!change.error.empty()) return printError("--site-key-file: " + change.error);
    if (!change.warning.empty()) println("warning: " + change.warning);
    printSiteKey();
}

// Prints the name the key belongs to, not the key itself, so the secret does not appear in the
// output.
void HeadlessConsole::printSiteKey() {
    const std::optional<SiteName> name = dialog_->siteKeyName();
    if (!name) return println("site key: none");
    println("site key: for " + shownText(name->view()) +
            (dialog_->closedCommunity() ? " (closed community)" : ""));
}

std::string programHelp() {
    // The first literal is made a std::string so that + can append the command list; --help thus
    // describes the options and the console commands together.
    return std::string(
               "Usage: Brisel_Client [--headless] [--stun HOST:PORT]... [--site-key-file PATH]\n"
               "                     [--help] [--version]\n"
               "\n"
               "The Brisel site client: lists the audio devices on this LAN, logs the site in\n"
               "to the rendezvous server through the chosen device, opens direct links to other\n"
               "sites and sets routes between their devices.\n"
               "\n"
               "  --headless  run the dialog with a line console on stdin/stdout instead of the\n"
               "              window (without a display the window cannot open: use this)\n"
               "  --stun HOST:PORT  a STUN server the nat command asks from the PC (off unless\n"
               "              given; twice for two servers or two ports of one)\n"
               "  --site-key-file PATH  take this site's key for a closed community from the\n"
               "              file (one line, as the server's operator gave it); it is kept in\n"
               "              site.key beside server.txt (mode 0600) for the next start\n"
               "  --help      this text\n"
               "  --version   print the program's name and version\n"
               "\n"
               "The server's address is kept in server.txt in the current directory (two lines:\n"
               "dotted IPv4 address, port). SIGINT and SIGTERM close the dialog.\n"
               "\n") +
           commandHelp();
}

}  // namespace brisel::console
