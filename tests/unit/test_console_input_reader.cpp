#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/platform/console_input_reader.h"

namespace brisel {
namespace {

// A pipe whose write end the test holds; the reader takes the read end.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() {
        closeWriter();
        if (fds[0] >= 0) ::close(fds[0]);
    }
    void write(const std::string& text) const {
        ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void closeWriter() {
        if (fds[1] >= 0) ::close(fds[1]);
        fds[1] = -1;
    }
};

TEST(ConsoleInputReader, SendsEveryLineInOrderAndExitAtTheEndOfInput) {
    MessageQueue queue;
    Pipe input;
    // Lines split across reads, an empty line, a CR kept for the command parser, and a last
    // line without its LF.
    input.write("status\nrel");
    input.write("ay 1\n\nstart\r\nlast");
    input.closeWriter();
    ConsoleInputReader reader(queue, input.fds[0], -1);
    std::vector<std::string> seen;
    queue.setHandler([&](Message& m) -> std::intptr_t {
        seen.push_back(*reinterpret_cast<const std::string*>(m.lParam));
        if (seen.back() == "exit") queue.shutdown();
        return 0;
    });
    queue.run();
    reader.stop();
    EXPECT_EQ(seen, (std::vector<std::string>{"status", "relay 1", "", "start\r", "last", "exit"}));
}

TEST(ConsoleInputReader, ASignalEndsWithTheSignalMessageOrExit) {
    struct Case {
        std::uint32_t signalMessage;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {0, {"help", "exit"}},
        {0x0010, {"help", "message 16"}},
    };
    for (const Case& c : cases) {
        MessageQueue queue;
        Pipe input;
        Pipe signals;  // stands in for the signalfd: one record makes it readable
        ConsoleInputReader reader(queue, input.fds[0], signals.fds[0], c.signalMessage);
        input.write("help\n");
        // The line is handled before the signal arrives.
        std::vector<std::string> seen;
        queue.setHandler([&](Message& m) -> std::intptr_t {
            seen.push_back(m.id == kWmConsoleLine ? *reinterpret_cast<const std::string*>(m.lParam)
                                                  : "message " + std::to_string(m.id));
            if (seen.size() == 1) {
                signals.write(std::string(sizeof(signalfd_siginfo), '\0'));
            } else {
                queue.shutdown();
            }
            return 0;
        });
        queue.run();
        reader.stop();
        EXPECT_EQ(seen, c.expected) << c.signalMessage;
    }
}

TEST(ConsoleInputReader, StopEndsAReaderWaitingForInput) {
    MessageQueue queue;
    Pipe input;  // never written, never closed
    ConsoleInputReader reader(queue, input.fds[0], -1);
    reader.stop();  // returns: the reader woke and was joined
    EXPECT_EQ(queue.pendingCount(), 0u);
}

}  // namespace
}  // namespace brisel
