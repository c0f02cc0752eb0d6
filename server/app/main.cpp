// Brisel_Server: the rendezvous server. With --headless it runs with the line console; with
// no option it opens the window (when it was built with Qt; without a display it says how to
// run headless and ends with status 2). A build without Qt always runs the console.
// --metrics-port (and --metrics-address) turn on the Prometheus endpoint in either.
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
    const MetricsArguments metrics = takeMetricsArguments(argc, argv);
    if (const auto exitCode = readProgramOptions(static_cast<int>(metrics.rest.size()),
                                                 metrics.rest.data(), "Brisel_Server",
                                                 programHelp(), flags, std::cout, std::cerr)) {
        return *exitCode;
    }
    if (!metrics.error.empty()) {
        std::cerr << "Brisel_Server: " << metrics.error << " (try --help)\n";
        return kUnknownOptionExitCode;
    }
#ifdef BRISEL_SERVER_WINDOW
    if (!headless) return runServerWindow(argc, argv, start, metrics.listen);
#endif
    return runServerConsole(start, metrics.listen);
}
