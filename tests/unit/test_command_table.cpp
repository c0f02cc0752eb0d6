// The command table of the line consoles: how a line is read into a command or an error, the
// command summary it prints for help, and a line run through a console with one handler per
// command.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <variant>

#include "common/console/line_console.h"
#include "common/wire/overloaded.h"

namespace brisel {
namespace {

struct Ping {};
struct Say {
    std::string text;
};
using TestCommand = std::variant<Ping, Say, HelpCommand, EmptyLine>;
using Table = CommandTable<TestCommand>;

Table::Parsed readSay(std::string_view word, std::string_view argument) {
    if (argument.empty()) return CommandError{std::string(word) + " needs TEXT"};
    return TestCommand{Say{std::string(argument)}};
}

const Table& table() {
    static const Table t({.summaryHead = "Commands:\n",
                          .helpColumn = 12,
                          .summaryTail = "That is all.\n",
                          .unknownHint = "(try help)",
                          .noArgument = "takes no argument"},
                         {
                             Table::plain("ping", "ping | pong", "answer\nwith pong", Ping{}),
                             Table::plain("pong", "", "", Ping{}),
                             Table::reading("say", "say TEXT", "print TEXT", readSay),
                             Table::plain("help", "help", "this text", HelpCommand{}),
                         });
    return t;
}

// What a line was read into, in words.
std::string readAs(std::string_view line) {
    const Table::Parsed parsed = table().parse(line);
    if (const auto* error = std::get_if<CommandError>(&parsed)) return "error: " + error->text;
    return std::visit(Overloaded{[](const Ping&) { return std::string("ping"); },
                                 [](const Say& s) { return "say " + s.text; },
                                 [](const HelpCommand&) { return std::string("help"); },
                                 [](const EmptyLine&) { return std::string("empty"); }},
                      std::get<TestCommand>(parsed));
}

TEST(CommandTable, ReadsTheFirstWordAndHandsTheRestToItsReader) {
    const struct {
        const char* line;
        const char* read;
    } cases[] = {
        {"ping", "ping"},
        {"  pong \r", "ping"},  // a row that shares the summary line before
        {"\tsay  hello  world \r\n", "say hello  world"},
        {"say", "error: say needs TEXT"},  // the reader sees the missing argument
        {"say \t ", "error: say needs TEXT"},
        {"ping now", "error: 'ping' takes no argument"},
        {"help me", "error: 'help' takes no argument"},
        {"Ping", "error: unknown command 'Ping' (try help)"},
        {"pingpong", "error: unknown command 'pingpong' (try help)"},
        {"launch the rocket", "error: unknown command 'launch' (try help)"},
        {"help", "help"},
        {"", "empty"},
        {" \t\r", "empty"},
    };
    for (const auto& c : cases) EXPECT_EQ(readAs(c.line), c.read) << '"' << c.line << '"';
}

TEST(CommandTable, SummaryListsEachUsageWithItsHelpFromTheColumnOn) {
    // A usage as long as the column gets one blank; further lines of a help text are indented
    // to the column; a row without a usage is not listed.
    EXPECT_EQ(table().summary(),
              "Commands:\n"
              "  ping | pong answer\n"
              "            with pong\n"
              "  say TEXT  print TEXT\n"
              "  help      this text\n"
              "That is all.\n");
}

class PingConsole final : public LineConsole {
public:
    using LineConsole::LineConsole;
    void execute(std::string_view line) override {
        read = runCommand(table(), line,
                          Overloaded{[&](const Ping&) { println("pong"); },
                                     [&](const Say& s) { println("said: " + s.text); }});
    }
    bool read = false;

private:
    std::intptr_t forward(Message&) override { return 0; }
};

TEST(CommandTable, RunCommandPrintsErrorsAndHelpAndHandsTheRestToTheHandlers) {
    const std::string help = table().summary();
    const struct {
        const char* line;
        std::string printed;
        bool read;
    } cases[] = {
        {"ping", "pong\n", true},
        {"say hi there", "said: hi there\n", true},
        {"help", help, true},
        {"   ", "", true},
        {"bogus", "error: unknown command 'bogus' (try help)\n", false},
        {"say", "error: say needs TEXT\n", false},
        {"ping 2", "error: 'ping' takes no argument\n", false},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        MessageQueue queue;
        PingConsole console(out, queue);
        console.execute(c.line);
        EXPECT_EQ(out.str(), c.printed) << c.line;
        EXPECT_EQ(console.read, c.read) << c.line;
    }
}

}  // namespace
}  // namespace brisel
