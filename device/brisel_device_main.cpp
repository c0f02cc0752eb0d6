// brisel-device: the emulated FPGA audio device, and its query client.
#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "device/control_socket.h"
#include "device/device_options.h"
#include "device/device_runner.h"

namespace {

// Returns the exit status: 0 with the answer on stdout, 1 with the reason on stderr.
int runQuery(const brisel::QueryOptions& query) {
    std::string request = "status";
    if (query.registers) {
        char first[8];
        std::snprintf(first, sizeof first, "%04x", query.firstRegister);
        // The register goes out in hex and the count in decimal: register 0x0400 with count 16
        // gives "registers 0400 16".
        request = std::string("registers ") + first + " " + std::to_string(query.registerCount);
    }
    std::string error;
    const auto answer =
        brisel::controlRequest(query.controlPath, request, std::chrono::seconds(5), error);
    if (!answer) {
        std::cerr << "brisel-device: " << error << '\n';
        return 1;
    }
    if (answer->starts_with("error:")) {
        // A refusal by the device arrives as an ordinary answer, so it is told apart by its
        // prefix. No newline is added, as the answer ends with its own.
        std::cerr << "brisel-device: " << *answer;
        return 1;
    }
    std::cout << *answer << std::flush;
    return 0;
}

}  // namespace

// A command line that does not parse exits with 2, which keeps it distinct from a failed query.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto parsed = brisel::parseCommandLine(args);
    if (const auto* error = std::get_if<std::string>(&parsed)) {
        std::cerr << "brisel-device: " << *error << '\n';
        return 2;
    }
    const auto& commandLine = std::get<brisel::CommandLine>(parsed);
    if (std::holds_alternative<brisel::HelpRequest>(commandLine)) {
        std::cout << brisel::deviceUsage();
        return 0;
    }
    if (const auto* query = std::get_if<brisel::QueryOptions>(&commandLine)) {
        return runQuery(*query);
    }
    // Errors, help and queries have returned by now, so the remaining alternative is the device
    // itself.
    return brisel::runDevice(std::get<brisel::DeviceOptions>(commandLine));
}
