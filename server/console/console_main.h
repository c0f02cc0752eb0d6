// The headless front end of Brisel_Server: what the program runs with --headless (or always,
// in a build without Qt).
#pragma once

namespace brisel::server_console {

// Runs the server dialog with the line console on stdin/stdout, presses Start once if `start`,
// and runs until exit, the end of input, SIGINT or SIGTERM; returns 0.
int runServerConsole(bool start);

}  // namespace brisel::server_console
