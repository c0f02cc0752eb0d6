#include "client/qt/tx_channel_list_view.h"

#include "client/qt/drop_list_view.h"

namespace brisel {

TxChannelListView::TxChannelListView(QWidget* parent) : QTableWidget(parent) {
    setDragEnabled(true);
    setDragDropMode(QAbstractItemView::DragOnly);
    setSelectionMode(QAbstractItemView::SingleSelection);
}

void TxChannelListView::startDrag(Qt::DropActions) {
    // The row the drag began on: the press made it the current one.
    const int row = currentIndex().isValid() ? currentIndex().row() : -1;
    if (row < 0 || !beginDrag) return;
    const std::optional<std::string> text = beginDrag(row);
    if (text) StartTextDrag(this, *text);
}

}  // namespace brisel
