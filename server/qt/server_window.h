// The server's window: CBrisel_ServerDlg on screen. The window builds the dialog form (its
// geometry in dialog units, converted with the window's font), shows the dialog's state in
// the controls and hands every user action to the dialog's handlers. It is thin on purpose:
// every decision is the dialog's.
//
// Threads: the dialog's message queue runs on the GUI thread. A worker's post or send wakes
// the window with a queued call, which dispatches the waiting messages there; a sender waits
// until its message has been handled on the GUI thread. Message boxes asked for by worker
// threads are shown on the GUI thread without holding the worker up; those of the GUI thread
// are modal right away, and the queue keeps being served while they are open.
//
// Under the form's controls a line of figures (sites, logins, relay slots, datagrams per
// second, memory: figures_reporter.h) is taken again once a second.
#pragma once

#include <QDialog>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/message_queue.h"
#include "common/qt/dialog_units.h"
#include "common/qt/queue_pump.h"
#include "server/figures_reporter.h"
#include "server/server_dialog.h"

class QAction;
class QLabel;
class QPushButton;
class QTimer;
class QMenu;
class QTableWidget;

namespace Ui {
class ServerDialogForm;
}

namespace brisel {

// The title of every message box of the server.
inline constexpr const char* kServerProgramName = "Brisel_Server";

// Column titles and widths in pixels of the device list and the forward-route list.
struct ListColumn {
    const char* title;
    int width;
};
inline constexpr std::array<ListColumn, 6> kDeviceListColumns{{{"   No", 40},
                                                               {"     Device ID       ", 168},
                                                               {"     Device Name      ", 176},
                                                               {"       IP       ", 128},
                                                               {"  FPGA Ver  ", 96},
                                                               {"  Status  ", 80}}};
inline constexpr std::array<ListColumn, 6> kRouteListColumns{{{"   No ", 42},
                                                              {"   Tx Device Name   ", 140},
                                                              {"   Remote IP:Port   ", 140},
                                                              {"   Rx Device Name   ", 140},
                                                              {"   Rx Remote IP:Port   ", 161},
                                                              {"Forward chans ", 98}}};

// The point size of the dialog's font (the form gives its size in dialog units).
inline constexpr int kDialogFontPointSize = 8;

// The figures line, in dialog units: under the forward-route list, inside the form.
inline constexpr int kFiguresLineX = 21;
inline constexpr int kFiguresLineY = 442;
inline constexpr int kFiguresLineWidth = 483;
inline constexpr int kFiguresLineHeight = 10;

// The Relay slots... button, in dialog units: at the end of the forward-route list's title
// row (the figures line under the list has no room beside its figures, which grow).
inline constexpr int kRelaySlotsButtonX = 430;
inline constexpr int kRelaySlotsButtonY = 297;
inline constexpr int kRelaySlotsButtonWidth = 74;
inline constexpr int kRelaySlotsButtonHeight = 14;

// The Members... button, left of it in the same row (the Members dialog is in the window's
// context menu as well).
inline constexpr int kMembersButtonWidth = 56;
inline constexpr int kMembersButtonX = kRelaySlotsButtonX - 4 - kMembersButtonWidth;

class RelaySlotsWindow;

class ServerWindow final : public QDialog, public ServerDialogView {
    Q_OBJECT
public:
    // Builds the window and the dialog with `options` (the STUN presets are the form's) and
    // runs the dialog's initialisation (settings file, network set-up); the window is not
    // shown yet.
    explicit ServerWindow(ServerDialogOptions options = {}, QWidget* parent = nullptr);
    // Stops the dialog's queue and destroys the dialog (which joins its threads).
    ~ServerWindow() override;

    CBrisel_ServerDlg& dialog() { return *dialog_; }
    MessageQueue& queue() { return queue_; }
    const DialogUnits& dialogUnits() const { return units_; }
    // The window menu (the context menu of the window's background) and its About entry,
    // which F1 also triggers.
    QMenu* windowMenu() const { return windowMenu_; }
    QAction* aboutAction() const { return aboutAction_; }
    // The line of figures under the controls, and what it shows.
    QLabel* figuresLine() const { return figuresLine_; }
    FiguresReporter& figures() { return *figures_; }
    // Takes the figures again and shows them (the one-second timer does this), and the relay
    // slots in use when their window is open.
    void refreshFigures();
    // The relay slots view: its button and window.
    QPushButton* relaySlotsButton() const { return relaySlotsButton_; }
    QPushButton* membersButton() const { return membersButton_; }
    RelaySlotsWindow* relaySlotsWindow() const { return relaySlotsWindow_; }
    void showRelaySlotsWindow();

    // Shows the About box modally.
    void showAboutBox();

    // ServerDialogView.
    void messageBox(const std::string& text) override;
    void logLineAppended(const std::string& line) override;
    void controlsChanged() override;
    void dialogEnded() override;

protected:
    void reject() override;                        // Esc: Exit
    void closeEvent(QCloseEvent* event) override;  // the close box, Alt+F4
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct WakeTarget;

    void placeControls();
    void setUpList(QTableWidget* list, const std::array<ListColumn, 6>& columns, bool movable);
    void connectControls();
    void showMessageBox(const QString& text);
    void refresh();
    void syncLog();
    void scrollLogToEnd();
    bool live() const;

    std::unique_ptr<Ui::ServerDialogForm> ui_;
    DialogUnits units_;
    QMenu* windowMenu_ = nullptr;
    QAction* aboutAction_ = nullptr;
    bool refreshing_ = false;  // the controls are being set from the dialog's state

    std::shared_ptr<WakeTarget> wake_;
    MessageQueue queue_;
    std::unique_ptr<QueuePump> pump_;  // runs queue_ on the GUI thread
    std::unique_ptr<CBrisel_ServerDlg> dialog_;
    std::unique_ptr<FiguresReporter> figures_;  // after the dialog: it reads the dialog's parts
    QLabel* figuresLine_ = nullptr;
    QTimer* figuresTimer_ = nullptr;
    QPushButton* relaySlotsButton_ = nullptr;
    QPushButton* membersButton_ = nullptr;
    RelaySlotsWindow* relaySlotsWindow_ = nullptr;

    // What the controls show.
    std::vector<std::string> shownClients_;
    std::vector<std::array<std::string, 6>> shownDevices_;
    std::vector<RouteRow> shownRoutes_;
};

}  // namespace brisel
