// Brisel_Server: the rendezvous server. With --headless it runs with the line console; with
// no option it opens the window (when it was built with Qt; without a display it says how to
// run headless and ends with status 2). A build without Qt always runs the console.
// --metrics-port (and --metrics-address) turn on the Prometheus endpoint in either.
#include <iostream>
#include <string>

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
    const LimitArguments limits =
        takeLimitArguments(static_cast<int>(metrics.rest.size()), metrics.rest.data());
    if (const auto exitCode = readProgramOptions(static_cast<int>(limits.rest.size()),
                                                 limits.rest.data(), "Brisel_Server",
                                                 programHelp(), flags, std::cout, std::cerr)) {
        return *exitCode;
    }
    for (const std::string& error : {metrics.error, limits.error}) {
        if (error.empty()) continue;
        std::cerr << "Brisel_Server: " << error << " (try --help)\n";
        return kUnknownOptionExitCode;
    }
    ServerDialogOptions options;
    options.registryLimits = limits.registry;
    options.relaySlotsPerSite = limits.relaySlotsPerSite;
    options.serviceThreads = limits.serviceThreads;
#ifdef BRISEL_SERVER_WINDOW
    if (!headless) return runServerWindow(argc, argv, start, metrics.listen, options);
#endif
    return runServerConsole(start, metrics.listen, options);
}
