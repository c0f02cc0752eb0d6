#include "client/console/console_commands.h"

#include <charconv>
#include <vector>

#include "common/console/line_console.h"
#include "common/wire/ipv4_address.h"

namespace brisel::console {
namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Splits off the first word; `rest` gets what follows it, trimmed.
std::string_view firstWord(std::string_view line, std::string_view& rest) {
    std::size_t end = 0;
    while (end < line.size() && !isBlank(line[end])) ++end;
    rest = trim(line.substr(end));
    return line.substr(0, end);
}

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    while (!(s = trim(s)).empty()) {
        std::string_view rest;
        out.push_back(firstWord(s, rest));
        s = rest;
    }
    return out;
}

// A row number counted from 1.
bool parseRow(std::string_view s, int& row) {
    if (!allDigits(s) || s.size() > 6) return false;
    std::from_chars(s.data(), s.data() + s.size(), row);
    return row >= 1;
}

std::string unquote(std::string_view s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return std::string(s);
}

ParseError error(std::string text) {
    return ParseError{std::move(text)};
}

}  // namespace

std::variant<Command, ParseError> parseCommand(std::string_view line) {
    line = trim(line);
    if (line.empty()) return Command{EmptyLine{}};
    std::string_view rest;
    std::string_view word = firstWord(line, rest);
    auto noArguments = [&](Command command) -> std::variant<Command, ParseError> {
        if (!rest.empty()) return error("'" + std::string(word) + "' takes no arguments");
        return command;
    };

    if (word == "server") {
        auto args = words(rest);
        if (args.size() != 2) return error("usage: server A.B.C.D PORT");
        auto address = parseIpv4(args[0]);
        if (!address) return error("not an IPv4 address: " + std::string(args[0]));
        if (!allDigits(args[1]))
            return error("the port field takes digits only: " + std::string(args[1]));
        std::uint32_t host = (std::uint32_t{ipv4Octet(*address, 0)} << 24) |
                             (std::uint32_t{ipv4Octet(*address, 1)} << 16) |
                             (std::uint32_t{ipv4Octet(*address, 2)} << 8) |
                             std::uint32_t{ipv4Octet(*address, 3)};
        return Command{ServerCmd{host, std::string(args[1])}};
    }
    if (word == "devices") return noArguments(DevicesCmd{});
    if (word == "choose") {
        int row = 0;
        if (!parseRow(rest, row)) return error("usage: choose N (a device row, from 1)");
        return Command{ChooseCmd{row}};
    }
    if (word == "login") return noArguments(LoginCmd{});
    if (word == "peers") return noArguments(PeersCmd{});
    if (word == "select" || word == "tx" || word == "rx") {
        std::string name = unquote(rest);
        if (name.empty()) return error("usage: " + std::string(word) + " NAME");
        if (word == "select") return Command{SelectCmd{std::move(name)}};
        if (word == "tx") return Command{TxCmd{std::move(name)}};
        return Command{RxCmd{std::move(name)}};
    }
    if (word == "connect") return noArguments(ConnectCmd{});
    if (word == "drag") {
        auto args = words(rest);
        int t = 0;
        int r = 0;
        if (args.size() != 2 || !parseRow(args[0], t) || !parseRow(args[1], r)) {
            return error("usage: drag T R (TX row and RX row, from 1)");
        }
        return Command{DragCmd{t, r}};
    }
    if (word == "clock") {
        std::string mode = unquote(rest);
        if (mode == "Normal") return Command{ClockCmd{0}};
        if (mode == "Interpolation") return Command{ClockCmd{1}};
        if (mode == "Recovery Clock") return Command{ClockCmd{2}};
        return error("usage: clock Normal|Interpolation|\"Recovery Clock\"");
    }
    if (word == "set-route") return noArguments(SetRouteCmd{});
    if (word == "clear-route") return noArguments(ClearRouteCmd{});
    if (word == "status") return noArguments(StatusCmd{});
    if (word == "links") return noArguments(LinksCmd{});
    if (word == "nat") return noArguments(NatCmd{});
    if (word == "help") return noArguments(HelpCmd{});
    if (word == "exit") return noArguments(ExitCmd{});
    return error("unknown command '" + std::string(word) + "' (try 'help')");
}

const char* commandHelp() {
    return "Commands (one per line; end of input is 'exit'):\n"
           "  server A.B.C.D PORT  type the server address and port into their fields\n"
           "                       (Login stores them; choosing a device or a new peer list\n"
           "                       shows the stored values again)\n"
           "  devices              the device list rows\n"
           "  choose N             double-click device row N (from 1): the current device\n"
           "  login                press Login\n"
           "  peers                the remote device list\n"
           "  select NAME          select NAME in the remote device list\n"
           "  connect              press the P2P Connect / Disconnect button\n"
           "  tx NAME, rx NAME     choose NAME in the TX / RX device combo\n"
           "  drag T R             drag TX channel row T onto RX channel row R (from 1)\n"
           "  clock MODE           Normal, Interpolation or \"Recovery Clock\"\n"
           "  set-route            press Set Route\n"
           "  clear-route          press Clear Route\n"
           "  status               every field, caption, enabled state and list\n"
           "  links                every link to another site: state (none, probing, direct,\n"
           "                       LAN, relayed, failed, lost), address in use, round trip\n"
           "                       and jitter, when last heard, probes; a line 'link NAME:\n"
           "                       STATE' is printed whenever a link's state changes; after\n"
           "                       the rows, 'reason NAME: ...' says why a failed link failed\n"
           "  nat                  what kind of NAT this site is behind, what the judgement\n"
           "                       rests on (the server's and the peers' views, and the PC's\n"
           "                       STUN answers with --stun) and what it means for direct\n"
           "                       links\n"
           "  help                 this text\n"
           "  exit                 press Exit\n"
           "Message boxes are printed as 'message: <text>', errors as 'error: <text>'.\n";
}

}  // namespace brisel::console
