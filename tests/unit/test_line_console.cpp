// The line console base of both headless front ends: where a message goes, and what each kind
// of output line looks like.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/console/line_console.h"
#include "common/platform/console_input_reader.h"

namespace brisel {
namespace {

// Makes the base's dispatch visible: execute() records the lines, forward() records the ids of the
// other messages, and the using-declarations let the tests call the print methods directly.
class EchoConsole final : public LineConsole {
public:
    using LineConsole::LineConsole;
    using LineConsole::printError;
    using LineConsole::printHelp;
    using LineConsole::printMessageBox;

    void execute(std::string_view line) override { executed.emplace_back(line); }
    std::vector<std::string> executed;
    std::vector<std::uint32_t> forwarded;

private:
    // The 7 differs from the 0 that handleMessage() returns for a console line, so the result
    // alone shows which way a message went.
    std::intptr_t forward(Message& message) override {
        forwarded.push_back(message.id);
        return 7;
    }
};

TEST(LineConsole, LinesGoToTheConsoleEverythingElseToTheDialog) {
    std::ostringstream out;
    MessageQueue queue;
    EchoConsole console(out, queue);
    std::string line = "status";
    // The message carries the address of the string, not its text, so line must stay alive until
    // handleMessage() has returned.
    Message command{kWmConsoleLine, 0, reinterpret_cast<std::intptr_t>(&line), {}};
    EXPECT_EQ(console.handleMessage(command), 0);
    Message other{WM_USER + 1, 0, 0, {}};
    EXPECT_EQ(console.handleMessage(other), 7);
    EXPECT_EQ(console.executed, std::vector<std::string>{"status"});
    EXPECT_EQ(console.forwarded, std::vector<std::uint32_t>{WM_USER + 1});
    EXPECT_EQ(out.str(), "");
}

TEST(LineConsole, OutputLines) {
    std::ostringstream out;
    MessageQueue queue;
    EchoConsole console(out, queue);
    console.println("ready");
    // The trailing CR LF is replaced by a single newline, so the box text takes exactly one output
    // line.
    console.printMessageBox("binding ip failure.\r\n");
    console.printError("unknown command 'x' (try help)");
    console.printHelp("Commands:\n  help  this text\n");
    EXPECT_EQ(out.str(),
              "ready\n"
              "message: binding ip failure.\n"
              "error: unknown command 'x' (try help)\n"
              "Commands:\n  help  this text\n");
}

TEST(LineConsole, TextHelpers) {
    // The whole run of trailing CR and LF characters goes, not just one pair, while a newline
    // inside the text stays.
    EXPECT_EQ(withoutLineEnd("a\r\n\n"), "a");
    EXPECT_EQ(withoutLineEnd("a\nb"), "a\nb");
    EXPECT_EQ(withoutLineEnd(""), "");
    EXPECT_TRUE(allDigits("0123456789"));
    // An empty text has no character that fails a digit check, so it has to be refused separately.
    EXPECT_FALSE(allDigits(""));
    EXPECT_FALSE(allDigits("12 "));
    EXPECT_FALSE(allDigits("-1"));
}

}  // namespace
}  // namespace brisel
