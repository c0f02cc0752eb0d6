// The base of both headless front ends: a line console that stands in for a dialog's window.
// Command lines arrive on the dialog's thread as kWmConsoleLine (sent by the console input
// reader) and go to execute(); every other message goes on to the dialog. Output goes out one
// line at a time, from any thread, each line flushed at once.
//
// A console declares its commands in a CommandTable (each word, its lines in the command
// summary, how its argument is read into a command of its own) and its execute() hands the line
// to runCommand() with one handler per command; the table and runCommand() do the rest (the
// first word, unknown words, arguments where none belong, blank lines, help, errors).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/platform/message_queue.h"
#include "common/wire/overloaded.h"

namespace brisel {

// A line that is no command, or a command whose argument is missing or bad; printed after
// "error: ".
struct CommandError {
    std::string text;
};
// A line of blanks: it does nothing.
struct EmptyLine {};
// "help": prints the command summary.
struct HelpCommand {};

// How a console words what its table says itself.
struct CommandTexts {
    std::string_view summaryHead;  // the summary's first line, with its line end
    std::size_t helpColumn = 0;    // where each command's help text starts in the summary
    std::string_view summaryTail;  // lines after the commands ("" for none)
    std::string_view unknownHint;  // after "unknown command 'WORD' "
    std::string_view noArgument;   // after "'WORD' ", for an argument where none belongs
};

// A line split in its first word and the rest; blanks are spaces, tabs, CRs and LFs, and
// neither part has any at its ends.
struct CommandWords {
    std::string_view word;
    std::string_view argument;
};
CommandWords splitCommandLine(std::string_view line);

// The lines of a command summary: the head, for each command with a usage "  USAGE" and its
// help text from the column on (further lines of the text indented to the column), the tail.
struct SummaryLine {
    std::string_view usage;
    std::string_view help;
};
std::string commandSummary(const CommandTexts& texts, const std::vector<SummaryLine>& lines);

// The commands of one console. `Command` is the console's variant of commands; it holds
// EmptyLine and HelpCommand among its own.
template <class Command>
class CommandTable {
public:
    using Parsed = std::variant<Command, CommandError>;
    // Reads the argument of `word` (empty when nothing follows it) into a command or an error.
    using Reader = Parsed (*)(std::string_view word, std::string_view argument);

    struct Row {
        std::string_view word;
        std::string_view usage;  // in the summary; empty: the row shares the line before
        std::string_view help;
        std::optional<Command> command;  // a command without an argument
        Reader read = nullptr;           // else: how its argument is read
    };
    // A command that takes no argument.
    static Row plain(std::string_view word, std::string_view usage, std::string_view help,
                     Command command) {
        return Row{word, usage, help, std::move(command), nullptr};
    }
    // A command whose argument `read` reads.
    static Row reading(std::string_view word, std::string_view usage, std::string_view help,
                       Reader read) {
        return Row{word, usage, help, std::nullopt, read};
    }

    CommandTable(CommandTexts texts, std::vector<Row> rows)
        : texts_(texts), rows_(std::move(rows)) {
        std::vector<SummaryLine> lines;
        for (const Row& row : rows_) {
            if (!row.usage.empty()) lines.push_back({row.usage, row.help});
        }
        summary_ = commandSummary(texts_, lines);
    }

    // One line (without its LF): EmptyLine for blanks, else the command of its first word.
    Parsed parse(std::string_view line) const {
        const CommandWords words = splitCommandLine(line);
        if (words.word.empty()) return Command{EmptyLine{}};
        for (const Row& row : rows_) {
            if (row.word != words.word) continue;
            if (row.read != nullptr) return row.read(words.word, words.argument);
            if (!words.argument.empty()) {
                return CommandError{"'" + std::string(words.word) + "' " +
                                    std::string(texts_.noArgument)};
            }
            return *row.command;
        }
        return CommandError{"unknown command '" + std::string(words.word) + "' " +
                            std::string(texts_.unknownHint)};
    }
    // The text printed by "help".
    const std::string& summary() const { return summary_; }

private:
    CommandTexts texts_;
    std::vector<Row> rows_;
    std::string summary_;
};

class LineConsole {
public:
    LineConsole(std::ostream& out, MessageQueue& queue);
    virtual ~LineConsole() = default;
    LineConsole(const LineConsole&) = delete;
    LineConsole& operator=(const LineConsole&) = delete;

    // The queue's handler: console lines to execute(), everything else to forward().
    std::intptr_t handleMessage(Message& message);
    // Runs one command line (dialog thread).
    virtual void execute(std::string_view line) = 0;

    // Prints one line (any thread).
    void println(std::string_view line);

protected:
    // A message that is no console line: the dialog's.
    virtual std::intptr_t forward(Message& message) = 0;

    // Runs one line with the console's table: prints what the table cannot read as an error
    // and the summary for help, does nothing for blanks, and hands every other command to
    // `handlers` (an Overloaded with one handler per command). False for a line that was not
    // read.
    template <class Command, class Handlers>
    bool runCommand(const CommandTable<Command>& table, std::string_view line,
                    const Handlers& handlers) {
        auto parsed = table.parse(line);
        if (const auto* error = std::get_if<CommandError>(&parsed)) {
            printError(error->text);
            return false;
        }
        std::visit(Overloaded{[&](const HelpCommand&) { printHelp(table.summary()); },
                              [](const EmptyLine&) {}, handlers},
                   std::get<Command>(parsed));
        return true;
    }

    // "message: <text>": a message box, without its line end.
    void printMessageBox(std::string_view text);
    // "error: <text>": a command that could not be parsed or not be carried out.
    void printError(std::string_view text);
    // The command summary, without its last line end.
    void printHelp(std::string_view help);
    // The dialog has ended: the queue stops running.
    void endConsole();

private:
    std::ostream& out_;
    std::mutex outMutex_;
    MessageQueue& queue_;
};

// The text without the CRs and LFs at its end.
std::string withoutLineEnd(std::string_view text);

// True for a non-empty run of the digits 0-9 (no sign, no blanks).
bool allDigits(std::string_view text);

}  // namespace brisel
