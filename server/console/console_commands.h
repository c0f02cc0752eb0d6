// The headless server's line commands: parsing one input line into a command.
#pragma once

#include <string>
#include <string_view>
#include <variant>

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
struct HelpCmd {};
struct ExitCmd {};
struct EmptyLine {};

using Command = std::variant<StartStopCmd, PortCmd, StunCmd, GetPublicIpCmd, DevicesCmd, RelayCmd,
                             ClientsCmd, RoutesCmd, ClearClientsCmd, ClearMessagesCmd, StatusCmd,
                             HelpCmd, ExitCmd, EmptyLine>;

struct ParseError {
    std::string text;  // printed after "error: "
};

// Parses one line (without its line end; a trailing CR is ignored). Blank lines give
// EmptyLine; unknown commands and bad or missing arguments give a ParseError that names the
// command or the argument.
std::variant<Command, ParseError> parseCommand(std::string_view line);

// The command summary printed by "help".
const char* commandHelp();
// The program's usage, printed by --help (it ends with the command summary).
std::string programHelp();

}  // namespace brisel::server_console
