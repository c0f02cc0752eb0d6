// The client's window: a thin Qt front end over CBrisel_ClientDlg. It builds the controls from
// the dialog form (res/client_dialog.ui, placed in dialog units), the list columns and the RX
// channel list (a CDropListView beside the TX channel list), shows the dialog's state whenever
// it changes, and hands every user action to the dialog's handlers on the GUI thread, which
// also runs the dialog's message queue (QueuePump). Message boxes are modal, titled
// "Brisel_Client", with an OK button. The About box opens from the window's context menu and
// with F1.
#pragma once

#include <QDialog>
#include <memory>
#include <string_view>

#include "client/client_dialog.h"

class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTableWidget;

namespace Ui {
class ClientDialogForm;
}

namespace brisel {

class CDropListView;
class IpAddressEdit;
class LinksWindow;
class LinkStatusStrip;
class TxChannelListView;

// Beside the template's controls (none of which moves), in dialog units: the Links... button
// in the free space under Clear Route, the two status lines under the lists.
inline constexpr int kLinksButtonUnits[] = {46, 334, 55, 20};
inline constexpr int kLinkStatusUnits[] = {147, 424, 368, 20};
// How often the links' figures (round trip, last heard) are shown again while nothing else
// changes, in milliseconds.
inline constexpr int kLinkRefreshMs = 1000;

// The title of every message box: the program's name.
inline constexpr const char* kClientProgramName = "Brisel_Client";

// Column titles of the three lists; each column is (average character width × title length)
// pixels wide.
inline constexpr const char* kDeviceListTitles[] = {
    "   No  ",  "        Device Name      ", "          IP         ", "   Ver   ",
    " Status ", "    Login IP:Port    ",     " P2P Port   "};
inline constexpr const char* kTxChannelTitles[] = {"   No     ", "       Tx Channels       "};
inline constexpr const char* kRxChannelTitles[] = {"   Rx Channels  ",
                                                   "         Connect to          "};

class ClientWindow : public QDialog {
    Q_OBJECT
public:
    // Builds the controls, the columns and the RX channel list (the window part of the
    // dialog's initialisation). The dialog comes with attach().
    explicit ClientWindow(QWidget* parent = nullptr);
    ~ClientWindow() override;

    // What the dialog calls: message boxes, new state, the end of the dialog.
    ClientDialogView& view();
    // The dialog whose state the window shows and whose handlers the controls call. Attach it
    // before its OnInitDialog runs.
    void attach(CBrisel_ClientDlg& dialog);
    // Forgets the dialog before it is destroyed: the controls then call nothing.
    void detach() { dialog_ = nullptr; }

    // Shows the dialog's state in the controls.
    void refresh();
    // Opens the About box (modal).
    void showAboutBox();

    // The average character width of the window's font: the unit of the column widths.
    int averageCharWidth() const;

    // Controls, by the ids of the dialog form (nullptr for an unknown id).
    QWidget* control(int id) const;
    IpAddressEdit* serverAddressEdit() const;
    QLineEdit* serverPortEdit() const;
    QPushButton* loginButton() const;
    QPushButton* connectButton() const;
    QListWidget* remoteDeviceList() const;
    QTableWidget* deviceList() const;
    QComboBox* txDeviceCombo() const;
    QComboBox* rxDeviceCombo() const;
    QComboBox* clockModeCombo() const;
    TxChannelListView* txChannelList() const;
    CDropListView* dropList() const { return dropList_; }
    // The links at a glance: the status lines, the Links... button and the links window it
    // opens.
    LinkStatusStrip* linkStatus() const { return linkStatus_; }
    QPushButton* linksButton() const { return linksButton_; }
    LinksWindow* linksWindow() const { return linksWindow_; }
    // Opens (or raises) the links window.
    void showLinksWindow();
    // Shows the links' state again: the marks of the remote device list, the status lines and
    // an open links window (refresh() does it too; a timer does it every kLinkRefreshMs).
    void refreshLinks();

signals:
    // The dialog has ended (Exit, Esc, Enter, the close box); the window is hidden.
    void ended();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void reject() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class View;

    void connectControls();
    void createDropList();
    void messageBox(std::string_view text, MessageIcon icon);
    // A question box with Yes and No (Yes the default): true for Yes.
    bool askYesNo(std::string_view text);
    void dialogEnded();
    // Runs a user action on the dialog, then shows the new state.
    template <class F>
    void act(F action);

    std::unique_ptr<Ui::ClientDialogForm> ui_;
    std::unique_ptr<View> view_;
    CBrisel_ClientDlg* dialog_ = nullptr;
    CDropListView* dropList_ = nullptr;
    LinkStatusStrip* linkStatus_ = nullptr;
    QPushButton* linksButton_ = nullptr;
    LinksWindow* linksWindow_ = nullptr;
    bool refreshing_ = false;
    int remoteRowAtPress_ = -1;  // the remote device list's current row when pressed
    bool ended_ = false;
};

}  // namespace brisel
