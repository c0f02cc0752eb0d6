/*
 * Walks the arguments from left to right, sets the bool of each flag it recognises and stops at
 * the first argument that ends the program.
 */
#include "common/console/program_options.h"

#include "common/version.h"

namespace brisel {

std::optional<int> readProgramOptions(int argc, const char* const* argv, std::string_view program,
                                      const std::string& help, std::span<const ProgramFlag> flags,
                                      std::ostream& out, std::ostream& err) {
    // argv[0] is by convention the program's name, so the options start at 1.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--version") {
            out << versionText(program);
            return 0;
        }
        if (arg == "--help" || arg == "-h") {
            out << help;
            return 0;
        }
        bool known = false;
        for (const ProgramFlag& flag : flags) {
            if (arg == flag.name) {
                *flag.given = true;
                known = true;
            }
        }
        if (!known) {
            err << program << ": unknown option '" << arg << "' (try --help)\n";
            // Flags read earlier stay set: a known flag followed by an unknown one is noted before
            // 2 is returned.
            return kUnknownOptionExitCode;
        }
    }
    return std::nullopt;
}

}  // namespace brisel
