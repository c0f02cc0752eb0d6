// brisel-engine-site: one client site's link engine on a PC of the network test bed, driven by
// line commands, for the multi-host tests of the link engine (test_link_engine.py).
//
// It does what the client dialog does for the engine: binds the dialog socket, writes the
// forwarding filter into its device, sends every packet through that device (raw frames to
// register 0x0EFF), opens the engine on the LAN address and runs the message queue on the main
// thread. Everything it sees is printed as one JSON object per line:
//
//   {"event":"ready","enginePort":N}
//   {"event":"message","id":1042,"w":N,"l":N,"t":MS}      every message the engine raised
//   {"event":"send","op":"z","to":"a.b.c.d","port":N,"len":N,"t":MS}   every packet it sent
//   {"event":"peers","own":{...},"peers":[{...},...]}       answer to "peers"
//   {"event":"done","command":"..."}                         after every other command
//
// Commands on stdin: login, logout, connect NAME, disconnect NAME, peers, stop, open, quit.
// t is the monotonic time in milliseconds. SIGTERM, SIGINT and the end of stdin act as quit.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "client/client_messages.h"
#include "client/link_engine.h"
#include "client/device_send_path.h"
#include "common/wire/forwarding_filter.h"
#include "common/wire/ipv4_address.h"
#include "common/platform/message_queue.h"
#include "common/platform/stop_signals.h"
#include "common/platform/udp_socket.h"

using namespace brisel;

namespace {

// Marks the lines read from stdin. The handler treats every other id as a message of the engine,
// so this one must not equal any of those.
constexpr std::uint32_t kCommandMessage = WM_USER + 900;

std::mutex outputMutex;

// The lock keeps lines printed by different threads whole, and the flush lets a program that reads
// through a pipe see each event at once.
void printLine(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::cout << line << '\n' << std::flush;
}

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// sscanf returns how many groups it converted, so fewer than six gives nullopt. One digit is
// enough for a group: "a" yields 0x0a.
std::optional<MacAddress> parseMac(const std::string& text) {
    MacAddress mac{};
    unsigned v[6];
    if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) !=
        6) {
        return std::nullopt;
    }
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<std::uint8_t>(v[i]);
    return mac;
}

std::string jsonString(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string recordJson(const PeerInfo& p) {
    std::ostringstream o;
    o << "{\"name\":" << jsonString(p.name.view())
      << ",\"publicAddress\":" << jsonString(formatIpv4(p.publicAddress))
      << ",\"publicPort\":" << p.publicPort
      << ",\"peerAddress\":" << jsonString(formatIpv4(p.peerAddress))
      << ",\"peerPort\":" << p.peerPort
      << ",\"deviceAddress\":" << jsonString(formatIpv4(p.deviceAddress))
      << ",\"enginePort\":" << p.enginePort << "}";
    return o.str();
}

// Adapts the socket to the sender interface, so that the filter write and the device path both use
// the dialog socket. It holds only a reference: the socket must outlive it.
class SocketSender : public DatagramSender {
public:
    explicit SocketSender(UdpSocket& socket) : socket_(socket) {}
    void sendTo(std::uint32_t addressNet, std::uint16_t port, Bytes datagram) override {
        socket_.sendTo(addressNet, port, datagram);
    }

private:
    UdpSocket& socket_;
};

// The engine's sender: the device path, with a line printed for every packet.
class SiteOwner : public DatagramSender {
public:
    explicit SiteOwner(DeviceSendPath& path) : path_(path) {}

    // Sends first and prints afterwards, so the output does not delay this packet; t is the time
    // after the send call returned.
    void sendTo(std::uint32_t addressNet, std::uint16_t port, Bytes packet) override {
        const std::uint8_t* data = packet.data();
        const std::size_t length = packet.size();
        path_.SendThroughDevice(addressNet, port, packet);
        std::ostringstream o;
        // op is the third byte as a character and aux the fourth as a number; packets too short
        // for them give "" and 0. The int 0 in the conditional promotes data[3] to int, so a 5
        // prints as 5 and not as a control character.
        o << "{\"event\":\"send\",\"op\":"
          << jsonString(length > 2 ? std::string(1, static_cast<char>(data[2])) : "")
          << ",\"aux\":" << (length > 3 ? data[3] : 0)
          << ",\"to\":" << jsonString(formatIpv4(addressNet)) << ",\"port\":" << port
          << ",\"len\":" << length << ",\"t\":" << nowMs() << "}";
        printLine(o.str());
    }

private:
    DeviceSendPath& path_;
};

struct Options {
    std::uint32_t lanIp = 0;
    MacAddress pcMac{};
    std::uint32_t deviceIp = 0;
    MacAddress deviceMac{};
    std::string deviceName = "Brisel Device";
    int tx = 8;
    int rx = 8;
    MacAddress gatewayMac{};
    std::uint32_t serverIp = 0;
    std::uint16_t serverPort = 7002;
    std::uint16_t enginePort = 0;  // 0: drawn from 14340..14399
    std::uint16_t dialogPort = 19001;
};

// Ends the process with status 2. Because it does not return, callers may dereference their
// optional right after the test.
[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "brisel-engine-site: " << problem
              << "\nusage: brisel-engine-site --lan-ip IP --pc-mac MAC --device-ip IP "
                 "--device-mac MAC --device-name NAME --gateway-mac MAC --server IP:PORT "
                 "[--tx N] [--rx N] [--engine-port N] [--dialog-port N]\n";
    std::exit(2);
}

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Options and values are read in pairs, so an option at the very end is refused before its
        // name is looked at.
        if (i + 1 >= argc) usage("missing value of " + arg);
        const std::string value = argv[++i];
        auto ip = [&] {
            const auto v = parseIpv4(value);
            if (!v) usage("bad address for " + arg);
            return *v;
        };
        auto mac = [&] {
            const auto v = parseMac(value);
            if (!v) usage("bad MAC for " + arg);
            return *v;
        };
        if (arg == "--lan-ip") {
            o.lanIp = ip();
        } else if (arg == "--pc-mac") {
            o.pcMac = mac();
        } else if (arg == "--device-ip") {
            o.deviceIp = ip();
        } else if (arg == "--device-mac") {
            o.deviceMac = mac();
        } else if (arg == "--device-name") {
            o.deviceName = value;
        } else if (arg == "--gateway-mac") {
            o.gatewayMac = mac();
        } else if (arg == "--tx") {
            o.tx = std::stoi(value);
        } else if (arg == "--rx") {
            o.rx = std::stoi(value);
        } else if (arg == "--engine-port") {
            o.enginePort = static_cast<std::uint16_t>(std::stoi(value));
        } else if (arg == "--dialog-port") {
            o.dialogPort = static_cast<std::uint16_t>(std::stoi(value));
        } else if (arg == "--server") {
            const auto colon = value.find(':');
            if (colon == std::string::npos) usage("--server wants IP:PORT");
            const auto v = parseIpv4(value.substr(0, colon));
            if (!v) usage("bad address for --server");
            o.serverIp = *v;
            o.serverPort = static_cast<std::uint16_t>(std::stoi(value.substr(colon + 1)));
        } else {
            usage("unknown option " + arg);
        }
    }
    if (o.lanIp == 0 || o.deviceIp == 0 || o.serverIp == 0) {
        usage("--lan-ip, --device-ip and --server are needed");
    }
    return o;
}

// Reads stdin lines and posts them as commands; SIGTERM/SIGINT or the end of input posts
// "quit". Woken to end by its stop event.
void readInput(MessageQueue& queue, int signalFd, Event& stop) {
    // Carries an unfinished line from one read to the next: "log", then "in", a newline and "pe",
    // posts "login" and keeps "pe". A tail without a newline is not posted when the input ends.
    std::string pending;
    for (;;) {
        // poll skips a negative descriptor, so with a signalFd of -1 the other two are still
        // served.
        pollfd fds[3] = {
            {STDIN_FILENO, POLLIN, 0}, {signalFd, POLLIN, 0}, {stop.pollFd(), POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Tested first and left by return, not break: main sets this event after the queue has
        // ended, so no quit is posted then.
        if (fds[2].revents) return;
        if (fds[1].revents) break;
        if (fds[0].revents) {
            char buf[512];
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) break;
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                queue.post(kCommandMessage, 0, 0, pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
        }
    }
    // Must be a std::string and not a bare literal: the handler's any_cast accepts exactly the
    // stored type and throws on another.
    queue.post(kCommandMessage, 0, 0, std::string("quit"));
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);

    // Comes before the input thread is started: signals read from a descriptor have to be blocked
    // in all threads, and a new thread inherits its creator's mask.
    const int signalFd = takeStopSignals();

    UdpSocket dialogSocket;
    if (!dialogSocket.open() || !dialogSocket.bind(options.lanIp, options.dialogPort)) {
        std::cerr << "brisel-engine-site: cannot bind the dialog socket\n";
        return 1;
    }
    SocketSender sender(dialogSocket);
    // Goes straight through the socket, before the device path is set up. No reply is read here,
    // so the short sleep is the only gap before the engine opens.
    WriteForwardingFilter(sender, options.deviceIp, options.pcMac, options.lanIp);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // The order of declaration matters: path is built on sender, and owner on path. Destruction
    // runs in reverse, so the engine goes before its queue, its sender and the socket.
    DeviceSendPath path(sender);
    path.setCurrentDevice(ThroughDevice{options.deviceIp, options.deviceMac});
    path.setGatewayMac(options.gatewayMac);

    MessageQueue queue;
    SiteOwner owner(path);
    LinkEngine engine;
    std::mt19937 random(std::random_device{}());
    // Used at the start and for each open command. Without --engine-port a number is drawn every
    // time, so a reopened engine may get another port. path learns the port before the engine
    // opens and can send. A failure is only printed: the queue still runs, and open can be tried
    // again.
    auto openEngine = [&] {
        const std::uint16_t port =
            options.enginePort != 0 ? options.enginePort : drawEnginePort(random());
        path.setEnginePort(port);
        const bool ok = engine.open(LinkEngineSite{owner, queue, systemClock()}, options.lanIp, port);
        printLine(std::string("{\"event\":\"") + (ok ? "ready" : "open-failed") +
                  "\",\"enginePort\":" + std::to_string(port) + "}");
    };
    const LoginDevice device{options.deviceName, options.deviceIp,
                             static_cast<std::uint8_t>(options.tx),
                             static_cast<std::uint8_t>(options.rx), options.gatewayMac};

    queue.setHandler([&](Message& m) -> std::intptr_t {
        if (m.id != kCommandMessage) {
            printLine("{\"event\":\"message\",\"id\":" + std::to_string(m.id) +
                      ",\"w\":" + std::to_string(m.wParam) + ",\"l\":" + std::to_string(m.lParam) +
                      ",\"t\":" + std::to_string(nowMs()) + "}");
            return 0;
        }
        const std::string line = std::any_cast<std::string>(m.payload);
        std::istringstream in(line);
        std::string command;
        in >> command;
        std::string argument;
        // The rest of the line is one argument, so names may contain spaces: "connect Studio A"
        // gives "Studio A". Blanks before it are skipped.
        std::getline(in >> std::ws, argument);
        if (command == "login") {
            engine.login(device, UdpEndpoint{options.serverIp, options.serverPort});
        } else if (command == "logout") {
            engine.logout();
        } else if (command == "connect") {
            engine.connect(SiteName(argument));
        } else if (command == "disconnect") {
            engine.disconnect(SiteName(argument));
        } else if (command == "stop") {
            engine.stop();
        } else if (command == "open") {
            openEngine();
        } else if (command == "peers") {
            std::string out = "{\"event\":\"peers\",\"own\":" + recordJson(engine.ownRecord()) +
                              ",\"loggedIn\":" + (engine.loggedIn() ? "true" : "false") +
                              ",\"peers\":[";
            bool first = true;
            for (const PeerInfo& p : engine.peerList()) {
                out += (first ? "" : ",") + recordJson(p);
                first = false;
            }
            printLine(out + "]}");
            return 0;
        } else if (command == "quit") {
            // The engine is destroyed before the queue is told to shut down. Returning from this
            // branch avoids a second done line.
            engine.destroy();
            printLine("{\"event\":\"done\",\"command\":\"quit\"}");
            queue.shutdown();
            return 0;
        } else if (!command.empty()) {
            printLine("{\"event\":\"error\",\"command\":" + jsonString(line) + "}");
            return 0;
        }
        // Tells that the call returned, not that a login or connection succeeded; what the engine
        // raises is printed as message events. A blank line also ends here and is answered with an
        // empty command.
        printLine("{\"event\":\"done\",\"command\":" + jsonString(command) + "}");
        return 0;
    });

    // Runs before the input thread starts, so the ready or open-failed line comes ahead of every
    // answer to a command.
    openEngine();
    Event stopInput(Event::Reset::Manual);
    std::thread input([&] { readInput(queue, signalFd, stopInput); });
    queue.run();
    engine.destroy();
    // The order matters: the event frees the thread from a poll without timeout, join waits for it
    // to end, and only then is signalFd closed, since the thread may poll it until that point.
    stopInput.set();
    input.join();
    if (signalFd >= 0) ::close(signalFd);
    return 0;
}
