// The server's application icon, drawn as vector shapes at every size a window manager or
// task bar asks for: a blue tile with a hub that links three sites.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace brisel {

// The icon at the usual sizes (16 to 256 pixels).
QIcon serverAppIcon();
// One rendering of it, size x size pixels.
QPixmap serverAppIconPixmap(int size);

}  // namespace brisel
