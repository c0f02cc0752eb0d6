#include "server/console/console_main.h"

#include <unistd.h>

#include <iostream>

#include "common/platform/console_input_reader.h"
#include "common/platform/message_queue.h"
#include "common/platform/stop_signals.h"
#include "server/console/headless_console.h"
#include "server/server_dialog.h"

namespace brisel::server_console {

int runServerConsole(bool start) {
    // SIGINT and SIGTERM are taken by the input reader (as exit); a closed stdout must not
    // kill the program in the middle of a write.
    const int signalFd = takeStopSignals();

    MessageQueue queue;
    HeadlessConsole console(std::cout, queue);
    CBrisel_ServerDlg dialog(queue, console);
    console.attach(dialog);
    queue.setHandler([&console](Message& m) { return console.handleMessage(m); });

    dialog.OnInitDialog();
    if (start) dialog.onStartStop();
    {
        ConsoleInputReader reader(queue, STDIN_FILENO, signalFd);
        queue.run();
        reader.stop();
    }
    if (signalFd >= 0) ::close(signalFd);
    return 0;
}

}  // namespace brisel::server_console
