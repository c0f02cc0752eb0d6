// The client dialog's window message numbers. Worker threads reach the dialog only through these
// messages on its MessageQueue: posted (the sender goes on) or sent (the sender waits until the
// dialog thread has handled the message). WM_USER is 0x0400, so WM_USER + 5 is 1029.
#pragma once

#include <cstdint>

#include "common/platform/window_messages.h"

namespace brisel {

// From the link engine. wParam / lParam as noted; "sent" messages are sent by the engine's
// receive thread, which waits until the dialog has handled them; all others are posted.

// Posted: the peer list was replaced by a new client list. 0 / 0.
inline constexpr std::uint32_t WM_PEER_LIST_UPDATED = WM_USER + 5;  // 1029
// Posted: a direct link answered (a probe or a probe answer arrived). 0 / 0.
inline constexpr std::uint32_t WM_PEER_CONNECTED = WM_USER + 6;  // 1030
// Sent: route request, this site transmits. 'q' / pointer to the engine's route buffer
// (a CRouteInfo, valid while the message is handled; the handler may change it in place).
inline constexpr std::uint32_t WM_ROUTE_TRANSMIT = WM_USER + 7;  // 1031
// Sent: route request, this site receives. 'q' / route buffer.
inline constexpr std::uint32_t WM_ROUTE_RECEIVE = WM_USER + 8;  // 1032
// Sent: stop receiving ('s') or stop transmitting ('t'). The letter / route buffer; or
// kRepeatedStopMessage / route buffer for the server's repeat of a stop 's' (taken only while
// this site receives a relayed route).
inline constexpr std::uint32_t WM_ROUTE_STOP = WM_USER + 9;  // 1033
inline constexpr std::intptr_t kRepeatedStopMessage = 0x100 | 's';
// Sent: relay granted, this site transmits. 'u' / route buffer.
inline constexpr std::uint32_t WM_RELAY_TRANSMIT = WM_USER + 10;  // 1034
// Sent: relay granted, this site receives. 'v' / route buffer.
inline constexpr std::uint32_t WM_RELAY_RECEIVE = WM_USER + 11;  // 1035
// Sent: relay refused, the server had no relay port. 0 / 0.
inline constexpr std::uint32_t WM_RELAY_REFUSED = WM_USER + 12;  // 1036
// Posted: a connect through the server got no answer before the sweep limit. 0 / 0.
inline constexpr std::uint32_t WM_PEER_CONNECT_FAILED = WM_USER + 13;  // 1037
// Sent: the peer took the direct link down ('y'). 0 / 0.
inline constexpr std::uint32_t WM_PEER_DISCONNECTED = WM_USER + 16;  // 1040
// Posted: three login packets 10 s apart got no answer. 0 / 0.
inline constexpr std::uint32_t WM_LOGIN_FAILED = WM_USER + 17;  // 1041
// Posted: the site's own address is known. Own publicAddress (network order) / own
// publicPort after a login; or 0 / own new peerPort after a direct link.
inline constexpr std::uint32_t WM_LOGIN_ADDRESS = WM_USER + 18;  // 1042
// Posted: a peer's direct address was learned. The peer's peerAddress (network order) / its
// publicPort in the high 16 bits and its peerPort in the low 16 bits.
inline constexpr std::uint32_t WM_PEER_ADDRESS = WM_USER + 19;  // 1043
// Posted by the LAN connect thread when a connect on the shared LAN stayed unanswered, also
// after the fallback request through the server. 0 / 0. The dialog shows
// kLanConnectFailedText in a message box with an OK button, on its own thread.
inline constexpr std::uint32_t WM_LAN_CONNECT_FAILED = WM_USER + 20;  // 1044
// Posted: the state of a link to another site changed (LinkEngine::linkStates()). 0 / 0.
inline constexpr std::uint32_t WM_LINK_STATE = WM_USER + 21;  // 1045
// Posted: a direct link is up and settled, made by a connect or made again after it was lost
// (LinkEngine::takeRestoredLinks()): the routes with that site go out again. 0 / 0.
inline constexpr std::uint32_t WM_LINK_RESTORED = WM_USER + 22;  // 1046
// Posted: a lost direct link could not be made again and was given up
// (LinkEngine::takeGivenUpLinks()). 0 / 0.
inline constexpr std::uint32_t WM_LINK_GIVEN_UP = WM_USER + 23;  // 1047
// A site this site had a link with came back from another public address: its link is held
// until the user chooses (LinkEngine::takeReturnedSites, trust, forget).
inline constexpr std::uint32_t WM_SITE_CAME_BACK = WM_USER + 24;  // 1048
// The server refused the login (a closed community): wParam = why (ProofVerdict's value, see
// server/member_proofs.h: 1 a site without a key, 2 an unknown key, 3 revoked, 4 the clock).
inline constexpr std::uint32_t WM_LOGIN_REFUSED = WM_USER + 25;  // 1049

inline constexpr const char* kLanConnectFailedText = "P2P Connec failed.";
// Shown when a lost direct link was given up, with the site's name at %s.
inline constexpr const char* kLinkGivenUpText =
    "The direct link to %s was lost and could not be made again. Its routes are kept: press P2P "
    "Connect to make the link, and the routes are set again.";

}  // namespace brisel
