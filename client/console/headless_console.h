// The headless front end of the client dialog: a line console that stands in for the window.
// Commands run on the dialog's thread (the thread that runs the queue); the input reader hands
// each line over with a sent message. Output, one line each:
//
//   message: <text>     every message box
//   error: <text>       a command that could not be parsed or not be carried out
//   notices when the window would show something new without a command:
//     device: N | <name> | <ip> | <ver>     a device was added to the device list
//     login button: enabled|disabled
//     login address: <text>                 column 5 of the current device's row
//     p2p port: <text>                      column 6 of the current device's row
//     peers: <name>, <name>, ...            the remote device list was rebuilt
//     peer address: <text>
//     p2p button: <caption>
//     engine port: <port>
//     reason NAME: <text>                   why a reported connect to NAME failed
//     hint: <text>                          the commands that set a relayed route to NAME
//   question: <text>    a Yes/No box (the relay offered after a repeated failure); the console
//                       answers No and leaves the choice to the commands of the hint
//
// Brisel_Client --stun HOST:PORT (may be given twice, for two servers or two ports of one)
// lets the `nat` command ask STUN servers from the PC.
//
// and the answers of the commands (see commandHelp()).
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/client_dialog.h"
#include "client/nat_kind.h"
#include "common/console/line_console.h"
#include "common/platform/message_queue.h"

namespace brisel::console {

class HeadlessConsole final : public LineConsole, public ClientDialogView {
public:
    HeadlessConsole(std::ostream& out, MessageQueue& queue);

    // The dialog the commands act on; set before the first command.
    void attach(CBrisel_ClientDlg& dialog);
    // The STUN servers the `nat` command asks from the PC (--stun; none: no query).
    void setStunServers(std::vector<UdpEndpoint> servers) { stunServers_ = std::move(servers); }
    // Runs one command line (dialog thread).
    void execute(std::string_view line) override;
    // --site-key-file: the site's key from the file, kept as the `site-key` command keeps it.
    void takeSiteKeyFile(const std::string& path);

    // ClientDialogView.
    void show(std::string_view text, MessageIcon icon) override;
    bool askYesNo(std::string_view text) override;
    std::optional<bool> askSiteCameBack(std::string_view site, std::string_view from,
                                        std::string_view was, std::string_view question) override;
    void controlsChanged() override;
    void dialogEnded() override;

private:
    std::intptr_t forward(Message& message) override;
    // What the notices compare against.
    struct Shown {
        std::size_t deviceRows = 0;
        bool loginEnabled = false;
        std::string loginAddress;
        std::string p2pPort;
        std::vector<SiteName> peers;
        bool peersShown = false;
        std::string peerAddress;
        std::string caption;
        std::string enginePort;
        std::vector<std::pair<std::string, std::string>> links;  // site name, state text
        unsigned linkFailures = 0;  // the dialog's count of reported failed connects
    };
    Shown snapshot() const;
    void printSiteKey();
    void printNotices();
    void printStatus();
    void printDevices();
    void printLinks();
    void printHistory(const std::string& name);
    void printPeers();
    void printNat();
    // The site's own public address and the judgement of its NAT, with the PC's latest STUN
    // answers.
    std::string natStatusLine() const;

    CBrisel_ClientDlg* dialog_ = nullptr;
    Shown shown_;
    std::vector<UdpEndpoint> stunServers_;
    std::optional<StunView> stun_;  // the latest query's answers
};

// The text of `Brisel_Client --help`.
std::string programHelp();

}  // namespace brisel::console
