/*
 * Takes plain text dragged onto a table and writes it into column 1 of the row under the cursor.
 * Enter, move and drop events each check the offered formats first and set the action from the
 * keyboard modifiers. A move over a row shifts the highlight to it. A drop there trims the text,
 * fills the cell, clears that row's selection and then calls the callback. The remembered row
 * carries the highlight from one move event to the next.
 */
#include "client/qt/drop_list_view.h"

#include <QDrag>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QItemSelectionModel>
#include <QMimeData>
#include <cstdint>

namespace brisel {

namespace {

// Parameters may follow the type, so "text/plain;charset=utf-8" passes, while a drag offering
// "text/html" alone does not. Null data counts as no text.
bool offersText(const QMimeData* data) {
    if (data == nullptr) return false;
    for (const QString& format : data->formats()) {
        if (format == QLatin1String("text/plain") ||
            format.startsWith(QLatin1String("text/plain;"))) {
            return true;
        }
    }
    return false;
}

Qt::DropAction effectFor(Qt::KeyboardModifiers modifiers) {
    return (modifiers & Qt::ControlModifier) ? Qt::CopyAction : Qt::MoveAction;
}

}  // namespace

CDropListView::CDropListView(QWidget* parent) : QTableWidget(parent) {
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DropOnly);
    setDropIndicatorShown(false);
}

int CDropListView::rowUnderPoint(const QPoint& point) const {
    const auto rows = static_cast<std::uint16_t>(rowCount());
    for (int i = 0; i < rows; ++i) {
        // Only the cell of column 1 is tested, so a point level with a row but over column 0 still
        // gives -1.
        if (visualRect(model()->index(i, 1)).contains(point)) return i;
    }
    return -1;
}

std::string CDropListView::keptText(std::string_view text) {
    // Without a NUL, find returns npos and substr keeps the whole text.
    text = text.substr(0, text.find('\0'));
    if (text.size() <= kDroppedTextMax) return std::string(text);
    // The byte at end is the first one cut off. With 62 ASCII bytes and then a three-byte
    // character at 62 to 64, byte 63 is a continuation byte, so end steps back to 62 and the
    // character is dropped whole.
    std::size_t end = kDroppedTextMax;
    // Never end inside a character: back up over continuation bytes to its lead byte.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

void CDropListView::dragEnterEvent(QDragEnterEvent* event) {
    if (!offersText(event->mimeData())) {
        event->ignore();
        return;
    }
    event->setDropAction(effectFor(event->modifiers()));
    event->accept();
}

void CDropListView::dragMoveEvent(QDragMoveEvent* event) {
    if (!offersText(event->mimeData())) {
        event->ignore();
        return;
    }
    const int row = rowUnderPoint(event->position().toPoint());
    if (row >= 0) {
        QItemSelectionModel* selection = selectionModel();
        // Rows may have been removed since the last highlight, so the remembered index is checked
        // against the current count. Deselecting comes before selecting, so the highlight survives
        // when both are the same row.
        if (highlightedRow_ >= 0 && highlightedRow_ < rowCount()) {
            selection->select(model()->index(highlightedRow_, 0),
                              QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
        }
        selection->select(model()->index(row, 0),
                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
        setFocus(Qt::OtherFocusReason);
        highlightedRow_ = row;
    }
    // Taken everywhere in the view: a drop off the rows is done, and discarded.
    event->setDropAction(effectFor(event->modifiers()));
    event->accept();
}

void CDropListView::dragLeaveEvent(QDragLeaveEvent* event) {
    event->accept();
}

void CDropListView::dropEvent(QDropEvent* event) {
    const QMimeData* data = event->mimeData();
    if (!offersText(data)) {
        event->ignore();
        return;
    }
    const std::string text = keptText(data->text().toStdString());
    const int row = rowUnderPoint(event->position().toPoint());
    if (row >= 0) {
        QTableWidgetItem* cell = item(row, 1);
        // A cell that was never filled has no item. The table takes ownership of the one passed to
        // setItem.
        if (cell == nullptr) {
            cell = new QTableWidgetItem;
            cell->setTextAlignment(Qt::AlignCenter);
            setItem(row, 1, cell);
        }
        cell->setText(QString::fromStdString(text));
        selectionModel()->select(model()->index(row, 0),
                                 QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
        if (dropped) dropped(row, text);
    }
    event->setDropAction(effectFor(event->modifiers()));
    event->accept();
}

void StartTextDrag(QWidget* source, const std::string& text) {
    auto* data = new QMimeData;
    data->setText(QString::fromStdString(text));
    // The drag owns the data; Qt deletes the drag when it is over.
    auto* drag = new QDrag(source);
    drag->setMimeData(data);
    // Blocks in the drag's own event loop; move is the default action.
    drag->exec(Qt::MoveAction | Qt::CopyAction, Qt::MoveAction);
}

}  // namespace brisel
