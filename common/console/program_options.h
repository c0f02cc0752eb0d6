// The command line of both programs: a few flags, --help and --version. The texts and exit
// statuses are the programs' own: --help (or -h) prints the usage and --version the program's
// name and version, both ending the program with 0; an unknown option prints
// "<program>: unknown option '<arg>' (try --help)" to the error stream and ends it with 2.
#pragma once

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace brisel {

// A flag the program takes, and where it is noted.
struct ProgramFlag {
    std::string_view name;  // e.g. "--headless"
    bool* given;
};

inline constexpr int kUnknownOptionExitCode = 2;

// Reads the options in order. Returns the exit status when the program is to end now (after
// --help, --version or at the first unknown option), nullopt when it is to run.
std::optional<int> readProgramOptions(int argc, const char* const* argv, std::string_view program,
                                      const std::string& help, std::span<const ProgramFlag> flags,
                                      std::ostream& out, std::ostream& err);

}  // namespace brisel
