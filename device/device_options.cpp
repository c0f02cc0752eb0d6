/*
 * Turns the arguments of brisel-device into one of three results, a device to run, a query to send
 * or a request for help, or into a message for the user. parseCommandLine walks the arguments once
 * from left to right, checks each value as it meets it and stops at the first bad one. Rules that
 * span several options, such as the required ones, wait until the loop has ended, so options may
 * come in any order. Numbers written by the user go through parseNumber, which accepts a text only
 * as a whole. parseRegisterRange also serves the control socket's register requests.
 */
#include "device/device_options.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "common/wire/ipv4_address.h"
#include "device/stream_payload.h"

namespace brisel {

namespace {

// Counted in bytes. The message for --id and the usage text both spell this number out, so change
// all three together.
constexpr std::size_t kMaxDeviceIdLength = 18;
// Linux keeps an interface name in 16 bytes including the closing NUL, which leaves 15 for the
// name.
constexpr std::size_t kMaxInterfaceNameLength = 15;

// Returns a number only if the whole text is one that fits T. std::from_chars skips no blanks and
// takes no plus sign, and for unsigned types no minus sign either, so " 5", "+5" and "-5" all
// fail. An overflow is an error, not a wrapped value. The end check rejects trailing text: "12ab"
// in base 10 stops after "12" and gives nothing.
template <typename T>
std::optional<T> parseNumber(std::string_view text, int base = 10) {
    // std::from_chars does not know the 0x prefix, so it is cut off here. A bare "0x" leaves an
    // empty text, which the next check turns down.
    if (base == 16 && (text.starts_with("0x") || text.starts_with("0X"))) text.remove_prefix(2);
    if (text.empty()) return std::nullopt;
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Needs exactly two characters, so "5" is refused rather than read as 05. The pair "0x" fails too,
// because parseNumber strips it to nothing.
std::optional<std::uint8_t> parseHexByte(std::string_view text) {
    if (text.size() != 2) return std::nullopt;
    return parseNumber<std::uint8_t>(text, 16);
}

// The reading position in the argument list. It refers to the caller's vector, which must outlive
// it. The error text is set only when value() returns nothing.
struct Parser {
    const std::vector<std::string>& args;
    std::size_t next = 0;
    std::string error;

    // Splits "--name=value" or takes the value from the next argument.
    std::optional<std::string> value(const std::string& option,
                                     std::optional<std::string> inline_) {
        // An inline value wins even when it is empty, so "--name=" sets an empty name and leaves
        // the next argument alone.
        if (inline_) return inline_;
        if (next >= args.size()) {
            error = "option " + option + " needs a value";
            return std::nullopt;
        }
        // The next argument is taken whatever it looks like: in "--name --ip" the name becomes
        // "--ip". Moving the position on keeps the main loop from reading the value as an option.
        return args[next++];
    }
};

}  // namespace

// Drops the dot if there is one, then reads two pairs of hex digits. "12.05" becomes "1205" and
// gives {0x12, 0x05}: the digits are hex, not decimal. "0x12" has the right length but fails, as
// its first pair is "0x".
std::optional<std::array<std::uint8_t, 2>> parseFpgaVersion(const std::string& text) {
    std::string_view digits = text;
    std::string joined;
    if (digits.size() == 5 && digits[2] == '.') {
        joined = std::string(digits.substr(0, 2)) + std::string(digits.substr(3, 2));
        // The view now points into joined, which is declared outside this block so that it lives
        // until the digits are read.
        digits = joined;
    }
    if (digits.size() != 4) return std::nullopt;
    const auto high = parseHexByte(digits.substr(0, 2));
    const auto low = parseHexByte(digits.substr(2, 2));
    if (!high || !low) return std::nullopt;
    return std::array<std::uint8_t, 2>{*high, *low};
}

// The register is hex with or without 0x, while the count after the colon is decimal: "0x0400:32"
// gives 0x0400 and 32, and "1024:4" starts at 0x1024. A range may end exactly at the last
// register, so "0xFFFF:1" passes and "0xFFFF:2" does not. A missing count means 1, but an empty
// one or a zero is refused.
std::optional<std::pair<std::uint16_t, std::uint32_t>> parseRegisterRange(const std::string& text) {
    std::string_view view = text;
    std::uint32_t count = 1;
    if (const auto colon = view.find(':'); colon != std::string_view::npos) {
        const auto parsed = parseNumber<std::uint32_t>(view.substr(colon + 1));
        if (!parsed || *parsed == 0) return std::nullopt;
        count = *parsed;
        view = view.substr(0, colon);
    }
    const auto reg = parseNumber<std::uint32_t>(view, 16);
    // count is compared with the room left, so that no sum can wrap round.
    if (!reg || *reg > 0xffff || count > 0x10000 - *reg) return std::nullopt;
    return std::pair{static_cast<std::uint16_t>(*reg), count};
}

// If an option is repeated, its last value stands. The have flags record what was given, because
// the structs' defaults cannot tell a missing option from one set to its default.
std::variant<CommandLine, std::string> parseCommandLine(const std::vector<std::string>& args) {
    DeviceOptions device;
    QueryOptions query;
    bool haveInterface = false;
    bool haveAddress = false;
    bool haveQuery = false;
    bool haveRegister = false;
    bool haveDeviceOption = false;
    Parser p{args, 0, {}};

    while (p.next < args.size()) {
        const std::string arg = args[p.next++];
        std::string option = arg;
        std::optional<std::string> inlineValue;
        // Only the first equals sign splits, so a value may contain more of them: "--name=a=b"
        // gives the name "a=b".
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            option = arg.substr(0, eq);
            inlineValue = arg.substr(eq + 1);
        }
        // Help wins over everything after it and over missing required options, but not over an
        // error found earlier in the list.
        if (option == "--help" || option == "-h") return CommandLine{HelpRequest{}};

        auto value = [&]() { return p.value(option, inlineValue); };
        auto bad = [&](const std::string& v, const std::string& why) {
            return "invalid value '" + v + "' for " + option + ": " + why;
        };

        if (option == "--query") {
            const auto v = value();
            if (!v) return p.error;
            if (v->empty()) return bad(*v, "expected the path of a control socket");
            query.controlPath = *v;
            haveQuery = true;
            continue;
        }
        if (option == "--register") {
            const auto v = value();
            if (!v) return p.error;
            const auto range = parseRegisterRange(*v);
            if (!range) return bad(*v, "expected 0xNNNN or 0xNNNN:count within 0x0000..0xFFFF");
            query.registers = true;
            query.firstRegister = range->first;
            query.registerCount = range->second;
            haveRegister = true;
            continue;
        }

        // An option is looked up here before its value is taken, so an unknown one is reported as
        // such and not as lacking a value. A new device option needs an entry here and a branch
        // below: with the entry alone, its value would be read and dropped.
        static constexpr std::string_view kDeviceOptions[] = {
            "--interface",   "--mac",         "--ip",
            "--name",        "--id",          "--fpga-version",
            "--tx-channels", "--rx-channels", "--announce-interval-ms",
            "--packet-rate", "--control"};
        if (std::find(std::begin(kDeviceOptions), std::end(kDeviceOptions), option) ==
            std::end(kDeviceOptions)) {
            return "unknown option '" + arg + "' (see --help)";
        }
        haveDeviceOption = true;
        const auto v = value();
        if (!v) return p.error;
        if (option == "--interface") {
            if (v->empty() || v->size() > kMaxInterfaceNameLength) {
                return bad(*v, "expected an interface name of 1 to 15 characters");
            }
            device.interfaceName = *v;
            haveInterface = true;
        } else if (option == "--mac") {
            const auto mac = parseMac(*v);
            if (!mac) return bad(*v, "expected a MAC address such as 02:00:00:00:00:01");
            device.mac = *mac;
        } else if (option == "--ip") {
            const auto address = parseIpv4(*v);
            if (!address) return bad(*v, "expected a dotted IPv4 address");
            device.address = *address;
            haveAddress = true;
        } else if (option == "--name") {
            // size() counts bytes, so a letter outside ASCII uses up two or more of the 48 in
            // UTF-8.
            if (v->size() > kMaxOriginNameLength) return bad(*v, "at most 48 characters");
            device.name = *v;
        } else if (option == "--id") {
            if (v->size() > kMaxDeviceIdLength) return bad(*v, "at most 18 characters");
            device.deviceId = *v;
        } else if (option == "--fpga-version") {
            const auto version = parseFpgaVersion(*v);
            if (!version) return bad(*v, "expected two bytes as hex digits, e.g. 12.05 or 1A0F");
            device.fpgaVersion = *version;
        } else if (option == "--tx-channels" || option == "--rx-channels") {
            const auto count = parseNumber<unsigned>(*v);
            // The upper limit also keeps the narrowing to eight bits below from losing anything.
            if (!count || *count < 1 || *count > 64) return bad(*v, "expected 1 to 64");
            (option == "--tx-channels" ? device.txChannelCount : device.rxChannelCount) =
                static_cast<std::uint8_t>(*count);
        } else if (option == "--announce-interval-ms") {
            const auto ms = parseNumber<std::uint32_t>(*v);
            if (!ms || *ms > 3'600'000) return bad(*v, "expected 0 (never) to 3600000");
            device.announceIntervalMs = *ms;
        } else if (option == "--packet-rate") {
            const auto rate = parseNumber<std::uint32_t>(*v);
            // Zero must not pass, because deviceConfigFrom divides by this rate.
            if (!rate || *rate < 1 || *rate > 1000) return bad(*v, "expected 1 to 1000");
            device.packetRate = *rate;
        } else if (option == "--control") {
            if (v->empty()) return bad(*v, "expected a socket path");
            device.controlPath = *v;
        }
    }

    // The two modes do not mix. A query with any device option is refused, even one that would
    // have no effect, and its check comes first so that a query is never asked for --interface or
    // --ip.
    if (haveQuery) {
        if (haveDeviceOption) return std::string("--query takes only --register besides its path");
        return CommandLine{query};
    }
    if (haveRegister) return std::string("--register needs --query PATH");
    if (!haveInterface) return std::string("missing --interface (see --help)");
    if (!haveAddress) return std::string("missing --ip (see --help)");
    return CommandLine{device};
}

// The defaults and limits quoted in this text are typed by hand. They repeat the initialisers in
// DeviceOptions and the checks in parseCommandLine, and must be changed along with them.
std::string deviceUsage() {
    return R"(Usage: brisel-device --interface IF --ip ADDRESS [options]
       brisel-device --query PATH [--register 0xNNNN[:COUNT]]
       brisel-device --help | --version

An emulated FPGA audio device. It owns the network interface IF at layer 2 (give the
interface no IPv4 address of its own; run it in its own network namespace) and acts there as
a host with its own MAC and IPv4 address: it answers ARP, announces itself to 224.0.0.222
port 9887, takes register frames on UDP port 4440, sends raw frames written to register
0x0EFF, forwards datagrams to its PC through the forwarding filter, and sends and plays
stream packets as its stream slots say. It prints one line when it is ready:
  device NAME ready on IF ADDRESS MAC
and runs until SIGINT or SIGTERM.

Device options:
  --interface IF              network interface to own (required)
  --ip ADDRESS                the device's IPv4 address (required)
  --mac MAC                   the device's MAC address, e.g. 02:00:00:00:00:01
                              (default: the interface's own)
  --name TEXT                 device name, at most 48 characters (default "Brisel Device")
  --id TEXT                   device ID, at most 18 characters (default "BRISEL-EMU")
  --fpga-version VER          FPGA version, two bytes as hex digits: 12.05, 1205 or 1A0F
                              (default 12.05)
  --tx-channels N             transmit channels, 1 to 64 (default 8)
  --rx-channels N             receive channels, 1 to 64 (default 8)
  --announce-interval-ms MS   time between announcements, 0 for none (default 1000)
  --packet-rate N             stream packets per second of each transmit slot, 1 to 1000
                              (default 100)
  --control PATH              listen for queries on the Unix socket PATH

Query options (talk to a running device through its control socket):
  --query PATH                print the device's state as one JSON document
  --register 0xNNNN[:COUNT]   with --query: print COUNT registers from 0xNNNN (default 1) as
                              hex words, eight to a line, each line led by its first register

Exit status: 0 on success (and on a clean stop by signal), 1 on a run-time failure (the
interface cannot be opened, the control socket cannot be reached), 2 on bad options.
)";
}

}  // namespace brisel
