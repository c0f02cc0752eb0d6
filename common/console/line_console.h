// The base of both headless front ends: a line console that stands in for a dialog's window.
// Command lines arrive on the dialog's thread as kWmConsoleLine (sent by the console input
// reader) and go to execute(); every other message goes on to the dialog. Output goes out one
// line at a time, from any thread, each line flushed at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "common/platform/message_queue.h"

namespace brisel {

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
