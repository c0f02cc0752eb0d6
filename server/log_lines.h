// The lines the server appends to its message log. Each carries its own CR LF line end; the
// texts (spelling and blanks included) are the ones operators know from the log.
#pragma once

#include <cstdint>
#include <string>

#include "common/peer_info.h"

namespace brisel {

// "<name>(<a.b.c.d>:<port>)login.\r\n"
std::string loginLogLine(const PeerInfo& record);
// "<name>(<a.b.c.d>:<port> ) logout.\r\n" (a blank before the closing parenthesis)
std::string logoutLogLine(const PeerInfo& record);
// "<name>(<a.b.c.d>:<port>) timeout.\r\n"
std::string timeoutLogLine(const PeerInfo& record);
// "Foward p2p_connect.\r\n"
std::string connectForwardedLogLine();
// "<name>  p2p_port : <peerPort>.\r\n"
std::string peerPortLogLine(const PeerInfo& record);

}  // namespace brisel
