// The window front end of Brisel_Server: what main() runs when it is asked for no other.
#pragma once

#include <optional>
#include <string>

#include "server/figures_reporter.h"
#include "server/server_dialog.h"

namespace brisel {

// Exit status when no display can be used.
inline constexpr int kNoDisplayExitCode = 2;

// Looks for a display; without one prints how to run headless to stderr and returns
// kNoDisplayExitCode. Otherwise opens the server window, presses Start once if `start`, and
// runs until the window is left (Exit, Esc, the close box, SIGINT or SIGTERM); returns 0.
// With `metrics` it serves the figures for Prometheus there (1 when it cannot).
int runServerWindow(int argc, char** argv, bool start,
                    const std::optional<MetricsListen>& metrics = std::nullopt,
                    ServerDialogOptions options = {});

// The text printed when there is no display; `detail` says what was looked at.
std::string noDisplayText(const std::string& detail);

}  // namespace brisel
