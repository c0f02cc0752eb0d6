/*
 * Runs one thread that polls a stop event, the input descriptor and, when given, a signal
 * descriptor, cuts the input into lines and sends each to the queue's owner. A send blocks until
 * the handler has returned, so lines are handled one at a time and in order. The stop event is
 * also the cancel event of every send, so stop() ends a blocked poll as well as a send the owner
 * has not started on.
 */
#include "common/platform/console_input_reader.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace brisel {

ConsoleInputReader::ConsoleInputReader(MessageQueue& queue, int inputFd, int signalFd,
                                       std::uint32_t signalMessage)
    : queue_(queue), inputFd_(inputFd), signalFd_(signalFd), signalMessage_(signalMessage) {
    thread_ = std::thread([this] { run(); });
}

ConsoleInputReader::~ConsoleInputReader() {
    stop();
}

void ConsoleInputReader::stop() {
    stop_.set();
    if (thread_.joinable()) thread_.join();
}

bool ConsoleInputReader::deliver(const std::string& line) {
    return queue_.send(kWmConsoleLine, 0, reinterpret_cast<std::intptr_t>(&line), &stop_)
        .has_value();
}

void ConsoleInputReader::run() {
    std::string pending;
    char chunk[4096];
    bool signalled = false;
    for (;;) {
        pollfd fds[3] = {
            {stop_.pollFd(), POLLIN, 0}, {inputFd_, POLLIN, 0}, {signalFd_, POLLIN, 0}};
        const int n = ::poll(fds, signalFd_ >= 0 ? 3 : 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Tested before the other descriptors, so a stop request ends the thread without a closing
        // "exit" or signal message.
        if (stop_.isSet()) return;
        if (signalFd_ >= 0 && (fds[2].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            (void)!::read(signalFd_, &info, sizeof info);
            signalled = true;
            break;
        }
        // A closed pipe may report POLLHUP without POLLIN; the read below then returns 0 and ends
        // the loop, where skipping it would poll again forever.
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t got = ::read(inputFd_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (!pending.empty() && !deliver(pending)) return;
            break;  // end of input
        }
        pending.append(chunk, static_cast<std::size_t>(got));
        std::size_t lf;
        // One read may hold several lines or part of one: "ab\ncd" sends "ab" and keeps "cd" for
        // the next read to complete.
        while ((lf = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, lf);
            pending.erase(0, lf + 1);
            if (!deliver(line)) return;  // the dialog has ended
        }
    }
    if (signalled && signalMessage_ != 0) {
        queue_.send(signalMessage_, 0, 0, &stop_);
    } else {
        const std::string exitLine = "exit";
        deliver(exitLine);
    }
}

}  // namespace brisel
