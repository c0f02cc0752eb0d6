/*
 * Turns a typed line into a Command value, or into an error text for the user. One table drives
 * both the parsing and the help: a plain row carries its finished command, while a reading row
 * names a function that gets the command word and the rest of the line. These readers check only
 * the form of an argument. Whether a row or a name exists is left to whoever carries out the
 * command, as nothing here sees the dialog.
 */
#include "client/console/console_commands.h"

#include <charconv>
#include <vector>

#include "common/console/line_console.h"
#include "common/wire/ipv4_address.h"

namespace brisel::console {
namespace {

// The blank-separated words of an argument.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    // Each pass cuts off the first word and goes on with what is left; an empty word means that
    // only blanks remained. The results are views, so the text behind s must outlive them.
    for (CommandWords w = splitCommandLine(s); !w.word.empty(); w = splitCommandLine(w.argument)) {
        out.push_back(w.word);
    }
    return out;
}

// A row number counted from 1.
bool parseRow(std::string_view s, int& row) {
    // Six digits give at most 999999, which fits an int, so from_chars cannot overflow. Where it
    // finds no number it leaves row untouched; the callers start at 0, so that case fails the test
    // below, just as a typed 0 does.
    if (!allDigits(s) || s.size() > 6) return false;
    std::from_chars(s.data(), s.data() + s.size(), row);
    return row >= 1;
}

// Takes off one pair of quotes, and only when both ends have one. A lone quote character is kept
// because of the length test, and a pair with nothing between gives an empty string.
std::string unquote(std::string_view s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return std::string(s);
}

ParseError error(std::string text) {
    return ParseError{std::move(text)};
}

using Table = CommandTable<Command>;
using Parsed = Table::Parsed;

Parsed readServer(std::string_view, std::string_view rest) {
    auto args = words(rest);
    if (args.size() != 2) return error("usage: server A.B.C.D PORT");
    auto address = parseIpv4(args[0]);
    if (!address) return error("not an IPv4 address: " + std::string(args[0]));
    // The port travels on as the typed text, so its characters are checked here but not its range.
    if (!allDigits(args[1])) {
        return error("the port field takes digits only: " + std::string(args[1]));
    }
    std::uint32_t host = (std::uint32_t{ipv4Octet(*address, 0)} << 24) |
                         (std::uint32_t{ipv4Octet(*address, 1)} << 16) |
                         (std::uint32_t{ipv4Octet(*address, 2)} << 8) |
                         std::uint32_t{ipv4Octet(*address, 3)};
    return Command{ServerCmd{host, std::string(args[1])}};
}

Parsed readChoose(std::string_view, std::string_view rest) {
    int row = 0;
    // The whole rest must be one number: "choose 3 4" is refused, as a blank is not a digit.
    if (!parseRow(rest, row)) return error("usage: choose N (a device row, from 1)");
    return Command{ChooseCmd{row}};
}

// select, tx and rx: a name, maybe in quotes.
template <class NameCmd>
Parsed readName(std::string_view word, std::string_view rest) {
    // The rest is not split into words, so a name with blanks works with or without quotes. An
    // empty pair of quotes counts as no name. The usage text takes the typed word, since several
    // commands share this reader.
    std::string name = unquote(rest);
    if (name.empty()) return error("usage: " + std::string(word) + " NAME");
    return Command{NameCmd{std::move(name)}};
}

// Passes the argument on as it stands, quotes included. An empty one is no error here, because the
// command has a meaning without a key.
Parsed readSiteKey(std::string_view, std::string_view rest) {
    return Command{SiteKeyCmd{std::string(rest)}};
}

Parsed readDrag(std::string_view, std::string_view rest) {
    auto args = words(rest);
    int t = 0;
    int r = 0;
    // The count is tested first, so that args[0] and args[1] are read only when they exist.
    if (args.size() != 2 || !parseRow(args[0], t) || !parseRow(args[1], r)) {
        return error("usage: drag T R (TX row and RX row, from 1)");
    }
    return Command{DragCmd{t, r}};
}

// Compares the whole rest, so Recovery Clock also works without quotes, but upper and lower case
// must match exactly. The numbers are the values ClockCmd::index documents.
Parsed readClock(std::string_view, std::string_view rest) {
    std::string mode = unquote(rest);
    if (mode == "Normal") return Command{ClockCmd{0}};
    if (mode == "Interpolation") return Command{ClockCmd{1}};
    if (mode == "Recovery Clock") return Command{ClockCmd{2}};
    return error("usage: clock Normal|Interpolation|\"Recovery Clock\"");
}

}  // namespace

// The table is built on the first call and then shared by parsing and help, so the returned
// reference stays good for later calls.
const CommandTable<Command>& commands() {
    // The rows for rx and forget have empty help texts because the rows of tx and trust describe
    // both words of the pair. A new command needs its type in the Command variant as well as a row
    // here.
    static const Table table(
        {.summaryHead = "Commands (one per line; end of input is 'exit'):\n",
         .helpColumn = 23,
         .summaryTail =
             "Message boxes are printed as 'message: <text>', errors as 'error: <text>'.\n",
         .unknownHint = "(try 'help')",
         .noArgument = "takes no arguments"},
        {
            Table::reading("server", "server A.B.C.D PORT",
                           "type the server address and port into their fields\n"
                           "(Login stores them; choosing a device or a new peer list\n"
                           "shows the stored values again)",
                           readServer),
            Table::plain("devices", "devices", "the device list rows", DevicesCmd{}),
            Table::reading("choose", "choose N",
                           "double-click device row N (from 1): the current device", readChoose),
            Table::plain("login", "login", "press Login", LoginCmd{}),
            Table::plain("peers", "peers", "the remote device list", PeersCmd{}),
            Table::reading("select", "select NAME", "select NAME in the remote device list",
                           readName<SelectCmd>),
            Table::plain("connect", "connect", "press the P2P Connect / Disconnect button",
                         ConnectCmd{}),
            Table::reading("tx", "tx NAME, rx NAME", "choose NAME in the TX / RX device combo",
                           readName<TxCmd>),
            Table::reading("rx", "", "", readName<RxCmd>),
            Table::reading("drag", "drag T R",
                           "drag TX channel row T onto RX channel row R (from 1)", readDrag),
            Table::reading("clock", "clock MODE", "Normal, Interpolation or \"Recovery Clock\"",
                           readClock),
            Table::plain("set-route", "set-route", "press Set Route", SetRouteCmd{}),
            Table::plain("clear-route", "clear-route", "press Clear Route", ClearRouteCmd{}),
            Table::plain("status", "status", "every field, caption, enabled state and list",
                         StatusCmd{}),
            Table::plain("links", "links",
                         "every link to another site: state (none, probing, direct,\n"
                         "LAN, relayed, failed, lost), address in use, round trip\n"
                         "and jitter, when last heard, probes; a line 'link NAME:\n"
                         "STATE' is printed whenever a link's state changes; after\n"
                         "the rows, 'reason NAME: ...' says why a failed link failed",
                         LinksCmd{}),
            Table::reading("history", "history NAME",
                           "the round trip of the link to NAME over the last 10\n"
                           "minutes: 'history NAME: A answers, M marks in the last\n"
                           "600 s', then oldest first 'rtt -S s R ms' for each\n"
                           "keep-alive answer, 'lost -S s' and 'linked -S s' for the\n"
                           "moments the link was lost and came up (S: seconds ago)",
                           readName<HistoryCmd>),
            Table::plain("nat", "nat",
                         "what kind of NAT this site is behind, what the judgement\n"
                         "rests on (the server's and the peers' views, and the PC's\n"
                         "STUN answers with --stun) and what it means for direct\n"
                         "links",
                         NatCmd{}),
            Table::reading("trust", "trust NAME, forget NAME",
                           "a site that came back from another public address\n"
                           "(a 'notice:' line): link again and send its routes, or\n"
                           "drop its link and the routes with it",
                           readName<TrustCmd>),
            Table::reading("forget", "", "", readName<ForgetCmd>),
            Table::reading("site-key", "site-key [KEY]",
                           "keep KEY as this site's key for a closed community\n"
                           "(without KEY: which site name the kept key is for)",
                           readSiteKey),
            Table::plain("help", "help", "this text", HelpCmd{}),
            Table::plain("exit", "exit", "press Exit", ExitCmd{}),
        });
    return table;
}

std::variant<Command, ParseError> parseCommand(std::string_view line) {
    return commands().parse(line);
}

// The pointer outlives this call only as long as summary() returns a reference to a string kept in
// the static table; a string returned by value would be gone before the caller could read it.
const char* commandHelp() {
    return commands().summary().c_str();
}

}  // namespace brisel::console
