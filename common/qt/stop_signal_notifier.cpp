/*
 * Turns signals that arrive on a descriptor into a call of the close action from the Qt event
 * loop.
 */
#include "common/qt/stop_signal_notifier.h"

#include <sys/signalfd.h>
#include <unistd.h>

namespace brisel {

std::unique_ptr<QSocketNotifier> watchStopSignals(int signalFd, QObject* context,
                                                  std::function<void()> close) {
    if (signalFd < 0) return nullptr;
    auto notifier = std::make_unique<QSocketNotifier>(signalFd, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, context,
                     [signalFd, close = std::move(close)] {
                         signalfd_siginfo info{};
                         // Unread signals would keep the descriptor readable and activate the
                         // notifier again, so all are read first; several pending ones cause one
                         // close().
                         while (::read(signalFd, &info, sizeof info) ==
                                static_cast<ssize_t>(sizeof info)) {
                         }
                         close();
                     });
    return notifier;
}

}  // namespace brisel
