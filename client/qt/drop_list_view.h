// CDropListView: the RX channel list, a list view that takes plain text dropped on it. While
// text is dragged over it, it highlights (selects) the row whose column 1 is under the cursor;
// a drop on such a row shows the text there (at most 63 bytes) and tells the dialog which row
// received it. A drop on column 0, below the rows or on an empty list is taken and discarded.
// The exchanged text is the text/plain type of the drag; the client's own drags carry
// "NN@name" (StartTextDrag), but text from any other program is taken the same way.
#pragma once

#include <QTableWidget>
#include <functional>
#include <string>
#include <string_view>

namespace brisel {

// The longest text a row takes: the drop copies it into a zeroed 64-byte buffer.
inline constexpr std::size_t kDroppedTextMax = 63;

class CDropListView : public QTableWidget {
    Q_OBJECT
public:
    explicit CDropListView(QWidget* parent = nullptr);

    // The row last highlighted during a drag (-1 until the first); it keeps its value from
    // one drag to the next.
    int highlightedRow() const { return highlightedRow_; }
    // The row whose column 1 holds the point (viewport coordinates), or -1.
    int rowUnderPoint(const QPoint& point) const;

    // Called for a drop on a row, after the row shows the text: the row (from 0) and the text
    // as shown. The window hands it to the dialog, which sends message 1131 with row + 1.
    std::function<void(int row, const std::string& text)> dropped;

    // The text kept of a dropped text: its first 63 bytes, cut back to a whole UTF-8
    // character, and nothing from a NUL on.
    static std::string keptText(std::string_view text);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    int highlightedRow_ = -1;
};

// Runs a drag of plain text from `source` that a drop may move or copy; returns when the user
// has dropped or cancelled it.
void StartTextDrag(QWidget* source, const std::string& text);

}  // namespace brisel
