// The headless console: command parsing, and commands run against a server dialog.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "common/platform/console_input_reader.h"
#include "server/console/console_commands.h"
#include "server/console/headless_console.h"
#include "server/server_messages.h"
#include "server_test_support.h"

namespace brisel {
namespace {

using namespace brisel::test;
using namespace brisel::server_console;

template <class T>
bool parsesAs(std::string_view line) {
    auto r = parseCommand(line);
    return std::holds_alternative<Command>(r) && std::holds_alternative<T>(std::get<Command>(r));
}

std::string errorOf(std::string_view line) {
    auto r = parseCommand(line);
    return std::holds_alternative<ParseError>(r) ? std::get<ParseError>(r).text : "(parsed)";
}

TEST(ServerConsoleCommands, ParsesEveryCommand) {
    EXPECT_TRUE(parsesAs<StartStopCmd>("start"));
    EXPECT_TRUE(parsesAs<StartStopCmd>("  stop \r"));
    EXPECT_TRUE(parsesAs<GetPublicIpCmd>("get-public-ip"));
    EXPECT_TRUE(parsesAs<DevicesCmd>("devices"));
    EXPECT_TRUE(parsesAs<ClientsCmd>("clients"));
    EXPECT_TRUE(parsesAs<RoutesCmd>("routes"));
    EXPECT_TRUE(parsesAs<ClearClientsCmd>("clear-clients"));
    EXPECT_TRUE(parsesAs<ClearMessagesCmd>("clear-messages"));
    EXPECT_TRUE(parsesAs<StatusCmd>("status"));
    EXPECT_TRUE(parsesAs<HelpCmd>("help"));
    EXPECT_TRUE(parsesAs<ExitCmd>("exit"));
    EXPECT_TRUE(parsesAs<EmptyLine>("   "));
    EXPECT_EQ(std::get<PortCmd>(std::get<Command>(parseCommand("port 70000"))).digits, "70000");
    EXPECT_EQ(std::get<StunCmd>(std::get<Command>(parseCommand("stun  stun.example.org "))).name,
              "stun.example.org");
    EXPECT_EQ(std::get<RelayCmd>(std::get<Command>(parseCommand("relay 2"))).row, 2);
}

TEST(ServerConsoleCommands, ErrorsNameTheCommandOrTheArgument) {
    EXPECT_EQ(errorOf("launch"), "unknown command 'launch' (try help)");
    EXPECT_EQ(errorOf("Start"), "unknown command 'Start' (try help)");
    EXPECT_EQ(errorOf("port"), "port needs the argument N (the service port)");
    EXPECT_EQ(errorOf("port 70o2"), "port: N must be digits only, got '70o2'");
    EXPECT_EQ(errorOf("port -1"), "port: N must be digits only, got '-1'");
    EXPECT_EQ(errorOf("stun"), "stun needs the argument NAME (a STUN server)");
    EXPECT_EQ(errorOf("relay"), "relay needs the argument N (a device row)");
    EXPECT_EQ(errorOf("relay 0"), "relay: N must be a row number from 1, got '0'");
    EXPECT_EQ(errorOf("relay x"), "relay: N must be a row number from 1, got 'x'");
    EXPECT_EQ(errorOf("status now"), "'status' takes no argument");
    EXPECT_EQ(errorOf("exit 0"), "'exit' takes no argument");
    EXPECT_EQ(errorOf("port 7002 7003"), "port: N must be digits only, got '7002 7003'");
    EXPECT_EQ(errorOf("relay 1 2"), "relay: N must be a row number from 1, got '1 2'");
    EXPECT_EQ(errorOf("relay 1234567"), "relay: N must be a row number from 1, got '1234567'");
}

TEST(ServerConsoleCommands, HelpNamesEveryCommand) {
    const std::string help = programHelp();
    for (const char* word : {"start", "stop", "port N", "stun NAME", "get-public-ip", "devices",
                             "relay N", "clients", "routes", "clear-clients", "clear-messages",
                             "status", "help", "exit", "--headless", "--start", "--help"}) {
        EXPECT_NE(help.find(word), std::string::npos) << word;
    }
}

class ConsoleBed {
public:
    explicit ConsoleBed(const std::function<void(ServerDialogOptions&)>& tweak = {})
        : bed_(tweak, [this](MessageQueue& q) {
              console_ = std::make_unique<HeadlessConsole>(out_, q);
              return console_.get();
          }) {
        console_->attach(*bed_.dialog);
        bed_.queue.setHandler([this](Message& m) { return console_->handleMessage(m); });
        EXPECT_TRUE(bed_.dialog->OnInitDialog());
    }
    // Runs a line as the input reader would hand it over, and returns what it printed.
    std::string run(const std::string& line) {
        const std::size_t before = out_.str().size();
        bed_.queue.send(kWmConsoleLine, 0, reinterpret_cast<std::intptr_t>(&line));
        return out_.str().substr(before);
    }
    std::string output() const { return out_.str(); }
    DialogBed& bed() { return bed_; }

private:
    std::ostringstream out_;
    std::unique_ptr<HeadlessConsole> console_;
    DialogBed bed_;
};

TEST(ServerConsole, DrivesTheDialog) {
    ConsoleBed c;
    EXPECT_EQ(c.run("port 0"), "port field: 0\n");
    const std::string started = c.run("start");
    const std::uint16_t port = c.bed().dialog->service().boundPort();
    EXPECT_EQ(started, "caption: Stop (service on port " + std::to_string(port) + ")\n");

    Site alpha(loopback(2));
    c.bed().login(alpha, port, "alpha");
    const std::string line = "log: alpha(127.0.0.2:" + std::to_string(alpha.port()) + ")login.\n";
    ASSERT_TRUE(c.bed().pumpUntil([&] { return c.output().find(line) != std::string::npos; }));
    EXPECT_EQ(c.run("clients"),
              "clients: 1\nclient alpha | 127.0.0.2:" + std::to_string(alpha.port()) + "\n");

    EXPECT_EQ(c.run("bogus"), "error: unknown command 'bogus' (try help)\n");
    EXPECT_EQ(c.run("relay 1"), "relay device: no device in row 1\n");
    EXPECT_EQ(c.run("routes"), "routes: 0\n");
    EXPECT_EQ(c.run("stun 127.0.0.1"), "stun server: 127.0.0.1\n");
    EXPECT_EQ(c.run(""), "");

    const std::string status = c.run("status");
    for (const std::string expected :
         {"caption: Stop", "port field: 0", "lan address: 192.168.1.10",
          "gateway: 192.168.1.1 02:aa:bb:cc:dd:ee", "stun server: 127.0.0.1", "relay device: none",
          "client alpha", "devices: 0", "routes: 0", "message log: 1 lines",
          "  alpha(127.0.0.2:"}) {
        EXPECT_NE(status.find(expected), std::string::npos) << expected << "\n" << status;
    }

    EXPECT_EQ(c.run("clear-messages"), "message log cleared\n");
    EXPECT_EQ(c.bed().dialog->logText(), "");
    EXPECT_EQ(c.run("clear-clients"), "clients: 0\n");
    EXPECT_EQ(c.run("stop"), "caption: Start\n");
    c.run("exit");
    EXPECT_TRUE(c.bed().dialog->ended());
    EXPECT_TRUE(c.bed().queue.isShutDown());
}

TEST(ServerConsole, MessageBoxesArePrintedWithoutTheirLineEnd) {
    ConsoleBed c;
    Site holder(0, 0);
    c.run("port " + std::to_string(holder.port()));
    EXPECT_EQ(c.run("start"), "message: bind() failed 98\ncaption: Start\n");
    c.run("stun ");  // an error: nothing typed
    c.bed().dialog->setStunServerText("");
    EXPECT_EQ(c.run("get-public-ip"), "stun query: \nmessage: Invalid URL:\n");
}

// A flood of one log line: the console prints it once, then its count when the timer reports it
// (under systemd that is what the journal gets).
TEST(ServerConsole, PrintsAFloodOfOneLineOnceWithItsCount) {
    ConsoleBed c([](ServerDialogOptions& o) { o.logRepeatReportMs = 20; });
    const std::size_t before = c.output().size();
    constexpr int kFlood = 5000;
    for (int i = 0; i < kFlood; ++i) c.bed().queue.post(WM_CONNECT_FORWARDED);
    const std::string expected =
        "log: Foward p2p_connect.\n"
        "log: (last line repeated " +
        std::to_string(kFlood - 1) + " times)\n";
    ASSERT_TRUE(c.bed().pumpUntil([&] { return c.output().size() >= before + expected.size(); }));
    EXPECT_EQ(c.output().substr(before), expected);
    const std::string status = c.run("status");
    EXPECT_NE(status.find("message log: 2 lines\n  Foward p2p_connect.\n"
                          "  (last line repeated " +
                          std::to_string(kFlood - 1) + " times)\n"),
              std::string::npos)
        << status;
}

}  // namespace
}  // namespace brisel
