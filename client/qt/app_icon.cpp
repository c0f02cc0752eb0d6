/*
 * Builds one icon from a compiled-in picture and two smoothly scaled copies.
 */
#include "client/qt/app_icon.h"

#include <QPixmap>

#include "res/brisel_client.xpm"

namespace brisel {

QIcon clientAppIcon() {
    QIcon icon;
    // QPixmap needs the QGuiApplication to exist before this is called.
    const QPixmap picture(brisel_client_xpm);
    icon.addPixmap(picture);
    icon.addPixmap(picture.scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    icon.addPixmap(picture.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    return icon;
}

}  // namespace brisel
