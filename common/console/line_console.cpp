/*
 * Splits command lines, lays out the command summary and prints output for a console that receives
 * its input as messages. handleMessage gives console lines to execute and other messages to
 * forward, both supplied by the derived class. The print helpers all end in println, whose mutex
 * keeps lines from different threads apart.
 */
#include "common/console/line_console.h"

#include <algorithm>

#include "common/platform/console_input_reader.h"

namespace brisel {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

CommandWords splitCommandLine(std::string_view line) {
    line = trimmed(line);
    std::size_t end = 0;
    while (end < line.size() && !isBlank(line[end])) ++end;
    // For "  add  x  y " this gives "add" and "x  y": blanks inside the argument stay.
    return {line.substr(0, end), trimmed(line.substr(end))};
}

std::string commandSummary(const CommandTexts& texts, const std::vector<SummaryLine>& lines) {
    std::string summary(texts.summaryHead);
    const std::string indent(texts.helpColumn, ' ');
    for (const SummaryLine& line : lines) {
        std::string head = "  " + std::string(line.usage);
        // At least one blank follows the usage. With a column of 20, a 7-character head is padded
        // to 20, but a 25-character head grows to 26 and its help starts past the column.
        head.resize(std::max(head.size() + 1, texts.helpColumn), ' ');
        summary += head;
        std::string_view help = line.help;
        for (std::size_t lf = help.find('\n'); lf != std::string_view::npos; lf = help.find('\n')) {
            summary += std::string(help.substr(0, lf + 1)) + indent;
            help.remove_prefix(lf + 1);
        }
        summary += std::string(help) + "\n";
    }
    summary += texts.summaryTail;
    return summary;
}

LineConsole::LineConsole(std::ostream& out, MessageQueue& queue) : out_(out), queue_(queue) {}

std::intptr_t LineConsole::handleMessage(Message& message) {
    if (message.id == kWmConsoleLine) {
        // The text is borrowed through lParam, so the sender must keep the string alive until this
        // call returns.
        execute(*reinterpret_cast<const std::string*>(message.lParam));
        return 0;
    }
    return forward(message);
}

void LineConsole::println(std::string_view line) {
    std::lock_guard lock(outMutex_);
    out_ << line << '\n';
    out_.flush();
}

void LineConsole::printMessageBox(std::string_view text) {
    println("message: " + withoutLineEnd(text));
}

void LineConsole::printError(std::string_view text) {
    println("error: " + std::string(text));
}

void LineConsole::printHelp(std::string_view help) {
    println(withoutLineEnd(help));
}

void LineConsole::endConsole() {
    queue_.shutdown();
}

std::string withoutLineEnd(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return std::string(text);
}

bool allDigits(std::string_view text) {
    // Without this check the loop would accept an empty text.
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace brisel
