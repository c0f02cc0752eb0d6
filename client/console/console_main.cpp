#include "client/console/console_main.h"

#include <unistd.h>

#include <iostream>
#include <string_view>

#include "client/client_dialog.h"
#include "client/console/headless_console.h"
#include "client/nat_stun.h"
#include "common/platform/console_input_reader.h"
#include "common/platform/message_queue.h"
#include "common/platform/stop_signals.h"

namespace brisel::console {

StunArguments takeStunArguments(int argc, const char* const* argv) {
    StunArguments out;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i > 0 && (arg == "--site-key-file" || arg.starts_with("--site-key-file="))) {
            if (arg.size() > std::string_view("--site-key-file").size()) {
                out.siteKeyFile = std::string(arg.substr(arg.find('=') + 1));
            } else if (i + 1 < argc) {
                out.siteKeyFile = argv[++i];
            } else if (out.error.empty()) {
                out.error = "--site-key-file needs PATH";
            }
            if (out.siteKeyFile.empty() && out.error.empty()) {
                out.error = "--site-key-file needs PATH";
            }
            continue;
        }
        if (i == 0 || arg != "--stun") {
            out.rest.push_back(argv[i]);
            continue;
        }
        if (i + 1 >= argc) {
            if (out.error.empty()) out.error = "--stun needs HOST:PORT";
            break;
        }
        const std::string_view value = argv[++i];
        if (const auto server = parseStunServer(value)) {
            out.servers.push_back(*server);
        } else if (out.error.empty()) {
            out.error = "--stun: bad server '" + std::string(value) + "'";
        }
    }
    return out;
}

int runClientConsole(const std::vector<UdpEndpoint>& stunServers, const std::string& siteKeyFile) {
    // SIGINT and SIGTERM are taken by the input reader (as the close box); a closed stdout
    // must not kill the program in the middle of a write.
    const int signalFd = takeStopSignals();

    MessageQueue queue;
    HeadlessConsole console(std::cout, queue);
    console.setStunServers(stunServers);
    {
        CBrisel_ClientDlg dialog(queue, console);
        queue.setHandler([&console](Message& m) { return console.handleMessage(m); });
        // Message boxes of the initialisation are printed; the notices start after it.
        dialog.OnInitDialog();
        console.attach(dialog);
        if (!siteKeyFile.empty()) console.takeSiteKeyFile(siteKeyFile);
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

}  // namespace brisel::console
