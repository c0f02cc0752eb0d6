// The window front end of Brisel_Client: what the program runs when no option asks for the
// headless console.
#pragma once

#include <string>

namespace brisel {

// Exit status when no display can be used.
inline constexpr int kClientNoDisplayExitCode = 2;

// Looks for a display; without one prints how to run headless to stderr and returns
// kClientNoDisplayExitCode. Otherwise opens the client window and runs it until the dialog ends
// (Exit, Esc, Enter away from a button, the close box; SIGINT and SIGTERM are the close box);
// returns 0.
int runClientWindow(int argc, char** argv);

// The text printed when there is no display; `detail` says what was looked at.
std::string clientNoDisplayText(const std::string& detail);

}  // namespace brisel
