#include "server/console/console_commands.h"

#include <cctype>

#include "common/console/line_console.h"
#include "common/wire/field_text.h"
#include "common/wire/ipv4_address.h"
#include "server/figures_reporter.h"

namespace brisel::server_console {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && (isBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

ParseError noArgument(std::string_view word) {
    return {"'" + std::string(word) + "' takes no argument"};
}

constexpr std::string_view kMetricsPortOption = "--metrics-port";
constexpr std::string_view kMetricsAddressOption = "--metrics-address";

}  // namespace

MetricsArguments takeMetricsArguments(int argc, const char* const* argv) {
    MetricsArguments result;
    std::optional<std::string_view> portText;
    std::optional<std::string_view> addressText;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        std::optional<std::string_view>* target = nullptr;
        std::string_view option;
        for (const std::string_view name : {kMetricsPortOption, kMetricsAddressOption}) {
            if (arg == name || (arg.starts_with(name) && arg.substr(name.size()).starts_with('='))) {
                option = name;
                target = name == kMetricsPortOption ? &portText : &addressText;
            }
        }
        if (i == 0 || target == nullptr) {
            result.rest.push_back(argv[i]);
            continue;
        }
        if (arg.size() > option.size()) {
            *target = arg.substr(option.size() + 1);
        } else if (i + 1 < argc) {
            *target = std::string_view(argv[++i]);
        } else {
            result.error = std::string(option) + " needs a value";
            return result;
        }
    }
    if (!portText) {
        if (addressText) result.error = "--metrics-address needs --metrics-port";
        return result;
    }
    const std::optional<std::uint32_t> port = parseUnsigned32(*portText);
    if (!port || *port < 1 || *port > 65535) {
        result.error = "--metrics-port needs a port number from 1 to 65535, got '" +
                       std::string(*portText) + "'";
        return result;
    }
    const std::string_view address = addressText.value_or(kDefaultMetricsAddress);
    const std::optional<std::uint32_t> addressNet = parseIpv4(address);
    if (!addressNet) {
        result.error = "--metrics-address needs an IPv4 address, got '" + std::string(address) + "'";
        return result;
    }
    result.listen = MetricsListen{*addressNet, static_cast<std::uint16_t>(*port)};
    return result;
}

std::variant<Command, ParseError> parseCommand(std::string_view line) {
    line = trim(line);
    if (line.empty()) return Command{EmptyLine{}};
    std::size_t end = 0;
    while (end < line.size() && !isBlank(line[end])) ++end;
    const std::string_view word = line.substr(0, end);
    const std::string_view arg = trim(line.substr(end));

    auto bare = [&](Command c) -> std::variant<Command, ParseError> {
        if (!arg.empty()) return noArgument(word);
        return c;
    };

    if (word == "start" || word == "stop") return bare(StartStopCmd{});
    if (word == "get-public-ip") return bare(GetPublicIpCmd{});
    if (word == "devices") return bare(DevicesCmd{});
    if (word == "clients") return bare(ClientsCmd{});
    if (word == "routes") return bare(RoutesCmd{});
    if (word == "clear-clients") return bare(ClearClientsCmd{});
    if (word == "clear-messages") return bare(ClearMessagesCmd{});
    if (word == "status") return bare(StatusCmd{});
    if (word == "stats") return bare(StatsCmd{});
    if (word == "help") return bare(HelpCmd{});
    if (word == "exit") return bare(ExitCmd{});
    if (word == "port") {
        if (arg.empty()) return ParseError{"port needs the argument N (the service port)"};
        if (!allDigits(arg)) {
            return ParseError{"port: N must be digits only, got '" + std::string(arg) + "'"};
        }
        return Command{PortCmd{std::string(arg)}};
    }
    if (word == "stun") {
        if (arg.empty()) return ParseError{"stun needs the argument NAME (a STUN server)"};
        return Command{StunCmd{std::string(arg)}};
    }
    if (word == "relay") {
        if (arg.empty()) return ParseError{"relay needs the argument N (a device row)"};
        if (!allDigits(arg) || arg.size() > 6 || std::stoi(std::string(arg)) < 1) {
            return ParseError{"relay: N must be a row number from 1, got '" + std::string(arg) +
                              "'"};
        }
        return Command{RelayCmd{std::stoi(std::string(arg))}};
    }
    return ParseError{"unknown command '" + std::string(word) + "' (try help)"};
}

const char* commandHelp() {
    return "Commands (one per line; end of input is exit):\n"
           "  start | stop      press the Start/Stop button, whatever its caption says\n"
           "  port N            type N into the service port field (read at the next Start)\n"
           "  stun NAME         type NAME into the STUN server box\n"
           "  get-public-ip     ask the STUN server for the public address (saved to server.txt)\n"
           "  devices           the device list\n"
           "  relay N           make the device in row N (from 1) the relay device\n"
           "  clients           the logged-in clients\n"
           "  routes            the forward routes of the relay\n"
           "  clear-clients     empty the clients list and the client registry\n"
           "  clear-messages    empty the message log\n"
           "  status            every field, caption and list at once\n"
           "  stats             the operator's figures on one line: 'stats: sites=N ...'\n"
           "  help              this text\n"
           "  exit              the Exit button: stop the service if it runs, and leave\n";
}

std::string programHelp() {
    return std::string(
               "Usage: Brisel_Server [--headless] [--start]\n"
               "\n"
               "The Brisel rendezvous server: logs sites in, tells them about each other,\n"
               "forwards their connect requests and relays audio through its relay device.\n"
               "It reads and writes server.txt (public address, service port) in the current\n"
               "directory and uses UDP ports 7002 (service, see server.txt), 19002 (devices\n"
               "and STUN), 9887 (device announcements) and 14367-14398 (relay slots).\n"
               "\n"
               "  --headless   run with a line console on stdin/stdout instead of the window\n"
               "               (without a display the window cannot open: use this)\n"
               "  --start      press Start once at launch (to run as a service)\n"
               "  --metrics-port PORT\n"
               "               serve the figures for Prometheus at http://ADDRESS:PORT/metrics\n"
               "               (off without this option)\n"
               "  --metrics-address ADDRESS\n"
               "               the IPv4 address the figures are served on (default 127.0.0.1)\n"
               "  --help       this text\n"
               "  --version    print the program's name and version\n"
               "\n"
               "The console prints every line of the message log as 'log: <line>', every\n"
               "message box as 'message: <text>' and errors as 'error: <text>'. SIGINT and\n"
               "SIGTERM leave like exit.\n"
               "\n") +
           commandHelp();
}

}  // namespace brisel::server_console
