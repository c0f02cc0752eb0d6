// Brisel_Client: the site client. With --headless it runs with the line console; with no option
// it opens the window (when it was built with Qt; without a display it says how to run headless
// and ends with status 2). A build without Qt always runs the console.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "client/client_dialog.h"
#include "client/console/headless_console.h"
#include "common/platform/message_queue.h"
#include "common/platform/stop_signals.h"
#include "common/version.h"
#ifdef BRISEL_CLIENT_WINDOW
#include "client/qt/window_main.h"
#endif

using namespace brisel;
using namespace brisel::console;

int main(int argc, char** argv) {
    bool headless = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--version") {
            std::cout << versionText("Brisel_Client");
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
        std::cerr << "Brisel_Client: unknown option '" << arg << "' (try --help)\n";
        return 2;
    }
#ifdef BRISEL_CLIENT_WINDOW
    if (!headless) return runClientWindow(argc, argv);
#endif
    (void)headless;

    // SIGINT and SIGTERM are taken by the input reader (as the close box); a closed stdout
    // must not kill the program in the middle of a write.
    const int signalFd = takeStopSignals();

    MessageQueue queue;
    HeadlessConsole console(std::cout, queue);
    {
        CBrisel_ClientDlg dialog(queue, console);
        queue.setHandler([&console](Message& m) { return console.handleMessage(m); });
        // Message boxes of the initialisation are printed; the notices start after it.
        dialog.OnInitDialog();
        console.attach(dialog);
        console.println("ready");
        {
            // A signal is the window's close box; the end of input is the Exit button.
            ConsoleInputReader reader(queue, STDIN_FILENO, signalFd, WM_CLOSE);
            queue.run();
            reader.stop();
        }
        // The dialog's destruction stops the link engine (a logout if still logged in).
    }
    if (signalFd >= 0) ::close(signalFd);
    return 0;
}
