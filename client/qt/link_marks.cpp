/*
 * Maps each link state to a fixed colour and paints that colour as a small round icon on a
 * transparent background.
 */
#include "client/qt/link_marks.h"

#include <QPainter>
#include <QPixmap>

namespace brisel {

QColor linkMarkColour(LinkKind kind) {
    switch (kind) {
        case LinkKind::Direct:
            return QColor(0x2a, 0x9d, 0x3f);
        case LinkKind::Lan:
            return QColor(0x1e, 0x78, 0xc8);
        case LinkKind::Relayed:
            return QColor(0xe0, 0x7b, 0x00);
        case LinkKind::Probing:
            return QColor(0xc8, 0xa8, 0x00);
        case LinkKind::Lost:
            return QColor(0xe0, 0x24, 0x24);
        case LinkKind::Failed:
            return QColor(0x7a, 0x1f, 0x1f);
        case LinkKind::None:
            break;
    }
    // Reached for None, and for a value that matches no case, so a colour is returned either way.
    return QColor(0x9e, 0x9e, 0x9e);
}

QIcon linkMarkIcon(LinkKind kind) {
    QPixmap pixmap(12, 12);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(linkMarkColour(kind).darker(130));
    painter.setBrush(linkMarkColour(kind));
    // The circle spans 1.5 to 10.5 in a 12-pixel square, which leaves room for the outline and its
    // smoothed edge.
    painter.drawEllipse(QRectF(1.5, 1.5, 9, 9));
    return QIcon(pixmap);
}

}  // namespace brisel
