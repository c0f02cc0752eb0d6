#include "common/console/line_console.h"

#include "common/platform/console_input_reader.h"

namespace brisel {

LineConsole::LineConsole(std::ostream& out, MessageQueue& queue) : out_(out), queue_(queue) {}

std::intptr_t LineConsole::handleMessage(Message& message) {
    if (message.id == kWmConsoleLine) {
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
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace brisel
