// The headless front end of Brisel_Server: what the program runs with --headless (or always,
// in a build without Qt).
#pragma once

#include <optional>

#include "server/console/console_commands.h"
#include "server/server_dialog.h"

namespace brisel::server_console {

// Runs the server dialog with the line console on stdin/stdout, presses Start once if `start`,
// serves the figures for Prometheus where `metrics` says (off without it), and runs until
// exit, the end of input, SIGINT or SIGTERM; returns 0, or 1 when the figures cannot be served
// where asked.
int runServerConsole(bool start, const std::optional<MetricsListen>& metrics = std::nullopt,
                     ServerDialogOptions options = {});

}  // namespace brisel::server_console
