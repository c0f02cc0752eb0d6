// The headless front end of Brisel_Client: what the program runs with --headless (or always,
// in a build without Qt).
#pragma once

namespace brisel::console {

// Runs the client dialog with the line console on stdin/stdout until Exit, the end of input,
// SIGINT or SIGTERM (the close box); returns 0.
int runClientConsole();

}  // namespace brisel::console
