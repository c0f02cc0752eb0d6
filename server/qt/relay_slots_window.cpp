/*
 * Shows the relay slots in use as a table inside a tab. The constructor builds an empty table with
 * its columns from kRelaySlotColumns; refresh() then reads the slots from the dialog it is given,
 * fits the row count, fills or corrects the cells and puts the count in the tab's title. The
 * window keeps no reference to the dialog and has no timer, so its owner has to call refresh() for
 * the rows to change.
 */
#include "server/qt/relay_slots_window.h"

#include <QHeaderView>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "server/qt/server_window.h"
#include "server/relay_slots_view.h"

namespace brisel {

RelaySlotsWindow::RelaySlotsWindow(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("relaySlotsWindow"));
    setWindowTitle(QStringLiteral("Relay slots - %1").arg(QString::fromLatin1(kServerProgramName)));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    auto* layout = new QVBoxLayout(this);
    tabs_ = new QTabWidget(this);
    layout->addWidget(tabs_);

    slots_ = new QTableWidget(0, static_cast<int>(kRelaySlotColumns.size()), tabs_);
    slots_->setObjectName(QStringLiteral("relaySlotsTable"));
    QStringList titles;
    for (const char* title : kRelaySlotColumns) titles << QString::fromLatin1(title);
    slots_->setHorizontalHeaderLabels(titles);
    slots_->verticalHeader()->hide();
    slots_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    slots_->setSelectionBehavior(QAbstractItemView::SelectRows);
    slots_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    slots_->horizontalHeader()->setStretchLastSection(true);
    tabs_->addTab(slots_, QStringLiteral("Relay slots in use"));
    // The members of a closed community can take the tab here, beside the relay slots.
    resize(720, 360);
}

void RelaySlotsWindow::refresh(const CBrisel_ServerDlg& dialog) {
    const std::vector<RelaySlotInUse> inUse = dialog.relaySlots().slotsInUse();
    slots_->setRowCount(static_cast<int>(inUse.size()));
    for (std::size_t r = 0; r < inUse.size(); ++r) {
        // Texts are placed by position, so relaySlotRowTexts() has to keep the order of
        // kRelaySlotColumns.
        const auto texts = relaySlotRowTexts(inUse[r]);
        for (std::size_t c = 0; c < texts.size(); ++c) {
            const QString text = QString::fromUtf8(texts[c].data(),
                                                   static_cast<qsizetype>(texts[c].size()));
            const int row = static_cast<int>(r);
            const int column = static_cast<int>(c);
            QTableWidgetItem* item = slots_->item(row, column);
            // A row that setRowCount() has just added has no items yet. Existing items are reused,
            // so a selection stays, but on the row number: it does not follow a slot that moves
            // up.
            if (item == nullptr) {
                item = new QTableWidgetItem(text);
                item->setTextAlignment(Qt::AlignCenter);
                slots_->setItem(row, column, item);
            } else if (item->text() != text) {
                item->setText(text);
            }
        }
    }
    // Index 0 is the slots tab because the constructor adds it first; a tab put before it would
    // get this title.
    tabs_->setTabText(0, QStringLiteral("Relay slots in use (%1 of %2)")
                             .arg(inUse.size())
                             .arg(kRelaySlotCount));
}

}  // namespace brisel
