// SIGINT and SIGTERM in a window front end: the GUI thread watches the stop-signal descriptor
// (takeStopSignals) and, when a signal arrives, reads every pending one and runs the window's
// close action, as the close box would.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>

namespace brisel {

// Watches `signalFd` (a non-blocking signalfd; -1: nothing to watch, nullptr) while the
// returned notifier lives; `close` runs on the GUI thread in the context of `context`.
std::unique_ptr<QSocketNotifier> watchStopSignals(int signalFd, QObject* context,
                                                  std::function<void()> close);

}  // namespace brisel
