// Brisel_Server: the rendezvous server. With --headless it runs with the line console; with
// no option it opens the window (when it was built with Qt; without a display it says how to
// run headless and ends with status 2). A build without Qt always runs the console.
#include <iostream>

#include "common/console/program_options.h"
#include "server/console/console_commands.h"
#include "server/console/console_main.h"
#ifdef BRISEL_SERVER_WINDOW
#include "server/qt/window_main.h"
#endif

using namespace brisel;
using namespace brisel::server_console;

int main(int argc, char** argv) {
    bool headless = false;
    bool start = false;
    const ProgramFlag flags[] = {{"--headless", &headless}, {"--start", &start}};
    if (const auto exitCode = readProgramOptions(argc, argv, "Brisel_Server", programHelp(), flags,
                                                 std::cout, std::cerr)) {
        return *exitCode;
    }
#ifdef BRISEL_SERVER_WINDOW
    if (!headless) return runServerWindow(argc, argv, start);
#endif
    return runServerConsole(start);
}
