// Brisel_Client: the site client. Until the window front end exists it always runs with the
// headless console.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "client/client_dialog.h"
#include "client/console/headless_console.h"
#include "common/platform/message_queue.h"

using namespace brisel;
using namespace brisel::console;

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << programHelp();
            return 0;
        }
        if (arg == "--headless") continue;
        std::cerr << "Brisel_Client: unknown option '" << arg << "' (try --help)\n";
        return 2;
    }

    // SIGINT and SIGTERM are taken by the input reader (as the close box); a closed stdout
    // must not kill the program in the middle of a write.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);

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
            ConsoleInputReader reader(queue, STDIN_FILENO, signalFd);
            queue.run();
            reader.stop();
        }
        // The dialog's destruction stops the link engine (a logout if still logged in).
    }
    if (signalFd >= 0) ::close(signalFd);
    return 0;
}
