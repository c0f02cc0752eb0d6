// The headless client's line commands: parsing one input line into a command.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/console/line_console.h"

namespace brisel::console {

struct ServerCmd {
    std::uint32_t addressHost;  // the four octets of the IP address field, host byte order
    std::string portText;       // digits as typed into the port field
};
struct DevicesCmd {};
struct ChooseCmd {
    int row;  // counted from 1
};
struct LoginCmd {};
struct PeersCmd {};
struct SelectCmd {
    std::string name;
};
struct ConnectCmd {};
struct TxCmd {
    std::string name;
};
struct RxCmd {
    std::string name;
};
struct DragCmd {
    int txRow;  // counted from 1
    int rxRow;  // counted from 1
};
struct ClockCmd {
    int index;  // 0 Normal, 1 Interpolation, 2 Recovery Clock
};
struct SetRouteCmd {};
struct ClearRouteCmd {};
struct StatusCmd {};
struct LinksCmd {};
// The round-trip history of the link to one site.
struct HistoryCmd {
    std::string name;
};
struct NatCmd {};
// The answer for a site that came back from another public address.
struct TrustCmd {
    std::string name;
};
struct ForgetCmd {
    std::string name;
};
// The site's key for closed communities: KEY (as the server's operator gave it) is kept; without
// one, says which site name the key held is for.
struct SiteKeyCmd {
    std::string key;
};
using HelpCmd = HelpCommand;
struct ExitCmd {};

using Command =
    std::variant<ServerCmd, DevicesCmd, ChooseCmd, LoginCmd, PeersCmd, SelectCmd, ConnectCmd, TxCmd,
                 RxCmd, DragCmd, ClockCmd, SetRouteCmd, ClearRouteCmd, StatusCmd, LinksCmd, NatCmd,
                 TrustCmd, ForgetCmd, HistoryCmd, SiteKeyCmd, HelpCmd, ExitCmd, EmptyLine>;

using ParseError = CommandError;  // its text is printed after "error: "

// The console's commands: each word, its lines in the command summary, how its argument is read.
const CommandTable<Command>& commands();

// Parses one line (without its LF; spaces, tabs and CRs are blanks). Blank lines give
// EmptyLine. Unknown commands and bad arguments give a ParseError.
std::variant<Command, ParseError> parseCommand(std::string_view line);

// The command summary printed by "help" and by --help.
const char* commandHelp();

}  // namespace brisel::console
