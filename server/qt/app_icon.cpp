#include "server/qt/app_icon.h"

#include <QLinearGradient>
#include <QPainter>
#include <array>

namespace brisel {

QPixmap serverAppIconPixmap(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 64.0, size / 64.0);  // drawn on a 64 x 64 grid

    // The tile.
    QLinearGradient tile(0, 0, 0, 64);
    tile.setColorAt(0, QColor(0x2f, 0x7d, 0xd1));
    tile.setColorAt(1, QColor(0x16, 0x4a, 0x8c));
    p.setPen(QPen(QColor(0x10, 0x36, 0x66), 1.5));
    p.setBrush(tile);
    p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);

    // Three sites around the hub, with the links between them and the hub.
    const QPointF hub(32, 34);
    const std::array<QPointF, 3> sites{QPointF(32, 12), QPointF(13, 47), QPointF(51, 47)};
    p.setPen(QPen(QColor(0xd6, 0xe8, 0xfb), 4, Qt::SolidLine, Qt::RoundCap));
    for (const QPointF& site : sites) p.drawLine(hub, site);

    p.setPen(QPen(QColor(0x10, 0x36, 0x66), 1.5));
    p.setBrush(QColor(0xff, 0xb3, 0x2e));  // the sites
    for (const QPointF& site : sites) p.drawEllipse(site, 7, 7);
    p.setBrush(Qt::white);  // the rendezvous hub
    p.drawEllipse(hub, 9.5, 9.5);
    p.setBrush(QColor(0x16, 0x4a, 0x8c));
    p.setPen(Qt::NoPen);
    p.drawEllipse(hub, 4, 4);
    return pixmap;
}

QIcon serverAppIcon() {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256}) icon.addPixmap(serverAppIconPixmap(size));
    return icon;
}

}  // namespace brisel
