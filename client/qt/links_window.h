// The links window, opened from the client window ("Links..."): one row per remote site's link
// with its coloured mark, state, address in use, round trip, jitter, probes and when it was last
// heard; under the rows a round-trip plot of each link over the last 10 minutes, with the
// moments it was lost and came up marked. It reads the dialog only (links(), linkHistory(),
// linkTick()), never the engine behind it, and is refreshed by the client window.
#pragma once

#include <QDialog>
#include <map>
#include <string>

#include "client/client_dialog.h"

class QScrollArea;
class QTableWidget;
class QVBoxLayout;

namespace brisel {

class RoundTripPlot;

// Its column titles.
inline constexpr const char* kLinksColumnTitles[] = {"Site",      "State",  "Address",
                                                     "Round trip", "Jitter", "Probes",
                                                     "Last heard"};

class LinksWindow final : public QDialog {
    Q_OBJECT
public:
    explicit LinksWindow(QWidget* parent = nullptr);
    ~LinksWindow() override;

    // Shows the dialog's links now (nothing without a dialog).
    void refresh(const CBrisel_ClientDlg* dialog);

    QTableWidget* table() const { return table_; }
    // The plot of the link to that site (shown escaped), or nullptr.
    RoundTripPlot* plot(const QString& site) const;

private:
    QTableWidget* table_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* plots_ = nullptr;
    std::map<QString, RoundTripPlot*> plotOf_;
};

}  // namespace brisel
