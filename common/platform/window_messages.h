// The window-message basics that both dialogs share: the start of the programs' own message
// numbers, the user actions a front end sends (close box, list notification, button command),
// the window timer, and the id of the Exit/Esc command. Each dialog numbers its own messages
// from WM_USER (or WM_APP) in its own header; this one is the only place of these constants,
// so the two programs' message headers can be included together.
#pragma once

#include <cstdint>

namespace brisel {

inline constexpr std::uint32_t WM_USER = 0x0400;  // first number of a dialog's own messages
inline constexpr std::uint32_t WM_APP = 0x8000;   // first number of the front ends' messages

inline constexpr std::uint32_t WM_CLOSE = 0x0010;    // the window's close box
inline constexpr std::uint32_t WM_NOTIFY = 0x004E;   // wParam: control id; lParam: item index
inline constexpr std::uint32_t WM_COMMAND = 0x0111;  // wParam: control id
inline constexpr std::uint32_t WM_TIMER = 0x0113;    // wParam: timer id

inline constexpr std::intptr_t IDCANCEL = 2;  // "Exit", and Esc

}  // namespace brisel
