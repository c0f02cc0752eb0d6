// The application icon of Brisel_Client (res/brisel_client.xpm): the window's big and small
// icon, the About box's picture.
#pragma once

#include <QIcon>

namespace brisel {

QIcon clientAppIcon();

}  // namespace brisel
