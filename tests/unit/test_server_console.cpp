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

// True when the line parses and the command is a T. The outer check comes first because std::get
// throws std::bad_variant_access when parseCommand() has returned a ParseError. T must be one of
// the alternatives of Command.
template <class T>
bool parsesAs(std::string_view line) {
    auto r = parseCommand(line);
    return std::holds_alternative<Command>(r) && std::holds_alternative<T>(std::get<Command>(r));
}

// A line that does parse gives "(parsed)" instead of a throw, so an expectation on the error text
// fails with both strings shown.
std::string errorOf(std::string_view line) {
    auto r = parseCommand(line);
    return std::holds_alternative<ParseError>(r) ? std::get<ParseError>(r).text : "(parsed)";
}

// Blanks around a line and the carriage return of a CRLF line end are dropped before the command
// word is matched. A line of blanks alone is a command too, EmptyLine, and not an error.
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
    EXPECT_TRUE(parsesAs<StatsCmd>("stats"));
    EXPECT_TRUE(parsesAs<HelpCmd>("help"));
    EXPECT_TRUE(parsesAs<ExitCmd>("exit"));
    EXPECT_TRUE(parsesAs<EmptyLine>("   "));
    // The port stays text at this stage: 70000 does not fit 16 bits and still parses, since the
    // parser asks only for digits.
    EXPECT_EQ(std::get<PortCmd>(std::get<Command>(parseCommand("port 70000"))).digits, "70000");
    // Extra blanks between the word and its argument, and those after it, are not part of the
    // name.
    EXPECT_EQ(std::get<StunCmd>(std::get<Command>(parseCommand("stun  stun.example.org "))).name,
              "stun.example.org");
    EXPECT_EQ(std::get<RelayCmd>(std::get<Command>(parseCommand("relay 2"))).row, 2);
}

// Command words are case-sensitive, so "Start" is unknown. Everything after the word counts as one
// argument, which is why "7002 7003" is quoted whole and fails for its blank. A relay row is
// checked more strictly than a port: 0 is refused, and so is 1234567, although it is all digits.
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

// The one help text has to cover both the words typed at the console and the options of the
// command line. Each is looked for as a substring, and the failure message names the one that is
// absent.
TEST(ServerConsoleCommands, HelpNamesEveryCommand) {
    const std::string help = programHelp();
    for (const char* word : {"start", "stop", "port N", "stun NAME", "get-public-ip", "devices",
                             "relay N", "clients", "routes", "clear-clients", "clear-messages",
                             "status", "stats", "help", "exit", "--headless", "--start", "--help",
                             "--metrics-port PORT", "--metrics-address ADDRESS"}) {
        EXPECT_NE(help.find(word), std::string::npos) << word;
    }
}

TEST(ServerConsoleCommands, TakesTheMetricsOptionsOutOfTheCommandLine) {
    // Arguments after the program name; what stays for the other options; the endpoint
    // ("" when off); the error.
    const struct {
        std::vector<const char*> args;
        std::vector<std::string> rest;
        std::string listen;
        std::string error;
    } cases[] = {
        {{"--headless", "--start"}, {"--headless", "--start"}, "", ""},
        {{"--metrics-port", "9100", "--headless"}, {"--headless"}, "127.0.0.1:9100", ""},
        {{"--headless", "--metrics-port=9101", "--metrics-address", "0.0.0.0"},
         {"--headless"},
         "0.0.0.0:9101",
         ""},
        {{"--metrics-address=10.0.0.1", "--metrics-port", "65535"}, {}, "10.0.0.1:65535", ""},
        {{"--metrics-port"}, {}, "", "--metrics-port needs a value"},
        {{"--metrics-port", "0"}, {}, "", "--metrics-port needs a port number from 1 to 65535, got '0'"},
        {{"--metrics-port", "65536"},
         {},
         "",
         "--metrics-port needs a port number from 1 to 65535, got '65536'"},
        {{"--metrics-port", "http"}, {}, "", "--metrics-port needs a port number from 1 to 65535, got 'http'"},
        {{"--metrics-port", "9100", "--metrics-address", "localhost"},
         {},
         "",
         "--metrics-address needs an IPv4 address, got 'localhost'"},
        {{"--metrics-address", "127.0.0.1"}, {}, "", "--metrics-address needs --metrics-port"},
        {{"--metrics-portal", "1"}, {"--metrics-portal", "1"}, "", ""},
    };
    for (const auto& c : cases) {
        // The parser takes arguments as main() gets them, so the program name goes first; it must
        // come back as the first entry of rest.
        std::vector<const char*> argv{"Brisel_Server"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string shown;
        for (const char* a : c.args) shown += std::string(a) + " ";
        SCOPED_TRACE(shown);
        const MetricsArguments got = takeMetricsArguments(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(got.error, c.error);
        // After an error only its text is compared; rest and listen are left unchecked.
        if (!c.error.empty()) continue;
        ASSERT_FALSE(got.rest.empty());
        EXPECT_STREQ(got.rest[0], "Brisel_Server");
        // Skips the program name and builds strings from the pointers, so the comparison is of the
        // text and not of the addresses of the literals.
        EXPECT_EQ(std::vector<std::string>(got.rest.begin() + 1, got.rest.end()), c.rest);
        // An endpoint that is not set is written as "", the value the table uses for metrics being
        // off.
        EXPECT_EQ(got.listen ? formatIpv4(got.listen->addressNet) + ":" +
                                   std::to_string(got.listen->port)
                             : "",
                  c.listen);
    }
}

// The bounds of one public address on the command line: the defaults without them, each value
// checked against its range, the other arguments left in order.
TEST(ServerConsoleOptions, LimitArgumentsAreTakenOutOfTheCommandLine) {
    // The highest count of names, 545, is also the most records a default registry holds: 65,507
    // bytes of one datagram divided by 120 bytes a record. A row that expects an error carries 0
    // for both numbers as filler, because the loop moves on before it compares them.
    const struct {
        std::vector<const char*> args;
        std::vector<std::string> rest;
        std::size_t names;
        std::uint32_t logins;
        std::string error;
        // Rows that leave out this last value expect the default; the final row alone sets it, to
        // 3.
        std::size_t relaySlots = kDefaultRelaySlotsPerSite;
    } cases[] = {
        {{"--headless"}, {"--headless"}, 16, 10, ""},
        {{"--names-per-address", "4", "--start", "--logins-per-second=2"}, {"--start"}, 4, 2, ""},
        {{"--names-per-address=545"}, {}, 545, 10, ""},
        {{"--names-per-address", "546"},
         {},
         0,
         0,
         "--names-per-address needs a number from 1 to 545, got '546'"},
        {{"--logins-per-second", "0"},
         {},
         0,
         0,
         "--logins-per-second needs a number from 1 to 100000, got '0'"},
        {{"--logins-per-second", "ten"},
         {},
         0,
         0,
         "--logins-per-second needs a number from 1 to 100000, got 'ten'"},
        {{"--names-per-address"}, {}, 0, 0, "--names-per-address needs a value"},
        {{"--names-per-addresses", "3"}, {"--names-per-addresses", "3"}, 16, 10, ""},
        {{"--relay-slots-per-site", "33"},
         {},
         0,
         0,
         "--relay-slots-per-site needs a number from 1 to 32, got '33'"},
        {{"--relay-slots-per-site=3"}, {}, 16, 10, "", 3},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{"Brisel_Server"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string shown;
        for (const char* a : c.args) shown += std::string(a) + " ";
        SCOPED_TRACE(shown);
        const LimitArguments got = takeLimitArguments(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(got.error, c.error);
        if (!c.error.empty()) continue;
        ASSERT_FALSE(got.rest.empty());
        EXPECT_EQ(std::vector<std::string>(got.rest.begin() + 1, got.rest.end()), c.rest);
        EXPECT_EQ(got.registry.namesPerAddress, c.names);
        EXPECT_EQ(got.registry.loginsPerSecondPerAddress, c.logins);
        EXPECT_EQ(got.relaySlotsPerSite, c.relaySlots);
    }
}

// A server dialog wired to a headless console whose output goes to a string. Tests type lines with
// run() and compare the exact text printed, while bed() gives access to the dialog, its queue and
// its clock.
class ConsoleBed {
public:
    // The bed calls the second function while it is being built, to get the console its dialog
    // talks to. The console needs the bed's queue, so it can be made neither earlier nor later
    // than that.
    explicit ConsoleBed(const std::function<void(ServerDialogOptions&)>& tweak = {})
        : bed_(tweak, [this](MessageQueue& q) {
              console_ = std::make_unique<HeadlessConsole>(out_, q);
              return console_.get();
          }) {
        // The console gets the dialog only here, since the dialog did not exist when the console
        // was made. The callback does nothing in these tests, and the clock is the bed's own,
        // which a test moves by hand.
        console_->attach(*bed_.dialog, [](const std::string&) {}, &bed_.clock);
        // Without this handler the lines sent by run() would not reach the console. It is set
        // before OnInitDialog(), so messages handled from then on pass through the console.
        bed_.queue.setHandler([this](Message& m) { return console_->handleMessage(m); });
        // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
        // used in a constructor.
        EXPECT_TRUE(bed_.dialog->OnInitDialog());
    }
    // Runs a line as the input reader would hand it over, and returns what it printed.
    std::string run(const std::string& line) {
        // The output only grows, so its length before the line marks where the answer begins. Text
        // printed earlier, such as log lines, stays out of the result.
        const std::size_t before = out_.str().size();
        // The message carries the address of the caller's string, not a copy. This and the read
        // that follows rely on send() handling the message before it returns; a post would give an
        // empty answer.
        bed_.queue.send(kWmConsoleLine, 0, reinterpret_cast<std::intptr_t>(&line));
        return out_.str().substr(before);
    }
    std::string output() const { return out_.str(); }
    DialogBed& bed() { return bed_; }

private:
    // The order of these three matters. Members are built from top to bottom, and building bed_
    // runs the function that fills console_ with a reference to out_, so both must exist by then.
    // They are destroyed in reverse, so the dialog in bed_ goes while its console is still there.
    std::ostringstream out_;
    std::unique_ptr<HeadlessConsole> console_;
    DialogBed bed_;
};

TEST(ServerConsole, DrivesTheDialog) {
    ConsoleBed c;
    // Port 0 lets the system choose a free port, so tests do not collide. The field goes on
    // showing 0; the real port is read from boundPort() once the service has started.
    EXPECT_EQ(c.run("port 0"), "port field: 0\n");
    const std::string started = c.run("start");
    const std::uint16_t port = c.bed().dialog->service().boundPort();
    EXPECT_EQ(started, "caption: Stop (service on port " + std::to_string(port) + ")\n");

    Site alpha(loopback(2));
    c.bed().login(alpha, port, "alpha");
    const std::string line = "log: alpha(127.0.0.2:" + std::to_string(alpha.port()) + ")login.\n";
    // The login arrives over a socket and is logged when the queue is pumped, so the test waits
    // for the line. It must have been printed before the later commands, whose answers are
    // compared exactly.
    ASSERT_TRUE(c.bed().pumpUntil([&] { return c.output().find(line) != std::string::npos; }));
    EXPECT_EQ(c.run("clients"),
              "clients: 1\nclient alpha | 127.0.0.2:" + std::to_string(alpha.port()) + "\n");

    EXPECT_EQ(c.run("bogus"), "error: unknown command 'bogus' (try help)\n");
    // This line parses, as 1 is a valid row; the refusal comes from the dialog, which has no
    // devices yet.
    EXPECT_EQ(c.run("relay 1"), "relay device: no device in row 1\n");
    EXPECT_EQ(c.run("routes"), "routes: 0\n");
    EXPECT_EQ(c.run("stun 127.0.0.1"), "stun server: 127.0.0.1\n");
    EXPECT_EQ(c.run(""), "");

    const std::string status = c.run("status");
    // The status repeats what the earlier commands left behind: a running service, the typed port
    // 0 and STUN server, and one log line from the login. Each part is searched for separately, so
    // their order is not fixed here.
    for (const std::string expected :
         {"caption: Stop", "port field: 0", "lan address: 192.168.1.10",
          "gateway: 192.168.1.1 02:aa:bb:cc:dd:ee", "stun server: 127.0.0.1", "relay device: none",
          "client alpha", "devices: 0", "routes: 0", "message log: 1 lines",
          "  alpha(127.0.0.2:"}) {
        EXPECT_NE(status.find(expected), std::string::npos) << expected << "\n" << status;
    }

    EXPECT_EQ(c.run("clear-messages"), "message log cleared\n");
    // Clearing empties the dialog's own log; what the console has already printed stays in its
    // output.
    EXPECT_EQ(c.bed().dialog->logText(), "");
    EXPECT_EQ(c.run("clear-clients"), "clients: 0\n");
    EXPECT_EQ(c.run("stop"), "caption: Start\n");
    c.run("exit");
    EXPECT_TRUE(c.bed().dialog->ended());
    EXPECT_TRUE(c.bed().queue.isShutDown());
}

// A name that carries a line end and ESC bytes cannot forge a line, clear the screen or colour
// the console (and with it the journal): every line that shows the name shows it escaped,
// while the registry keeps it byte for byte. So do a device's texts from its announcement.
TEST(ServerConsole, NamesFromTheNetworkAreShownEscaped) {
    ConsoleBed c;
    c.run("port 0");
    c.run("start");
    const std::uint16_t port = c.bed().dialog->service().boundPort();
    // The line end would start a line that looks like an answer to the stats command, and ESC [2J
    // is the terminal sequence that clears the screen.
    const std::string forged = "\nstats: sites=0 relay=0/32\x1b[2J";
    const std::string shown = "\\x0astats: sites=0 relay=0/32\\x1b[2J";
    Site stranger(loopback(2));
    c.bed().login(stranger, port, forged);
    const std::string address = "127.0.0.2:" + std::to_string(stranger.port());
    const std::string login = "log: " + shown + "(" + address + ")login.\n";
    ASSERT_TRUE(c.bed().pumpUntil([&] { return c.output().find(login) != std::string::npos; }))
        << c.output();
    // The lookup uses the raw bytes: escaping belongs to display, and an escaped name in the
    // registry would no longer match the name its site sends.
    EXPECT_TRUE(c.bed().dialog->registry().find(SiteName(forged)).has_value());

    EXPECT_EQ(c.run("clients"), "clients: 1\nclient " + shown + " | " + address + "\n");
    c.bed().announce(htonl(0xC0A8010Au), "Stage\x1b[31mRed\r", kRelayMac);
    // The device's ID is shown escaped as well as its name. The fifth column is taken from the
    // dialog's row instead of being spelled out.
    EXPECT_EQ(c.run("devices"),
              "devices: 1\ndevice 1 | ID-Stage\\x1b[31mRed\\x0d | Stage\\x1b[31mRed\\x0d | "
              "192.168.1.10 | " + c.bed().dialog->deviceRows()[0].columns[4] + " | \n");
    EXPECT_EQ(c.run("relay 1"), "relay device: 192.168.1.10 Stage\\x1b[31mRed\\x0d\n");
    const std::string status = c.run("status");
    EXPECT_NE(status.find("\n  " + shown + "(" + address + ")login.\n"), std::string::npos)
        << status;
    // The name's line end does not add to the count, so the login is still a single line of the
    // log.
    EXPECT_NE(status.find("message log: 1 lines\n"), std::string::npos) << status;

    stranger.send(port, build(Opcode::Logout, 0, sitePeer(forged)));
    const std::string logout = "log: " + shown + "(" + address + " ) logout.\n";
    ASSERT_TRUE(c.bed().pumpUntil([&] { return c.output().find(logout) != std::string::npos; }));

    // Whatever was printed: no line of the name's making, no control byte but the line ends.
    const std::string out = c.output();
    // This test never types stats, so a line that begins with that word could only have come from
    // the name.
    EXPECT_EQ(out.find("\nstats:"), std::string::npos) << out;
    for (const char ch : out) {
        // The cast matters where char is signed: a byte from 0x80 up would be negative and would
        // wrongly count as a control byte.
        EXPECT_TRUE(static_cast<unsigned char>(ch) >= 0x20 || ch == '\n')
            << "byte " << static_cast<int>(static_cast<unsigned char>(ch));
    }
}

// `stats`: one line of the figures, taken when it is typed; the figures timer updates the
// rates.
TEST(ServerConsole, StatsPrintsTheFiguresOnOneLine) {
    ConsoleBed c;
    // rfind() with position 0 tests only the start of the text, so a result of 0 means "begins
    // with". The comparison stops at rss_kib= because the memory figure differs from run to run.
    EXPECT_EQ(c.run("stats").rfind("stats: sites=0 logins=0 logouts=0 timeouts=0 connects=0 "
                                   "relay=0/32 in/s=0.0 out/s=0.0 in=0 out=0 refused=0 "
                                   "malformed=0 rss_kib=",
                                   0),
              0u);
    c.run("port 0");
    c.run("start");
    const std::uint16_t port = c.bed().dialog->service().boundPort();
    // The rates need two timer messages, one to open a period and one to close it. Both are
    // posted, so each needs dispatchPending() before it takes effect.
    c.bed().queue.post(WM_TIMER, IDT_FIGURES);  // a period starts
    c.bed().queue.dispatchPending();
    Site alpha(loopback(2));
    Site intruder(loopback(4));
    c.bed().login(alpha, port, "alpha");
    // The name is registered but the sender's address is not the one it logged in from, so this
    // logout is refused. It counts in in= and refused=, while logouts stays 0 and sites stays 1.
    intruder.send(port, build(Opcode::Logout, 0, sitePeer("alpha")));
    ASSERT_TRUE(c.bed().pumpUntil(
        [&] { return c.bed().dialog->service().stats().totals().datagramsRefused == 1; }));
    // Time is moved by hand to make the period exactly 1000 ms: the login and the refused logout
    // are 2 datagrams in one second, hence in/s=2.0.
    c.bed().clock.advance(1000);
    c.bed().queue.post(WM_TIMER, IDT_FIGURES);  // the period ends: 2 in, 2 out in a second
    c.bed().queue.dispatchPending();
    const std::string stats = c.run("stats");
    EXPECT_EQ(stats.rfind("stats: sites=1 logins=1 logouts=0 timeouts=0 connects=0 relay=0/32 "
                          "in/s=2.0 out/s=2.0 in=2 out=2 refused=1 malformed=0 rss_kib=",
                          0),
              0u)
        << stats;
    // The first line end found is the last character, so there is no other one before it.
    EXPECT_EQ(stats.find('\n'), stats.size() - 1);  // one line
}

TEST(ServerConsole, MessageBoxesArePrintedWithoutTheirLineEnd) {
    ConsoleBed c;
    // This socket keeps its port occupied, so the service's bind() to the same port fails with 98,
    // EADDRINUSE on Linux. The caption then still reads Start, as nothing is running.
    Site holder(0, 0);
    c.run("port " + std::to_string(holder.port()));
    EXPECT_EQ(c.run("start"), "message: bind() failed 98\ncaption: Start\n");
    c.run("stun ");  // an error: nothing typed
    // The command cannot empty the field, because "stun " without a name is a parse error. The
    // text is therefore set directly on the dialog to reach the message for an empty server name.
    c.bed().dialog->setStunServerText("");
    EXPECT_EQ(c.run("get-public-ip"), "stun query: \nmessage: Invalid URL:\n");
}

// A flood of one log line: the console prints it once, then its count when the timer reports it
// (under systemd that is what the journal gets).
TEST(ServerConsole, PrintsAFloodOfOneLineOnceWithItsCount) {
    // The report interval is cut to 20 ms so that the test does not wait long for the count.
    ConsoleBed c([](ServerDialogOptions& o) { o.logRepeatReportMs = 20; });
    const std::size_t before = c.output().size();
    constexpr int kFlood = 5000;
    // Posting only queues the messages; they are handled in the pumpUntil() below. The first
    // prints the line and the other 4999 are counted, which is why the expected number is kFlood -
    // 1.
    for (int i = 0; i < kFlood; ++i) c.bed().queue.post(WM_CONNECT_FORWARDED);
    const std::string expected =
        "log: Foward p2p_connect.\n"
        "log: (last line repeated " +
        std::to_string(kFlood - 1) + " times)\n";
    // Waits for the length and not for the text, so that a wrong text shows up as a readable
    // difference in the next check.
    ASSERT_TRUE(c.bed().pumpUntil([&] { return c.output().size() >= before + expected.size(); }));
    EXPECT_EQ(c.output().substr(before), expected);
    const std::string status = c.run("status");
    // The dialog's log is condensed in the same way: two lines, the text and its count, instead of
    // 5000.
    EXPECT_NE(status.find("message log: 2 lines\n  Foward p2p_connect.\n"
                          "  (last line repeated " +
                          std::to_string(kFlood - 1) + " times)\n"),
              std::string::npos)
        << status;
}

// The service's threads on the command line: one per core without the option, else the number
// given, from 1 to 64.
TEST(ServerConsoleOptions, TheServiceThreadsAreTakenOutOfTheCommandLine) {
    // A row with an error has 0 threads as filler; the count is compared only when no error is
    // expected.
    const struct {
        std::vector<const char*> args;
        std::size_t threads;
        std::string error;
    } cases[] = {
        {{"--headless"}, defaultServiceThreads(), ""},
        {{"--threads", "1"}, 1, ""},
        {{"--threads=64", "--start"}, 64, ""},
        {{"--threads", "0"}, 0, "--threads needs a number from 1 to 64, got '0'"},
        {{"--threads", "65"}, 0, "--threads needs a number from 1 to 64, got '65'"},
        {{"--threads"}, 0, "--threads needs a value"},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{"Brisel_Server"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args.front());
        const LimitArguments got = takeLimitArguments(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(got.error, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(got.serviceThreads, c.threads);
        }
    }
    // The default depends on the machine that runs the test, so only its range can be checked. It
    // must itself lie within the limits that the option enforces.
    EXPECT_GE(defaultServiceThreads(), 1u);
    EXPECT_LE(defaultServiceThreads(), kMaxServiceThreads);
    EXPECT_NE(programHelp().find("--threads N"), std::string::npos);
}

}  // namespace
}  // namespace brisel
