// The command line of both programs: what ends the program with which status and text, and
// which flags are noted.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "common/console/program_options.h"
#include "common/version.h"

namespace brisel {
namespace {

// Runs the option reader once per row, comparing the exit status, both output streams and the
// flags. Arguments are taken in order and the first one that ends the program decides: "-h" before
// "--bogus" gives status 0, while "--bogus" before "--help" gives 2. Flags met before that point
// stay set, so that second row still expects headless to be true.
TEST(ProgramOptions, Table) {
    struct Case {
        std::vector<const char*> args;
        // Empty when the program should carry on.
        std::optional<int> exitCode;
        const char* out;
        const char* err;
        bool headless;
        bool start;
    };
    // Must outlive cases, which keeps only a pointer into this string.
    const std::string version = versionText("Brisel_Server");
    const Case cases[] = {
        {{}, std::nullopt, "", "", false, false},
        {{"--headless"}, std::nullopt, "", "", true, false},
        {{"--start", "--headless"}, std::nullopt, "", "", true, true},
        {{"--help"}, 0, "USAGE\n", "", false, false},
        {{"-h", "--bogus"}, 0, "USAGE\n", "", false, false},
        {{"--version"}, 0, version.c_str(), "", false, false},
        {{"--headless", "--bogus", "--help"}, 2, "",
         "Brisel_Server: unknown option '--bogus' (try --help)\n", true, false},
        {{"headless"}, 2, "", "Brisel_Server: unknown option 'headless' (try --help)\n", false,
         false},
    };
    for (const Case& c : cases) {
        // The program's name takes slot 0, as in a real argv.
        std::vector<const char*> argv{"Brisel_Server"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Fresh for each row, so a flag set by one cannot leak into the next.
        bool headless = false;
        bool start = false;
        const ProgramFlag flags[] = {{"--headless", &headless}, {"--start", &start}};
        std::ostringstream out;
        std::ostringstream err;
        const std::optional<int> exitCode =
            readProgramOptions(static_cast<int>(argv.size()), argv.data(), "Brisel_Server",
                               "USAGE\n", flags, out, err);
        SCOPED_TRACE(argv.size() > 1 ? argv[1] : "(none)");
        EXPECT_EQ(exitCode, c.exitCode);
        EXPECT_EQ(out.str(), c.out);
        EXPECT_EQ(err.str(), c.err);
        EXPECT_EQ(headless, c.headless);
        EXPECT_EQ(start, c.start);
    }
}

}  // namespace
}  // namespace brisel
