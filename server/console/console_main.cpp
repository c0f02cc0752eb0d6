#include "server/console/console_main.h"

#include <unistd.h>

#include <iostream>

#include "common/wire/ipv4_address.h"
#include "common/platform/console_input_reader.h"
#include "common/platform/message_queue.h"
#include "common/platform/stop_signals.h"
#include "server/console/headless_console.h"
#include "server/server_dialog.h"

namespace brisel::server_console {

int runServerConsole(bool start, const std::optional<MetricsListen>& metrics,
                     ServerDialogOptions options) {
    // SIGINT and SIGTERM are taken by the input reader (as exit); a closed stdout must not
    // kill the program in the middle of a write.
    const int signalFd = takeStopSignals();

    MessageQueue queue;
    HeadlessConsole console(std::cout, queue);
    CBrisel_ServerDlg dialog(queue, console, std::move(options));
    console.attach(dialog);
    if (metrics && !console.figures().startEndpoint(metrics->addressNet, metrics->port)) {
        std::cerr << "Brisel_Server: cannot serve the figures on " << formatIpv4(metrics->addressNet)
                  << ":" << metrics->port << "\n";
        if (signalFd >= 0) ::close(signalFd);
        return 1;
    }
    queue.setHandler([&console](Message& m) { return console.handleMessage(m); });

    dialog.OnInitDialog();
    if (start) dialog.onStartStop();
    // The figures, the watchdog's keep-alive and the service status, once a second; the first
    // right away, so that the service manager hears of a bound socket at once.
    console.figures().tick(queue.clock().tickMs());
    queue.setTimer(IDT_FIGURES, kFiguresPeriodMs, WM_TIMER);
    {
        ConsoleInputReader reader(queue, STDIN_FILENO, signalFd);
        queue.run();
        reader.stop();
    }
    if (signalFd >= 0) ::close(signalFd);
    return 0;
}

}  // namespace brisel::server_console
