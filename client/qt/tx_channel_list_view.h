// The TX channel list (1013): a list view whose rows the user drags onto the RX channel list.
// When a drag begins on a row, the window asks the dialog for the text to drag (the dialog may
// refuse with a message box) and runs the text drag.
#pragma once

#include <QTableWidget>
#include <functional>
#include <optional>
#include <string>

namespace brisel {

class TxChannelListView : public QTableWidget {
    Q_OBJECT
public:
    explicit TxChannelListView(QWidget* parent = nullptr);

    // The text to drag from a row (from 0), or nothing when no drag may start.
    std::function<std::optional<std::string>(int row)> beginDrag;

protected:
    void startDrag(Qt::DropActions supportedActions) override;
};

}  // namespace brisel
