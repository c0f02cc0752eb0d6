// The three list views of the client window in report view: a table without row headers whose
// columns have titles, centred texts and widths of "average character width times the number
// of characters of the title", and whose rows show the dialog's row texts.
#pragma once

#include <QTableWidget>
#include <span>
#include <string>
#include <vector>

#include "client/list_texts.h"

namespace brisel {

// Report view: no row headers, no editing, whole rows selected, centred column titles, grid
// lines when asked, rows as high as a line of text.
void makeReportList(QTableWidget& list, bool gridLines);

// Inserts the columns, each `unit` times its title's length wide (spaces included).
void insertColumns(QTableWidget& list, std::span<const char* const> titles, int unit);

// Shows the rows: texts that changed are replaced in place, so the selection stays; rows are
// added or removed at the end. Column texts are centred.
void showRows(QTableWidget& list, const std::vector<ListRow>& rows);

// The text of a cell as UTF-8 ("" when the cell has no item).
std::string cellText(const QTableWidget& list, int row, int column);

}  // namespace brisel
