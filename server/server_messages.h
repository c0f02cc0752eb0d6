// Numbers of the window messages that reach the server dialog through its message queue.
// The program's own messages lie at WM_USER + 10001 and up; the user actions of the front
// ends use the classic numbers of the command, notify and close messages.
#pragma once

#include <cstdint>

#include "common/platform/window_messages.h"

namespace brisel {

// Posted by the receive loop: wParam unused, the payload is a copy of the new record.
inline constexpr std::uint32_t WM_CLIENT_LOGIN = WM_USER + 10001;  // 11025
// Posted by the receive loop (logout, lParam 0) or the timeout watcher (time-out, lParam 1);
// the payload is a copy of the removed record.
inline constexpr std::uint32_t WM_CLIENT_LOGOUT = WM_USER + 10002;  // 11026
// Posted by the service when connect requests were forwarded: wParam, how many (one message
// per round of the handler; 0 counts as 1).
inline constexpr std::uint32_t WM_CONNECT_FORWARDED = WM_USER + 10004;  // 11028
// Sent by the discovery listener: wParam 0 with a DiscoveryNotice, or an error notice.
inline constexpr std::uint32_t WM_DISCOVERY_DATAGRAM = WM_USER + 10008;  // 11032
// Posted by the dialog socket's read watcher: lParam holds the event in its low 16 bits.
inline constexpr std::uint32_t WM_DIALOG_SOCKET = WM_USER + 10009;  // 11033
// Posted by the receive loop: wParam is the relay slot to release.
inline constexpr std::uint32_t WM_RELAY_RELEASE = WM_USER + 10010;  // 11034
// Sent by a relay listener: wParam the relay port, lParam the source port of the opening.
inline constexpr std::uint32_t WM_RELAY_OPENED = WM_USER + 10011;  // 11035
// Posted by the receive loop: the payload is a copy of the record with its new peerPort.
inline constexpr std::uint32_t WM_PEER_PORT = WM_USER + 10012;  // 11036

// The dialog socket's port; its read notifications (WM_DIALOG_SOCKET) carry kFdRead
// (common/services/dialog_socket.h) in the low 16 bits of lParam.
inline constexpr std::uint16_t kServerDialogPort = 19002;
// The dialog's timer (WM_TIMER, wParam): the message log reports the repeats it counted.
inline constexpr std::uintptr_t IDT_LOG_REPEATS = 1;
// WM_CLIENT_LOGOUT's lParam.
inline constexpr std::intptr_t kLogoutByClient = 0;
inline constexpr std::intptr_t kLogoutByTimeout = 1;

// User actions reach the dialog as WM_CLOSE, WM_NOTIFY and WM_COMMAND (IDCANCEL: "Exit",
// and Esc), common/platform/window_messages.h.

// Control ids of the dialog.
inline constexpr std::intptr_t IDC_LAN_ADDRESS = 1000;
inline constexpr std::intptr_t IDC_START_STOP = 1001;
inline constexpr std::intptr_t IDC_CLIENTS = 1002;
inline constexpr std::intptr_t IDC_MESSAGE_LOG = 1003;
inline constexpr std::intptr_t IDC_CLEAR_MESSAGES = 1004;
inline constexpr std::intptr_t IDC_SERVICE_PORT = 1005;
inline constexpr std::intptr_t IDC_DEVICE_LIST = 1006;
inline constexpr std::intptr_t IDC_CLEAR_CLIENTS = 1007;
inline constexpr std::intptr_t IDC_ROUTE_LIST = 1008;
inline constexpr std::intptr_t IDC_GET_PUBLIC_IP = 1010;
inline constexpr std::intptr_t IDC_STUN_SERVER = 1011;
inline constexpr std::intptr_t IDC_PUBLIC_ADDRESS = 1012;

}  // namespace brisel
