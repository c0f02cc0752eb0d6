// The headless server's line commands: parsing one input line into a command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/console/line_console.h"
#include "server/client_registry.h"
#include "server/figures_reporter.h"
#include "server/relay_slots.h"
#include "server/rendezvous_service.h"

namespace brisel::server_console {

struct StartStopCmd {};  // "start" and "stop" both press the Start/Stop button
struct PortCmd {
    std::string digits;  // typed into the port field as they stand
};
struct StunCmd {
    std::string name;  // typed into the STUN server box
};
struct GetPublicIpCmd {};
struct DevicesCmd {};
struct RelayCmd {
    int row;  // device list row, counted from 1
};
struct ClientsCmd {};
struct RoutesCmd {};
struct ClearClientsCmd {};
struct ClearMessagesCmd {};
struct StatusCmd {};
struct StatsCmd {};
struct SiteAddCmd {
    std::string name;  // the member's site name
};
struct SiteRemoveCmd {
    std::string name;
};
struct SitesCmd {};
using HelpCmd = HelpCommand;
struct ExitCmd {};

using Command = std::variant<StartStopCmd, PortCmd, StunCmd, GetPublicIpCmd, DevicesCmd, RelayCmd,
                             ClientsCmd, RoutesCmd, ClearClientsCmd, ClearMessagesCmd, StatusCmd,
                             StatsCmd, SiteAddCmd, SiteRemoveCmd, SitesCmd, HelpCmd, ExitCmd,
                             EmptyLine>;

using ParseError = CommandError;  // its text is printed after "error: "

// The console's commands: each word, its lines in the command summary, how its argument is read.
const CommandTable<Command>& commands();

// Parses one line (without its LF; spaces, tabs and CRs are blanks). Blank lines give
// EmptyLine; unknown commands and bad or missing arguments give a ParseError that names the
// command or the argument.
std::variant<Command, ParseError> parseCommand(std::string_view line);

// The command line with the endpoint's options taken out.
struct MetricsArguments {
    std::vector<const char*> rest;       // the other arguments in order, the program name first
    std::optional<MetricsListen> listen; // nullopt: the endpoint stays off
    std::string error;                   // not empty: a missing or bad value, said in words
};

// Takes "--metrics-port PORT" and "--metrics-address ADDRESS" (also "--name=VALUE") out of
// the command line. PORT is a number from 1 to 65535, ADDRESS an IPv4 address (default
// 127.0.0.1); an address without a port is an error.
MetricsArguments takeMetricsArguments(int argc, const char* const* argv);

// The command line with the bounds of one public address taken out.
struct LimitArguments {
    std::vector<const char*> rest;  // the other arguments in order, the program name first
    RegistryLimits registry;        // the defaults where an option is not given
    std::size_t relaySlotsPerSite = kDefaultRelaySlotsPerSite;
    std::size_t serviceThreads = defaultServiceThreads();  // the machine's cores
    std::string error;              // not empty: a missing or bad value, said in words
};

// Takes "--names-per-address N" (1 to 545: the names one public address may hold) and
// "--logins-per-second N" (1 to 100000: the login attempts one address may make in a second)
// and "--relay-slots-per-site N" (1 to 32: the relay slots one site may hold), also as
// "--name=N", out of the command line; also "--threads N" (1 to 64: the threads of the
// rendezvous service).
LimitArguments takeLimitArguments(int argc, const char* const* argv);

// The command summary printed by "help".
const char* commandHelp();
// The program's usage, printed by --help (it ends with the command summary).
std::string programHelp();

}  // namespace brisel::server_console
