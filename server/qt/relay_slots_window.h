// The relay slots window, opened from the server window ("Relay slots..."): every relay slot in
// use with the route it relays (its sites, the receiving site's channels), the relay channels,
// the relay port and the port the receiving site opened, its state and how long it has been
// taken. Its views are tabs: the relay slots now; the members of a closed community (the Members
// dialog's list) can take the tab beside it. It reads the dialog's relay slots only.
#pragma once

#include <QDialog>

#include "server/server_dialog.h"

class QTabWidget;
class QTableWidget;

namespace brisel {

class RelaySlotsWindow final : public QDialog {
    Q_OBJECT
public:
    explicit RelaySlotsWindow(QWidget* parent = nullptr);

    // Shows the dialog's slots in use now.
    void refresh(const CBrisel_ServerDlg& dialog);

    QTabWidget* tabs() const { return tabs_; }
    QTableWidget* slotsTable() const { return slots_; }

private:
    QTabWidget* tabs_ = nullptr;
    QTableWidget* slots_ = nullptr;
};

}  // namespace brisel
