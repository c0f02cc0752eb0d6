/*
 * Sets up a QTableWidget as a plain report list and fills it with rows of text. showRows() writes
 * only the columns that exist when it is called, so insertColumns() has to come before it.
 * cellText() reads back what a cell shows.
 */
#include "client/qt/report_list.h"

#include <QFontMetrics>
#include <QHeaderView>

namespace brisel {

void makeReportList(QTableWidget& list, bool gridLines) {
    list.verticalHeader()->hide();
    list.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    list.verticalHeader()->setDefaultSectionSize(list.fontMetrics().height() + 4);
    list.horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
    list.horizontalHeader()->setHighlightSections(false);
    list.horizontalHeader()->setStretchLastSection(false);
    // One pixel as the least size keeps the style's own minimum from limiting narrow columns.
    list.horizontalHeader()->setMinimumSectionSize(1);
    list.setEditTriggers(QAbstractItemView::NoEditTriggers);
    list.setSelectionBehavior(QAbstractItemView::SelectRows);
    list.setShowGrid(gridLines);
    list.setWordWrap(false);
    list.setTextElideMode(Qt::ElideNone);
    list.setCornerButtonEnabled(false);
    list.setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
}

// Appends after the columns already there, so a second call extends the list instead of replacing
// its titles.
void insertColumns(QTableWidget& list, std::span<const char* const> titles, int unit) {
    const int first = list.columnCount();
    list.setColumnCount(first + static_cast<int>(titles.size()));
    for (std::size_t i = 0; i < titles.size(); ++i) {
        const int column = first + static_cast<int>(i);
        const QString title = QString::fromUtf8(titles[i]);
        list.setHorizontalHeaderItem(column, new QTableWidgetItem(title));
        // The length is that of the decoded QString, not of the UTF-8 bytes, so an accented letter
        // does not widen the column. With a unit of 7, a title of 5 characters gives 35 pixels.
        list.setColumnWidth(column, unit * static_cast<int>(title.size()));
    }
}

void showRows(QTableWidget& list, const std::vector<ListRow>& rows) {
    const int count = static_cast<int>(rows.size());
    if (list.rowCount() != count) list.setRowCount(count);
    for (int r = 0; r < count; ++r) {
        const ListRow& row = rows[static_cast<std::size_t>(r)];
        for (int c = 0; c < list.columnCount(); ++c) {
            // A row with fewer texts than there are columns gets empty strings for the rest, which
            // also wipes what an earlier row left there. Texts beyond the last column are ignored.
            const QString text = static_cast<std::size_t>(c) < row.size()
                                     ? QString::fromStdString(row[static_cast<std::size_t>(c)])
                                     : QString();
            QTableWidgetItem* item = list.item(r, c);
            if (item == nullptr) {
                item = new QTableWidgetItem(text);
                item->setTextAlignment(Qt::AlignCenter);
                list.setItem(r, c, item);
            } else if (item->text() != text) {
                item->setText(text);
            }
        }
    }
}

// Both a missing item and an item with empty text come back as "", so a caller cannot tell them
// apart.
std::string cellText(const QTableWidget& list, int row, int column) {
    const QTableWidgetItem* item = list.item(row, column);
    return item != nullptr ? item->text().toStdString() : std::string();
}

}  // namespace brisel
