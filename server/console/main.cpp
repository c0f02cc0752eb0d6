// Brisel_Server: the rendezvous server. With --headless it runs with the line console; with
// no option it opens the window (when it was built with Qt; without a display it says how to
// run headless and ends with status 2). A build without Qt always runs the console.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>

#include "common/platform/message_queue.h"
#include "common/platform/stop_signals.h"
#include "common/version.h"
#include "server/console/console_commands.h"
#include "server/console/headless_console.h"
#include "server/server_dialog.h"
#ifdef BRISEL_SERVER_WINDOW
#include "server/qt/window_main.h"
#endif

using namespace brisel;
using namespace brisel::server_console;

int main(int argc, char** argv) {
    bool start = false;
    bool headless = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--version") {
            std::cout << versionText("Brisel_Server");
            return 0;
        }
        if (arg == "--help" || arg == "-h") {
            std::cout << programHelp();
            return 0;
        }
        if (arg == "--headless") {
            headless = true;
            continue;
        }
        if (arg == "--start") {
            start = true;
            continue;
        }
        std::cerr << "Brisel_Server: unknown option '" << arg << "' (try --help)\n";
        return 2;
    }
#ifdef BRISEL_SERVER_WINDOW
    if (!headless) return runServerWindow(argc, argv, start);
#endif
    (void)headless;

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
