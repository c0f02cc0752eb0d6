// The headless front end of the server dialog: a line console that stands in for the window.
// Commands are executed on the dialog's thread (the thread that runs the queue); the input
// reader hands each line over with a sent message. Output, one line each:
//
//   log: <line>        every line appended to the message log, without its CR LF
//   message: <text>    every message box, without a trailing line end
//   public address: X  whenever the public address field changes
//   relay device: IP NAME
//                      when the relay device stored before the start announces itself and is
//                      chosen again (the same line as the answer of "relay N")
//   error: <text>      a command that could not be parsed
//
// Once a second (the queue's timer IDT_FIGURES, set by the program) it takes the operator's
// figures and tells the service manager (figures_reporter.h); `stats` prints them.
//
// and the answers of the commands (see commandHelp()).
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "common/console/line_console.h"
#include "common/platform/message_queue.h"
#include "server/figures_reporter.h"
#include "server/server_dialog.h"

namespace brisel::server_console {

class HeadlessConsole final : public LineConsole, public ServerDialogView {
public:
    HeadlessConsole(std::ostream& out, MessageQueue& queue);

    // The dialog the commands act on; set before the first command. notify: where the
    // figures' sd_notify states go (empty: the system's service manager); clock: the one the
    // figures' periods are measured on (null: the queue's).
    void attach(CBrisel_ServerDlg& dialog, FiguresReporter::Notifier notify = {},
                Clock* clock = nullptr);
    // The figures of the attached dialog.
    FiguresReporter& figures() { return *figures_; }
    // Runs one command line (dialog thread).
    void execute(std::string_view line) override;

    // ServerDialogView.
    void messageBox(const std::string& text) override;
    void logLineAppended(const std::string& line) override;
    void controlsChanged() override;
    void dialogEnded() override;
    void relayDeviceChosenAgain(const CLocalDevice& device) override;

private:
    std::intptr_t forward(Message& message) override;
    void printStatus();
    void printClients();
    void printDevices();
    void printRoutes();
    void printRelayDevice(const CLocalDevice& device);
    void printStats();
    void printSites();

    MessageQueue& queue_;
    Clock* figuresClock_ = nullptr;
    CBrisel_ServerDlg* dialog_ = nullptr;
    std::string shownPublicAddress_;
    std::unique_ptr<FiguresReporter> figures_;
};

}  // namespace brisel::server_console
