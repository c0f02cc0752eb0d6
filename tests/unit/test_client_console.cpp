#include <gtest/gtest.h>

#include "client/console/console_commands.h"

namespace brisel::console {
namespace {

template <class T>
T expectCommand(std::string_view line) {
    auto parsed = parseCommand(line);
    EXPECT_TRUE(std::holds_alternative<Command>(parsed)) << line;
    if (!std::holds_alternative<Command>(parsed)) return T{};
    const Command& command = std::get<Command>(parsed);
    EXPECT_TRUE(std::holds_alternative<T>(command)) << line;
    if (!std::holds_alternative<T>(command)) return T{};
    return std::get<T>(command);
}

TEST(ClientConsoleCommands, ParsesEveryCommand) {
    ServerCmd server = expectCommand<ServerCmd>("server 203.0.113.9 7002");
    EXPECT_EQ(server.addressHost, 0xCB007109u);
    EXPECT_EQ(server.portText, "7002");
    EXPECT_EQ(expectCommand<ChooseCmd>("choose 2").row, 2);
    EXPECT_EQ(expectCommand<SelectCmd>("select Stage Left").name, "Stage Left");
    EXPECT_EQ(expectCommand<SelectCmd>("select \"B\"").name, "B");
    EXPECT_EQ(expectCommand<TxCmd>("tx A").name, "A");
    EXPECT_EQ(expectCommand<RxCmd>("rx  B \r").name, "B");
    DragCmd drag = expectCommand<DragCmd>("drag 3 5");
    EXPECT_EQ(drag.txRow, 3);
    EXPECT_EQ(drag.rxRow, 5);
    EXPECT_EQ(expectCommand<ClockCmd>("clock Normal").index, 0);
    EXPECT_EQ(expectCommand<ClockCmd>("clock Interpolation").index, 1);
    EXPECT_EQ(expectCommand<ClockCmd>("clock Recovery Clock").index, 2);
    EXPECT_EQ(expectCommand<ClockCmd>("clock \"Recovery Clock\"").index, 2);
    expectCommand<DevicesCmd>("devices");
    expectCommand<LoginCmd>("login");
    expectCommand<PeersCmd>("peers");
    expectCommand<ConnectCmd>("connect");
    expectCommand<SetRouteCmd>("set-route");
    expectCommand<ClearRouteCmd>("clear-route");
    expectCommand<StatusCmd>("status");
    expectCommand<HelpCmd>("help");
    expectCommand<ExitCmd>("exit");
    expectCommand<EmptyLine>("   ");
}

TEST(ClientConsoleCommands, RejectsUnknownCommandsAndBadArguments) {
    for (const char* line :
         {"frobnicate", "server", "server 1.2.3 7002", "server 1.2.3.4", "server 1.2.3.4 70a2",
          "server 1.2.3.4 -1", "choose", "choose 0", "choose x", "select", "tx", "drag 1",
          "drag 0 1", "drag 1 b", "clock", "clock recovery", "login now", "exit 1"}) {
        auto parsed = parseCommand(line);
        ASSERT_TRUE(std::holds_alternative<ParseError>(parsed)) << line;
        EXPECT_FALSE(std::get<ParseError>(parsed).text.empty());
    }
}

}  // namespace
}  // namespace brisel::console
