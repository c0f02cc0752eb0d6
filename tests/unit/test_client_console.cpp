/*
 * Checks the text console from typed line to printed answer. The parser is tested alone first: a
 * line becomes one command of a variant or a parse error. The remaining tests run a real client
 * dialog with the console attached, and compare the text it writes to a string stream. Device
 * announcements enter as queue messages, while server and peer datagrams go to the engine's port
 * over UDP and show in the dialog only once the test dispatches the queue. Where a login is needed
 * the order is fixed: announce, choose, login, accepted reply, then the client list.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "client/console/console_commands.h"
#include "client/console/headless_console.h"
#include "common/wire/field_text.h"
#include "client_dialog_harness.h"

namespace brisel::console {
namespace {

// Unwraps two variants in turn: the parse result must hold a Command, and that Command must hold a
// T. A mismatch is recorded with EXPECT, since gtest's ASSERT cannot be used in a function that
// returns a value. A default T then comes back, so that std::get does not throw and the caller's
// other checks still run.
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
    // Rows stay as typed, counted from 1; the parser does not turn them into indexes.
    EXPECT_EQ(expectCommand<ChooseCmd>("choose 2").row, 2);
    // A name is the rest of the line, so inner spaces need no quotes; a surrounding pair of quotes
    // is dropped, as the next check shows.
    EXPECT_EQ(expectCommand<SelectCmd>("select Stage Left").name, "Stage Left");
    EXPECT_EQ(expectCommand<SelectCmd>("select \"B\"").name, "B");
    EXPECT_EQ(expectCommand<TxCmd>("tx A").name, "A");
    // Extra blanks before the name and a trailing blank and carriage return are cut off, so a line
    // with a CR LF ending gives the same name.
    EXPECT_EQ(expectCommand<RxCmd>("rx  B \r").name, "B");
    DragCmd drag = expectCommand<DragCmd>("drag 3 5");
    EXPECT_EQ(drag.txRow, 3);
    EXPECT_EQ(drag.rxRow, 5);
    // Clock modes, unlike rows, are counted from 0, and are typed by their full name with or
    // without quotes.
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
    expectCommand<LinksCmd>("links");
    expectCommand<NatCmd>("nat");
    EXPECT_EQ(expectCommand<HistoryCmd>("history Stage Left").name, "Stage Left");
    expectCommand<HelpCmd>("help");
    expectCommand<ExitCmd>("exit");
    // A line of blanks is a command of its own and not an error, so pressing Enter on an empty
    // prompt brings no complaint.
    expectCommand<EmptyLine>("   ");
}

TEST(ClientConsoleCommands, RejectsUnknownCommandsAndBadArguments) {
    // The lines cover a missing argument, one too many, a malformed address or number, row 0 (rows
    // start at 1), a row number that is too long, and a clock name that is not matched in full.
    for (const char* line : {"frobnicate",
                             "server",
                             "server 1.2.3 7002",
                             "server 1.2.3.4",
                             "server 1.2.3.4 70a2",
                             "server 1.2.3.4 -1",
                             "choose",
                             "choose 0",
                             "choose x",
                             "select",
                             "tx",
                             "drag 1",
                             "drag 0 1",
                             "drag 1 b",
                             "clock",
                             "clock recovery",
                             "login now",
                             "exit 1",
                             "server 1.2.3.4 7002 9",
                             "server 1.2.3.4.5 7002",
                             "choose 1 2",
                             "choose 1234567",
                             "drag 1 2 3",
                             "status now",
                             "clock Fast"}) {
        auto parsed = parseCommand(line);
        // This has to be an ASSERT: std::get on the next line would throw if the line had parsed
        // as a command.
        ASSERT_TRUE(std::holds_alternative<ParseError>(parsed)) << line;
        EXPECT_FALSE(std::get<ParseError>(parsed).text.empty());
    }
}

}  // namespace
}  // namespace brisel::console

// The console on a dialog of its own, run on the test's thread (the queue's owner).
namespace brisel::console {
namespace {

// Owns everything a console needs and wires it together. The options and the queue's handler hold
// pointers into this object, so it must stay where it was built.
struct ConsoleBed {
    ConsoleBed() : network(net), console(out, queue) {
        // The process id keeps test processes running side by side off the same file. The file is
        // removed before the dialog starts, so leftovers of an earlier bed cannot fill in the
        // server fields.
        options.settingsPath = std::filesystem::temp_directory_path() /
                               ("brisel_console_" + std::to_string(::getpid()) + ".txt");
        std::filesystem::remove(options.settingsPath);
        options.clock = &clock;
        options.network = &network;
        // With discovery off, the tests hand in announcements themselves as WM_DISCOVERY_DATAGRAM
        // messages, so a device appears exactly when a test wants it.
        options.startDiscovery = false;
        // A constant in place of random numbers keeps runs repeatable.
        options.random = [] { return 5u; };
        dialog = std::make_unique<CBrisel_ClientDlg>(queue, console, options);
        // Messages go to the console first, not straight to the dialog; this is how it can print
        // what a message changed. The handler is set before the dialog initialises, so messages
        // handled from then on find it.
        queue.setHandler([this](Message& m) { return console.handleMessage(m); });
        dialog->OnInitDialog();
        console.attach(*dialog);
    }
    ~ConsoleBed() {
        // The dialog goes first, while the queue, console, clock and network it was given are
        // still alive. The settings file is removed after that, when no dialog is left to write
        // it.
        dialog.reset();
        std::filesystem::remove(options.settingsPath);
    }
    // Runs the lines and returns what they printed.
    std::string run(std::initializer_list<const char*> lines) {
        // Clearing here means the result holds only what these lines print; text from messages
        // handled earlier is dropped. The queue is not dispatched here, so effects that arrive
        // from the engine need a dispatchPending of their own.
        out.str("");
        for (const char* line : lines) console.execute(line);
        return out.str();
    }

    // Declaration order is construction order: the network is built from the net, the queue from
    // the clock, and the console from the stream and the queue. Moving one above what it uses
    // would hand it an object not yet constructed.
    test::TestNet net;
    ManualClock clock;
    MessageQueue queue{clock};
    test::FakeNetwork network;
    std::ostringstream out;
    HeadlessConsole console;
    ClientDialogOptions options;
    std::unique_ptr<CBrisel_ClientDlg> dialog;
};

TEST(ClientHeadlessConsole, AnswersCommandsAndReportsWhatCannotBeDone) {
    ConsoleBed b;
    // Nothing has been announced yet, so all six commands fail, with one error line for each and
    // no early stop after the first.
    EXPECT_EQ(b.run({"choose 1", "login", "connect", "select B", "tx B", "drag 1 1"}),
              "error: no device row 1\n"
              "error: the Login button is disabled\n"
              "error: the P2P Connect button is disabled\n"
              "error: no remote device B\n"
              "error: the TX combo has no B\n"
              "error: no TX channel row 1\n");
    EXPECT_EQ(b.run({"bogus 1"}), "error: unknown command 'bogus' (try 'help')\n");

    test::FakeDevice device(b.net.device(0), "Stage", 2, 2);
    auto bytes = device.announcement();
    // The notice only points at the announcement, so both locals must outlive the send below. They
    // do, because send returns after the handler has run; the output is checked right after it
    // with no dispatch.
    DiscoveryNotice notice{device.address(), static_cast<std::uint32_t>(bytes.size()), 0,
                           bytes.data()};
    b.out.str("");
    b.queue.send(WM_DISCOVERY_DATAGRAM, 0, reinterpret_cast<std::intptr_t>(&notice));
    EXPECT_EQ(b.out.str(), "device: 1 | Stage | " + formatIpv4(device.address()) + " | 1205\n");

    const std::string chosen = b.run({"choose 1"});
    EXPECT_EQ(chosen, "current device: Stage\nlogin button: enabled\n");
    // The command prints the button as disabled because a login is now under way; no server needs
    // to answer for that.
    EXPECT_EQ(b.run({"server 192.0.2.80 7002", "login"}),
              "server fields: 192.0.2.80 7002\nlogin button: disabled\n");
    EXPECT_EQ(b.run({"exit"}), "");
    EXPECT_TRUE(b.dialog->ended());
}

TEST(ClientHeadlessConsole, LinksCommandListsTheLinks) {
    ConsoleBed b;
    EXPECT_EQ(b.run({"links"}), "links: 0\n");
    // The blanks around the word pick out the entry in the help list rather than a mention inside
    // a sentence.
    EXPECT_NE(std::string(commandHelp()).find("  links "), std::string::npos);
}

// A site that came back from another address is a notice line; the answer is a command, refused
// for a site that waits for none. The name is shown escaped.
TEST(ClientHeadlessConsole, ASiteBackFromElsewhereIsANoticeAndTrustOrForgetAnswerIt) {
    ConsoleBed b;
    b.out.str("");
    // The empty optional means that no answer is known yet: the console cannot wait for a reply
    // here, so it prints the two commands that give one later.
    const std::optional<bool> answer =
        b.console.askSiteCameBack(shownText("Bra\x1bvo"), "198.18.2.1", "198.18.1.2", "?");
    EXPECT_FALSE(answer.has_value());
    EXPECT_EQ(b.out.str(),
              "notice: Bra\\x1bvo came back from 198.18.2.1 (was 198.18.1.2): 'trust Bra\\x1bvo' "
              "links again, 'forget Bra\\x1bvo' drops its link\n");
    // The question above was put to the console directly, so the dialog has no waiting site, and
    // the plain name Bravo is refused.
    EXPECT_EQ(b.run({"trust Bravo"}), "error: no site Bravo waits for an answer\n");
    EXPECT_EQ(b.run({"forget Bravo"}), "error: no site Bravo waits for an answer\n");
    EXPECT_NE(std::string(commandHelp()).find("  trust NAME, forget NAME "), std::string::npos);
}

TEST(ClientHeadlessConsole, NatCommandSaysWhatItRestsOn) {
    // Before the login nothing is seen; the status shows it with the (unknown) own address.
    ConsoleBed b;
    EXPECT_EQ(b.run({"nat"}),
              "nat: unknown\nnat address: -\nnat rests on: nothing seen yet (not logged in)\n"
              "nat means: nothing is known yet of how direct links will go\n");
    // The newlines on both sides pin the whole line: in the status the address comes first, as a
    // dash while unknown, then the kind.
    EXPECT_NE(b.run({"status"}).find("\nnat: - | unknown\n"), std::string::npos);
    EXPECT_NE(std::string(commandHelp()).find("  nat "), std::string::npos);
}

TEST(ClientHeadlessConsole, StatusShowsEveryFieldAndList) {
    ConsoleBed b;
    const std::string status = b.run({"clock Recovery Clock", "status"});
    // The lines are looked up one by one, so their order in the status is not checked.
    for (const char* line :
         {"clock mode: Recovery Clock\n", "status:\n", "server address field: 0.0.0.0\n",
          "server port field: 0\n", "current device: \n", "engine port: 14345\n",
          "login button: disabled\n", "p2p button: P2P Connect (disabled)\n", "peer address: \n",
          "relay ports: tx 0 rx 0\n", "pending pairs: 0\n", "devices: 0\n", "remote devices: 0\n",
          "tx combo: \n", "rx combo: \n", "tx channels: 0\n", "rx channels: 0\n", "end status\n"}) {
        EXPECT_NE(status.find(line), std::string::npos) << line;
    }
    EXPECT_NE(status.find("lan address: " + formatIpv4(b.net.lan()) + " dialog port 19001\n"),
              std::string::npos);
}

// Names from the network (a device's announcement, the sites of the server's list) carry line
// ends and ESC bytes: every console line shows them escaped, none of them can forge a line,
// clear the screen or colour the output.
TEST(ClientHeadlessConsole, NamesFromTheNetworkAreShownEscaped) {
    ConsoleBed b;
    const std::string deviceName = "Stage\x1b[2J";
    test::FakeDevice device(b.net.device(0), deviceName, 2, 2);
    auto bytes = device.announcement();
    DiscoveryNotice notice{device.address(), static_cast<std::uint32_t>(bytes.size()), 0,
                           bytes.data()};
    b.queue.send(WM_DISCOVERY_DATAGRAM, 0, reinterpret_cast<std::intptr_t>(&notice));
    EXPECT_EQ(b.run({"choose 1"}), "current device: Stage\\x1b[2J\nlogin button: enabled\n");
    // Port 0 lets the system pick a free port, which is then read back for the server command.
    test::Endpoint server(b.net.server(), 0);
    const std::string serverLine = "server " + formatIpv4(server.address()) + " " +
                                   std::to_string(server.port());
    b.run({serverLine.c_str(), "login"});
    auto logins = device.waitForRawSends('e');
    ASSERT_FALSE(logins.empty());
    // The login record that left through the device is reused as this site's own entry. With the
    // public address filled in, it serves as both the accepted reply and the own row of the list.
    PeerInfo own = readPeerInfo(logins.back().payload).value();
    own.publicAddress = ipv4FromOctets(198, 51, 100, 7);
    own.publicPort = 40001;
    // The leading line feed would start a line of its own, "stats: x", if it were printed raw.
    // Escaped, it becomes the four characters \x0a in the middle of a line.
    const std::string forged = "\nstats: x\x1b[31m";
    const std::string shown = "\\x0astats: x\\x1b[31m";
    const PeerInfo peer = test::siteRecord(forged, 0, 40100, b.net.peer(0));
    const std::uint16_t enginePort = b.dialog->engine().port();
    server.sendTo(b.net.lan(), enginePort, build(Opcode::LoginAccepted, 0, own));
    server.sendTo(b.net.lan(), enginePort, buildClientList(std::vector<PeerInfo>{own, peer}));
    // The handler runs on this thread, so the wait has to dispatch the queue itself or the list
    // would never arrive. Two sites were sent but one is expected, as the own site is left out.
    ASSERT_TRUE(test::eventually([&] {
        b.queue.dispatchPending();
        return b.dialog->remoteDevices().items.size() == 1;
    }));
    EXPECT_EQ(b.dialog->remoteDevices().items[0], SiteName(forged));  // kept byte for byte
    EXPECT_NE(b.out.str().find("peers: " + shown + "\n"), std::string::npos) << b.out.str();
    EXPECT_EQ(b.run({"peers"}), "remote devices: 1\nremote 1 | " + shown + "\n");

    b.out.str("");
    b.dialog->selectRemoteDevice(0);
    // The loop runs once more than kConnectRetries: the earlier failures use up the retries and
    // the last one is reported.
    for (int i = 0; i <= kConnectRetries; ++i) b.queue.send(WM_PEER_CONNECT_FAILED);
    const std::string failed = b.out.str();
    EXPECT_NE(failed.find("message: Failed to connec to " + shown + "\nreason " + shown + ": "),
              std::string::npos)
        << failed;

    const std::string status = b.run({"status"});
    EXPECT_NE(status.find("\ncurrent device: Stage\\x1b[2J\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nremote 1 | " + shown + " | selected\n"), std::string::npos)
        << status;
    for (const std::string& out : {failed, status}) {
        EXPECT_EQ(out.find("\nstats:"), std::string::npos) << out;
        for (const char ch : out) {
            // The cast matters where char is signed: a byte such as 0xC3 would be -61 and fail the
            // comparison, though it is no control byte.
            EXPECT_TRUE(static_cast<unsigned char>(ch) >= 0x20 || ch == '\n')
                << "byte " << static_cast<int>(static_cast<unsigned char>(ch));
        }
    }
}

// A reported connect failure: a line says why and a hint names the commands of a relayed route;
// a repeated failure asks about the relay, which the console answers No; `links` says why a
// failed link failed after its rows.
TEST(ClientHeadlessConsole, AReportedConnectFailureSaysWhyAndHowToRelay) {
    ConsoleBed b;
    test::FakeDevice device(b.net.device(0), "Stage", 2, 2);
    auto bytes = device.announcement();
    DiscoveryNotice notice{device.address(), static_cast<std::uint32_t>(bytes.size()), 0,
                           bytes.data()};
    b.queue.send(WM_DISCOVERY_DATAGRAM, 0, reinterpret_cast<std::intptr_t>(&notice));
    test::Endpoint server(b.net.server(), 0);
    const std::string serverLine = "server " + formatIpv4(server.address()) + " " +
                                   std::to_string(server.port());
    b.run({"choose 1", serverLine.c_str(), "login"});
    auto logins = device.waitForRawSends('e');
    ASSERT_FALSE(logins.empty());
    PeerInfo own = readPeerInfo(logins.back().payload).value();
    own.publicAddress = ipv4FromOctets(198, 51, 100, 7);
    own.publicPort = 40001;
    // B's public address 0: a connect towards it fails at once.
    const PeerInfo peerB = test::siteRecord("B", 0, 40100, b.net.peer(0));
    const std::uint16_t enginePort = b.dialog->engine().port();
    server.sendTo(b.net.lan(), enginePort, build(Opcode::LoginAccepted, 0, own));
    const std::vector<PeerInfo> sites = {own, peerB};
    server.sendTo(b.net.lan(), enginePort, buildClientList(sites));
    ASSERT_TRUE(test::eventually([&] {
        b.queue.dispatchPending();
        return b.dialog->remoteDevices().items.size() == 1;
    }));
    b.run({"select B"});

    // Plays one full round of failed attempts, retries included, and returns only what that round
    // printed. No datagram is involved, so the dialog's counting is tested apart from the engine.
    const auto reportedFailure = [&] {
        b.out.str("");
        for (int i = 0; i <= kConnectRetries; ++i) b.queue.send(WM_PEER_CONNECT_FAILED);
        return b.out.str();
    };
    const std::string first = reportedFailure();
    const std::string why = b.dialog->linkFailureText(SiteName("B"));
    // rfind from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(why.rfind("B never answered the probes", 0), 0u) << why;
    EXPECT_NE(first.find("message: Failed to connec to B\nreason B: " + why + "\n"
                         "hint: a route with B goes through the server's relay: 'select B', "
                         "'tx NAME' and 'rx NAME' for the two sites, 'drag T R' for each channel "
                         "pair, then 'set-route'\n"),
              std::string::npos)
        << first;
    EXPECT_EQ(first.find("question: "), std::string::npos);

    const std::string second = reportedFailure();
    // The question repeats the reason read after the first round, so the text must not change
    // between the two reports.
    EXPECT_NE(second.find("question: " + why + " Use the relay for routes with B?\n"),
              std::string::npos)
        << second;
    EXPECT_EQ(second.find("message: "), std::string::npos) << second;
    // The No leaves nothing behind: no channel pair is waiting for a route.
    EXPECT_EQ(b.dialog->pendingPairs().count(), 0);

    // A connect that fails in the engine: the link is failed, and `links` says why.
    b.run({"connect"});
    ASSERT_TRUE(test::eventually([&] {
        b.queue.dispatchPending();
        const auto links = b.dialog->engine().linkStates();
        // The list may still be empty on early passes, so that is tested before the first element
        // is read.
        return !links.empty() && links[0].second.kind == LinkKind::Failed;
    }));
    const std::string links = b.run({"links"});
    EXPECT_NE(links.find("\nreason B: " + b.dialog->linkFailureText(SiteName("B")) + "\n"),
              std::string::npos)
        << links;
}

// `history NAME`: the round trip of one link as text; a site without a link is an error. A link
// the peer made (its probe after its connect request) is marked when it came up.
TEST(ClientHeadlessConsole, HistoryPrintsTheRoundTripOfOneLink) {
    ConsoleBed b;
    EXPECT_NE(std::string(commandHelp()).find("  history NAME "), std::string::npos);
    EXPECT_EQ(b.run({"history", "history B"}),
              "error: usage: history NAME\nerror: no link to B\n");

    test::FakeDevice device(b.net.device(0), "Stage", 2, 2);
    auto bytes = device.announcement();
    DiscoveryNotice notice{device.address(), static_cast<std::uint32_t>(bytes.size()), 0,
                           bytes.data()};
    b.queue.send(WM_DISCOVERY_DATAGRAM, 0, reinterpret_cast<std::intptr_t>(&notice));
    test::Endpoint server(b.net.server(), 0);
    const std::string serverLine = "server " + formatIpv4(server.address()) + " " +
                                   std::to_string(server.port());
    b.run({"choose 1", serverLine.c_str(), "login"});
    auto logins = device.waitForRawSends('e');
    ASSERT_FALSE(logins.empty());
    PeerInfo own = readPeerInfo(logins.back().payload).value();
    own.publicAddress = ipv4FromOctets(198, 51, 100, 7);
    own.publicPort = 40001;
    test::Endpoint peer(b.net.peer(0), 0);
    // The record carries the real address and port of the peer's socket, so the probe sent from it
    // below matches the site in the list.
    const PeerInfo peerB = test::siteRecord("B", peer.address(), peer.port());
    const std::uint16_t enginePort = b.dialog->engine().port();
    server.sendTo(b.net.lan(), enginePort, build(Opcode::LoginAccepted, 0, own));
    const std::vector<PeerInfo> sites = {own, peerB};
    server.sendTo(b.net.lan(), enginePort, buildClientList(sites));
    ASSERT_TRUE(test::eventually([&] {
        b.queue.dispatchPending();
        return b.dialog->remoteDevices().items.size() == 1;
    }));
    server.sendTo(b.net.lan(), enginePort, build(Opcode::ConnectRequest, kReachModeProbe, peerB));
    // Server and peer send from different sockets, and UDP keeps no order between them. Waiting
    // for the device's 'l' send shows that the connect request was handled before the probe
    // leaves.
    ASSERT_FALSE(device.waitForRawSends('l').empty());
    peer.sendTo(b.net.lan(), enginePort, build(Opcode::Probe, 0, peerB));
    ASSERT_TRUE(test::eventually([&] {
        b.queue.dispatchPending();
        const auto links = b.dialog->links();
        return !links.empty() && links[0].second.kind == LinkKind::Direct;
    }));
    // The manual clock stands still until advanced, so the age is exact: a link that came up 2500
    // ms ago prints as -2.5 s.
    b.clock.advance(2500);
    EXPECT_EQ(b.run({"history B"}), "history B: 0 answers, 1 marks in the last 600 s\n"
                                    "linked -2.5 s\n");
}

}  // namespace
}  // namespace brisel::console
