// How the programs end on SIGINT and SIGTERM: the signals are blocked and read from a
// descriptor by whichever loop owns the program's end (the console's input reader, the window's
// event loop, the device's packet loop), so every thread is stopped and joined as on a normal
// exit instead of being killed mid-way.
#pragma once

namespace brisel {

// Blocks SIGINT and SIGTERM in the calling thread, so in every thread it starts from now on
// (call it before any thread starts), ignores SIGPIPE (a closed pipe or socket must not end the
// program in the middle of a write), and returns a close-on-exec signalfd that reports the two
// signals; non-blocking when asked. -1 (errno set) when the signals cannot be taken.
int takeStopSignals(bool nonBlocking = false);

}  // namespace brisel
