/*
 * Replaces the default delivery of the stop signals with a descriptor that a loop can read.
 */
#include "common/platform/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>

#include <cerrno>

namespace brisel {

int takeStopSignals(bool nonBlocking) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    const int error = ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    if (error != 0) {
        // pthread_sigmask returns its error instead of setting errno, so it is copied there for
        // the caller.
        errno = error;
        return -1;
    }
    ::signal(SIGPIPE, SIG_IGN);
    return ::signalfd(-1, &signals, SFD_CLOEXEC | (nonBlocking ? SFD_NONBLOCK : 0));
}

}  // namespace brisel
