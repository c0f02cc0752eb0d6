// The input side of a program's line console: reads a file descriptor (stdin) line by line on
// its own thread and hands each line to the dialog's thread with a sent message, so every
// command runs where the window's handlers would run.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "common/platform/event.h"
#include "common/platform/message_queue.h"
#include "common/platform/window_messages.h"

namespace brisel {

// The message that carries one console line to the dialog's thread (WM_APP + 1); lParam
// points to the line (a std::string), which lives in the sender's memory while the message is
// handled.
inline constexpr std::uint32_t kWmConsoleLine = WM_APP + 1;  // 0x8001

// Sends every line read (without its LF; a last line without one too) as kWmConsoleLine. At
// the end of input it sends the line "exit"; on SIGINT or SIGTERM (when a signal descriptor is
// given) it sends `signalMessage` when that is not 0, else the line "exit" too; then it stops
// reading. It also stops when the queue no longer takes its messages. stop() wakes and joins it.
class ConsoleInputReader {
public:
    // signalFd: a signalfd for SIGINT and SIGTERM (takeStopSignals), or -1.
    ConsoleInputReader(MessageQueue& queue, int inputFd, int signalFd,
                       std::uint32_t signalMessage = 0);
    ~ConsoleInputReader();
    ConsoleInputReader(const ConsoleInputReader&) = delete;
    ConsoleInputReader& operator=(const ConsoleInputReader&) = delete;

    void stop();

private:
    void run();
    bool deliver(const std::string& line);

    MessageQueue& queue_;
    const int inputFd_;
    const int signalFd_;
    const std::uint32_t signalMessage_;
    Event stop_{Event::Reset::Manual};
    std::thread thread_;
};

}  // namespace brisel
