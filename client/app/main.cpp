// Brisel_Client: the site client. With --headless it runs with the line console; with no option
// it opens the window (when it was built with Qt; without a display it says how to run headless
// and ends with status 2). A build without Qt always runs the console.
#include <iostream>

#include "client/console/console_main.h"
#include "client/console/headless_console.h"
#include "common/console/program_options.h"
#ifdef BRISEL_CLIENT_WINDOW
#include "client/qt/window_main.h"
#endif

using namespace brisel;
using namespace brisel::console;

int main(int argc, char** argv) {
    bool headless = false;
    const ProgramFlag flags[] = {{"--headless", &headless}};
    const StunArguments stun = takeStunArguments(argc, argv);
    if (const auto exitCode =
            readProgramOptions(static_cast<int>(stun.rest.size()), stun.rest.data(),
                               "Brisel_Client", programHelp(), flags, std::cout, std::cerr)) {
        return *exitCode;
    }
    if (!stun.error.empty()) {
        std::cerr << "Brisel_Client: " << stun.error << " (try --help)\n";
        return kUnknownOptionExitCode;
    }
#ifdef BRISEL_CLIENT_WINDOW
    if (!headless) return runClientWindow(argc, argv);
#endif
    return runClientConsole(stun.servers, stun.siteKeyFile);
}
