// The coloured mark of a link's state, the same in every view of the client window: green
// direct, blue LAN, orange relayed, yellow probing, red lost, dark red failed, grey none.
#pragma once

#include <QColor>
#include <QIcon>

#include "client/link_states.h"

namespace brisel {

QColor linkMarkColour(LinkKind kind);
// A round mark of that colour (for list items).
QIcon linkMarkIcon(LinkKind kind);

}  // namespace brisel
