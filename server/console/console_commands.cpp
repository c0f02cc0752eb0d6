/*
 * Turns text from the operator into typed values: console lines into a Command or a ParseError,
 * and start-up options into listen settings and limits. A console line goes through parseCommand
 * to one static table, whose rows hold either a ready command or one of the read functions here,
 * which check the argument. The two option takers share takeValueOptions, which splits the command
 * line, and then do their own range checks. Errors travel as text in the result, so a caller has
 * to look at `error` before it uses the other fields. Nothing here carries a command out.
 */
#include "server/console/console_commands.h"

#include <array>
#include <functional>
#include <span>
#include <utility>

#include "common/console/line_console.h"
#include "common/wire/field_text.h"
#include "common/wire/ipv4_address.h"
#include "server/figures_reporter.h"

namespace brisel::server_console {

namespace {

using Table = CommandTable<Command>;
using Parsed = Table::Parsed;

// The argument stays text because the command stands for typing into a field: "port 07002" keeps
// its leading zero. Only the characters are checked here, not the range of the number.
Parsed readPort(std::string_view, std::string_view arg) {
    if (arg.empty()) return ParseError{"port needs the argument N (the service port)"};
    if (!allDigits(arg)) {
        return ParseError{"port: N must be digits only, got '" + std::string(arg) + "'"};
    }
    return Command{PortCmd{std::string(arg)}};
}

Parsed readStun(std::string_view, std::string_view arg) {
    if (arg.empty()) return ParseError{"stun needs the argument NAME (a STUN server)"};
    return Command{StunCmd{std::string(arg)}};
}

// Gives a row number of at least 1. Whether the device list has that many rows is not known here,
// so whoever carries out the command has to check the upper end.
Parsed readRelay(std::string_view, std::string_view arg) {
    if (arg.empty()) return ParseError{"relay needs the argument N (a device row)"};
    // The order of the tests matters: std::stoi throws on text that is not a number and on one too
    // big for int, so it runs only after the digit test and the six-character bound. "999999"
    // passes, "0" is refused by the last test, and "0000001" is refused for its length although
    // its value is 1.
    if (!allDigits(arg) || arg.size() > 6 || std::stoi(std::string(arg)) < 1) {
        return ParseError{"relay: N must be a row number from 1, got '" + std::string(arg) + "'"};
    }
    return Command{RelayCmd{std::stoi(std::string(arg))}};
}

// Serves both site commands, so the command word is passed in to head the error text and to pick
// the result.
Parsed readSiteName(std::string_view word, std::string_view arg) {
    if (arg.empty()) return ParseError{std::string(word) + " needs the argument NAME (a site name)"};
    if (arg.size() > SiteName::kMaxLength) {
        return ParseError{std::string(word) + ": NAME has at most 31 characters"};
    }
    // Any word other than "site-add" ends as a removal, so a further table row that uses this
    // function needs its own branch here.
    if (word == "site-add") return Command{SiteAddCmd{std::string(arg)}};
    return Command{SiteRemoveCmd{std::string(arg)}};
}

// The command line with the options that take a value ("--name VALUE" or "--name=VALUE") taken
// out: the other arguments in order (the program name first), the options' values in order,
// and, when one lacks its value, the error that says so.
struct ValueOptions {
    // These pointers, and the views in `values`, refer to the caller's argv text and copy nothing,
    // so argv has to outlive the result.
    std::vector<const char*> rest;
    std::vector<std::pair<std::string_view, std::string_view>> values;
    std::string error;
};

// Splits the command line in one pass without judging the values; an argument that matches no name
// goes to `rest` untouched, for another reader to accept or refuse. Since `rest` keeps the program
// name first, it has the shape of an argv and can be handed to the next taker.
ValueOptions takeValueOptions(int argc, const char* const* argv,
                              std::span<const std::string_view> names) {
    ValueOptions result;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        std::optional<std::string_view> option;
        for (const std::string_view name : names) {
            // The '=' has to follow the name directly, so "--threads=4" matches "--threads" but
            // "--threadsafe" does not and stays in `rest`.
            if (arg == name || (arg.starts_with(name) && arg.substr(name.size()).starts_with('='))) {
                option = name;
            }
        }
        // The program name is kept even if it happens to read like an option.
        if (i == 0 || !option) {
            result.rest.push_back(argv[i]);
            continue;
        }
        // A match longer than the name can only be the "=" form. For "--threads=4" the name has 9
        // characters, so the value starts at position 10 and is "4"; "--threads=" gives an empty
        // value, which is left to the caller to judge.
        if (arg.size() > option->size()) {
            result.values.emplace_back(*option, arg.substr(option->size() + 1));
        } else if (i + 1 < argc) {
            // The increment steps over the value so that the loop does not read it again as an
            // argument. The next argument is taken whatever it looks like, even if it starts with
            // "--".
            result.values.emplace_back(*option, std::string_view(argv[++i]));
        } else {
            // The scan stops here, with `rest` and `values` filled only up to this point.
            result.error = std::string(*option) + " needs a value";
            return result;
        }
    }
    return result;
}

constexpr std::string_view kMetricsPortOption = "--metrics-port";
constexpr std::string_view kMetricsAddressOption = "--metrics-address";

}  // namespace

// `listen` is set only at the very end, after both values have passed, so a result with an error
// never carries half an endpoint.
MetricsArguments takeMetricsArguments(int argc, const char* const* argv) {
    const std::string_view names[] = {kMetricsPortOption, kMetricsAddressOption};
    ValueOptions taken = takeValueOptions(argc, argv, names);
    MetricsArguments result;
    result.rest = std::move(taken.rest);
    result.error = std::move(taken.error);
    if (!result.error.empty()) return result;
    std::optional<std::string_view> portText;
    std::optional<std::string_view> addressText;
    // A repeated option overwrites the earlier value, and only the last one is checked:
    // "--metrics-port 0 --metrics-port 9000" gives port 9000.
    for (const auto& [option, value] : taken.values) {
        (option == kMetricsPortOption ? portText : addressText) = value;
    }
    // With neither option given, this returns an empty error and no `listen`, which is the normal
    // case of the endpoint being off.
    if (!portText) {
        if (addressText) result.error = "--metrics-address needs --metrics-port";
        return result;
    }
    // The number is read in 32 bits and checked before it is narrowed; cast straight to 16 bits,
    // 70000 would turn into port 4464.
    const std::optional<std::uint32_t> port = parseUnsigned32(*portText);
    if (!port || *port < 1 || *port > 65535) {
        result.error = "--metrics-port needs a port number from 1 to 65535, got '" +
                       std::string(*portText) + "'";
        return result;
    }
    // The default goes through the same parse as a typed address, so it has to be valid IPv4 text
    // too.
    const std::string_view address = addressText.value_or(kDefaultMetricsAddress);
    const std::optional<std::uint32_t> addressNet = parseIpv4(address);
    if (!addressNet) {
        result.error = "--metrics-address needs an IPv4 address, got '" + std::string(address) + "'";
        return result;
    }
    result.listen = MetricsListen{*addressNet, static_cast<std::uint16_t>(*port)};
    return result;
}

// Starts from the defaults in LimitArguments and overwrites a field for each option given. After a
// bad value, the options before it have already been applied.
LimitArguments takeLimitArguments(int argc, const char* const* argv) {
    struct Option {
        std::string_view name;
        std::uint32_t most;
        std::function<void(LimitArguments&, std::uint32_t)> set;
    };
    // One row per option holds its name, its highest value and the field it sets. The scan, the
    // range check and the error text all read this table, so a new limit needs only a row here and
    // a line in programHelp.
    const Option options[] = {
        {"--names-per-address", static_cast<std::uint32_t>(kMaxClientListEntries),
         [](LimitArguments& l, std::uint32_t n) { l.registry.namesPerAddress = n; }},
        {"--logins-per-second", 100000,
         [](LimitArguments& l, std::uint32_t n) { l.registry.loginsPerSecondPerAddress = n; }},
        {"--relay-slots-per-site", static_cast<std::uint32_t>(kRelaySlotCount),
         [](LimitArguments& l, std::uint32_t n) { l.relaySlotsPerSite = n; }},
        {"--threads", static_cast<std::uint32_t>(kMaxServiceThreads),
         [](LimitArguments& l, std::uint32_t n) { l.serviceThreads = n; }},
    };
    std::array<std::string_view, std::size(options)> names;
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = options[i].name;
    ValueOptions taken = takeValueOptions(argc, argv, names);
    LimitArguments result;
    result.rest = std::move(taken.rest);
    result.error = std::move(taken.error);
    if (!result.error.empty()) return result;
    // Values are checked and applied in command-line order, so the last of a repeated option wins,
    // but a bad earlier one still fails: "--threads 0 --threads 4" is an error.
    for (const auto& [name, text] : taken.values) {
        // The search below cannot leave this null: the names given to takeValueOptions were copied
        // from the same table.
        const Option* found = nullptr;
        for (const Option& o : options) {
            if (o.name == name) found = &o;
        }
        const std::optional<std::uint32_t> n = parseUnsigned32(text);
        // The lowest value is 1 for every option, so 0 cannot be used to switch a limit off.
        if (!n || *n < 1 || *n > found->most) {
            result.error = std::string(found->name) + " needs a number from 1 to " +
                           std::to_string(found->most) + ", got '" + std::string(text) + "'";
            return result;
        }
        found->set(result, *n);
    }
    return result;
}

// The table is built on the first call and lives until the program ends, so references to it may
// be kept.
const CommandTable<Command>& commands() {
    // "start" and "stop" give the same StartStopCmd, and the "start" row documents both, which is
    // why the texts of "stop" are empty.
    static const Table table(
        {.summaryHead = "Commands (one per line; end of input is exit):\n",
         .helpColumn = 20,
         .summaryTail = "",
         .unknownHint = "(try help)",
         .noArgument = "takes no argument"},
        {
            Table::plain("start", "start | stop",
                         "press the Start/Stop button, whatever its caption says", StartStopCmd{}),
            Table::plain("stop", "", "", StartStopCmd{}),
            Table::reading("port", "port N",
                           "type N into the service port field (read at the next Start)", readPort),
            Table::reading("stun", "stun NAME", "type NAME into the STUN server box", readStun),
            Table::plain("get-public-ip", "get-public-ip",
                         "ask the STUN server for the public address (saved to server.txt)",
                         GetPublicIpCmd{}),
            Table::plain("devices", "devices", "the device list", DevicesCmd{}),
            Table::reading("relay", "relay N", "make the device in row N (from 1) the relay device",
                           readRelay),
            Table::plain("clients", "clients", "the logged-in clients", ClientsCmd{}),
            Table::plain("routes", "routes", "the forward routes of the relay", RoutesCmd{}),
            Table::plain("clear-clients", "clear-clients",
                         "empty the clients list and the client registry", ClearClientsCmd{}),
            Table::plain("clear-messages", "clear-messages", "empty the message log",
                         ClearMessagesCmd{}),
            Table::plain("status", "status", "every field, caption and list at once", StatusCmd{}),
            Table::plain("stats", "stats",
                         "the operator's figures on one line: 'stats: sites=N ...'", StatsCmd{}),
            Table::reading("site-add", "site-add NAME",
                           "make NAME a member and print its key once: 'site key NAME: KEY'",
                           readSiteName),
            Table::reading("site-remove", "site-remove NAME",
                           "revoke member NAME at once (logged out, its relay slots freed)",
                           readSiteName),
            Table::plain("sites", "sites",
                         "the members: 'site NAME | STATE | ADDRESS | last seen N s ago'",
                         SitesCmd{}),
            Table::plain("help", "help", "this text", HelpCmd{}),
            Table::plain("exit", "exit", "the Exit button: stop the service if it runs, and leave",
                         ExitCmd{}),
        });
    return table;
}

std::variant<Command, ParseError> parseCommand(std::string_view line) {
    return commands().parse(line);
}

// The pointer is used after this call returns, so summary() has to refer to a string that the
// static table keeps, not to a temporary.
const char* commandHelp() {
    return commands().summary().c_str();
}

// The defaults and port numbers in this text are typed by hand. A change to RegistryLimits, such
// as its 16 names or 10 logins, has to be repeated here, while the command summary at the end
// follows the table by itself.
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
               "  --names-per-address N\n"
               "               the site names one public address may hold (default 16; sites\n"
               "               behind one carrier NAT share an address)\n"
               "  --logins-per-second N\n"
               "               the logins one public address may try in a second (default 10)\n"
               "  --relay-slots-per-site N\n"
               "               the relay slots one site may hold at once (default 8)\n"
               "  --threads N  the threads that handle the service port's datagrams, each with\n"
               "               a socket of its own on the port (default: one per core)\n"
               "  --help       this text\n"
               "  --version    print the program's name and version\n"
               "\n"
               "With members.txt beside server.txt (see site-add) the community is closed:\n"
               "only member sites, each with its own key, get in.\n"
               "\n"
               "The console prints every line of the message log as 'log: <line>', every\n"
               "message box as 'message: <text>' and errors as 'error: <text>'. SIGINT and\n"
               "SIGTERM leave like exit.\n"
               "\n") +
           commandHelp();
}

}  // namespace brisel::server_console
