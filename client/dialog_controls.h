// The client dialog's own message numbers, the front ends' user-action messages and the
// control ids of the dialog. The link engine's messages are in client/client_messages.h.
#pragma once

#include <cstdint>

#include "client/client_messages.h"

namespace brisel {

// Sent by the discovery listener: wParam 0 with a DiscoveryNotice, or an error notice.
inline constexpr std::uint32_t WM_DISCOVERY_DATAGRAM = WM_USER + 14;  // 1038
// Posted by the dialog socket's read watcher: lParam holds the event in its low 16 bits.
inline constexpr std::uint32_t WM_DIALOG_SOCKET = WM_USER + 15;  // 1039
// Sent by the drop list: wParam the receiving row + 1 (the receive channel), lParam 0.
inline constexpr std::uint32_t WM_CHANNEL_DROPPED = WM_USER + 107;  // 1131

// User actions (WM_CLOSE, WM_NOTIFY, WM_COMMAND, IDCANCEL) and the window timer (WM_TIMER)
// come from common/platform/window_messages.h.

// The reconnect timer of a failed peer connection: every 200 ms until a new peer list came.
inline constexpr std::uintptr_t IDT_RECONNECT = 10001;
inline constexpr std::uint32_t kReconnectPeriodMs = 200;
// The route repeat timer: runs while a route datagram is to be sent again
// (client/route_repeats.h, every kRouteRepeatTimerMs).
inline constexpr std::uintptr_t IDT_ROUTE_REPEAT = 10002;

// Control ids of the dialog.
inline constexpr std::intptr_t IDC_SERVER_ADDRESS = 1000;
inline constexpr std::intptr_t IDC_LOGIN = 1003;
inline constexpr std::intptr_t IDC_CURRENT_DEVICE = 1004;
inline constexpr std::intptr_t IDC_REMOTE_DEVICES = 1006;
inline constexpr std::intptr_t IDC_P2P_CONNECT = 1007;
inline constexpr std::intptr_t IDC_DEVICE_LIST = 1009;
inline constexpr std::intptr_t IDC_SET_ROUTE = 1010;
inline constexpr std::intptr_t IDC_CLEAR_ROUTE = 1011;
inline constexpr std::intptr_t IDC_RX_DEVICE = 1012;
inline constexpr std::intptr_t IDC_TX_CHANNELS = 1013;
inline constexpr std::intptr_t IDC_TX_DEVICE = 1015;
inline constexpr std::intptr_t IDC_SERVER_PORT = 1018;
inline constexpr std::intptr_t IDC_CLOCK_MODE = 1019;
inline constexpr std::intptr_t IDC_ENGINE_PORT = 1020;
inline constexpr std::intptr_t IDC_PEER_ADDRESS = 1021;
inline constexpr std::intptr_t IDC_RX_CHANNELS = 10234;

// Captions and the clock mode items.
inline constexpr const char* kCaptionConnect = "P2P Connect";
inline constexpr const char* kCaptionDisconnect = "Disconnect";
inline constexpr const char* kClockModeItems[3] = {"Normal", "Interpolation", "Recovery Clock"};

// The dialog ports: 19001, else 19003.
inline constexpr std::uint16_t kClientDialogPort = 19001;
inline constexpr std::uint16_t kClientDialogPortAlternative = 19003;

}  // namespace brisel
