// brisel-frame: prints register frames built by the shared device-protocol builders, one
// datagram per line in hex, for tests that drive an emulated device from Python. Arguments
// are key=value pairs after the kind; see usage().
#include <charconv>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/wire/forwarding_filter.h"
#include "common/wire/ipv4_address.h"
#include "common/wire/raw_frame.h"
#include "common/wire/register_frame.h"
#include "common/wire/stream_descriptor.h"
#include "device/mac_address.h"

namespace {

using namespace brisel;

// Turns one command line into one or two register frames and prints them. Args stores the
// key=value pairs as text; run picks the branch for the kind, fetches and checks the values that
// branch needs, and hands them to the shared builders. Most blocks then go through
// printBlockWrite, which wraps them in a register write before printHex prints them. Bad input at
// any step throws Failure, which main turns into a message and exit status 2.
const char* usage() {
    return R"(Usage: brisel-frame KIND key=value...
Prints each register frame (a datagram for UDP port 4440 of a device) as one hex line.

  block-write       reg=0xNNNN data=HEX
  word-writes       writes=0xRRRR:0xVVVV,0xRRRR:0xVVVV,...
  forwarding-filter pc-mac=MAC pc-ip=IP
  relay-setup       mac=MAC ip=IP
  raw               gateway-mac=MAC device-mac=MAC device-ip=IP src-port=N dst-ip=IP
                    dst-port=N payload=HEX             (a raw frame for register 0x0EFF)
  tx-descriptor     slot=N writer=client|server gateway-mac=MAC device-mac=MAC device-ip=IP
                    dst-ip=IP src-port=N dst-port=N channels=3,5,...
  rx-descriptor     slot=N device-ip=IP source-ip=IP local-port=N
                    clock=normal|interpolation|recovery channels=5,...
                    (two lines: the receive descriptor, then the binding)
  clear-tx          slot=N
  clear-rx          slot=N  (two lines: descriptor, then binding)
)";
}

// Carries the text for the user. It is not derived from std::exception; main catches exactly this
// type.
struct Failure {
    std::string message;
};

// Values are checked only when a branch asks for them. A missing or malformed value is therefore
// reported only for a kind that uses it, and a key that the kind does not use is ignored.
class Args {
public:
    Args(int argc, char** argv) {
        // Entry 0 is the program and entry 1 the kind, so the pairs start at 2.
        for (int i = 2; i < argc; ++i) {
            const std::string arg = argv[i];
            const auto eq = arg.find('=');
            if (eq == std::string::npos) throw Failure{"expected key=value, got '" + arg + "'"};
            // The split is at the first equals sign: a=b=c stores b=c under a. If a key is
            // repeated, the last value wins.
            values_[arg.substr(0, eq)] = arg.substr(eq + 1);
        }
    }

    // Fails only if the key is absent; an empty value, as in data=, is returned as empty text.
    std::string text(const std::string& key) const {
        const auto it = values_.find(key);
        if (it == values_.end()) throw Failure{"missing " + key + "="};
        return it->second;
    }
    // Takes decimal, or hex after 0x, up to and including max. Callers pass the limit of the type
    // they cast to, or a lower one, so the cast loses nothing.
    unsigned number(const std::string& key, unsigned max) const {
        std::string t = text(key);
        int base = 10;
        if (t.starts_with("0x") || t.starts_with("0X")) {
            // from_chars does not accept the prefix, so it is cut off first.
            t = t.substr(2);
            base = 16;
        }
        unsigned v = 0;
        const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), v, base);
        // The end check refuses trailing text: 12ab parses as 12 but stops before the a. A number
        // too large for unsigned sets error, and a bare 0x leaves empty text.
        if (t.empty() || error != std::errc{} || end != t.data() + t.size() || v > max) {
            throw Failure{"bad number for " + key + "="};
        }
        return v;
    }
    MacAddress mac(const std::string& key) const {
        const auto m = parseMac(text(key));
        if (!m) throw Failure{"bad MAC for " + key + "="};
        return *m;
    }
    std::uint32_t ip(const std::string& key) const {
        const auto a = parseIpv4(text(key));
        if (!a) throw Failure{"bad IPv4 address for " + key + "="};
        return *a;
    }
    // Reads two digits per byte: 2a0f gives 0x2a and 0x0f. Empty text gives no bytes.
    std::vector<std::uint8_t> hex(const std::string& key) const {
        const std::string t = text(key);
        if (t.size() % 2 != 0) throw Failure{"odd hex for " + key + "="};
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i < t.size(); i += 2) {
            unsigned v = 0;
            const auto [end, error] = std::from_chars(t.data() + i, t.data() + i + 2, v, 16);
            // In 1g the parse succeeds with 1 but stops after one character, so the end has to be
            // compared too.
            if (error != std::errc{} || end != t.data() + i + 2) {
                throw Failure{"bad hex for " + key + "="};
            }
            bytes.push_back(static_cast<std::uint8_t>(v));
        }
        return bytes;
    }
    // Keeps the order and any repeats of the list as given; each channel has to be from 1 to 64.
    std::vector<std::uint8_t> channels(const std::string& key) const {
        std::vector<std::uint8_t> list;
        std::string t = text(key);
        std::size_t start = 0;
        // The equals sign matters: after 3, the start is 2, the size of the text, and one more
        // round finds the empty item and refuses it. Empty text is refused in the same way.
        while (start <= t.size()) {
            const auto comma = t.find(',', start);
            // Without another comma the length is huge, and substr stops at the end of the text.
            const std::string item = t.substr(start, comma - start);
            unsigned v = 0;
            const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), v);
            if (item.empty() || error != std::errc{} || end != item.data() + item.size() || v < 1 ||
                v > 64) {
                throw Failure{"bad channel list for " + key + "="};
            }
            list.push_back(static_cast<std::uint8_t>(v));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        return list;
    }

private:
    std::map<std::string, std::string> values_;
};

void printHex(Bytes bytes) {
    std::string line;
    for (const std::uint8_t b : bytes) {
        // Two digits and the terminating zero.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", b);
        line += pair;
    }
    std::cout << line << '\n';
}

void printBlockWrite(std::uint16_t reg, Bytes data) {
    std::array<std::uint8_t, kMaxRegisterFrame> out{};
    // The builder returns the number of bytes used, and 0 when it refuses the data; only that
    // first part of the buffer is printed.
    const std::size_t n = buildBlockWrite(reg, data, out);
    if (n == 0) throw Failure{"block write of more than 1000 bytes"};
    printHex(Bytes(out).first(n));
}

// Slots count from 0, so the highest one is kStreamSlots - 1.
std::uint16_t slotOf(const Args& args) {
    return static_cast<std::uint16_t>(args.number("slot", kStreamSlots - 1));
}

void run(const std::string& kind, const Args& args) {
    if (kind == "block-write") {
        printBlockWrite(static_cast<std::uint16_t>(args.number("reg", 0xffff)), args.hex("data"));
    } else if (kind == "word-writes") {
        std::vector<std::pair<std::uint16_t, std::uint16_t>> writes;
        const std::string t = args.text("writes");
        std::size_t start = 0;
        // Unlike in channels, a comma at the end is accepted here, and empty text gives an empty
        // list, which is left to the n == 0 check below.
        while (start < t.size()) {
            const auto comma = t.find(',', start);
            const std::string item = t.substr(start, comma - start);
            const auto colon = item.find(':');
            if (colon == std::string::npos) throw Failure{"writes= needs REG:VALUE items"};
            // These words are always hex, with or without 0x: 10 means 16 here, while number reads
            // it as ten. An upper-case 0X is refused, since the parse stops at the X.
            auto parse = [](const std::string& s) {
                std::string h = s.starts_with("0x") ? s.substr(2) : s;
                unsigned v = 0;
                const auto [end, error] = std::from_chars(h.data(), h.data() + h.size(), v, 16);
                if (h.empty() || error != std::errc{} || end != h.data() + h.size() || v > 0xffff) {
                    throw Failure{"bad hex word '" + s + "' in writes="};
                }
                return static_cast<std::uint16_t>(v);
            };
            // For 0x10:0x1,0x11:0x2 this adds the pairs (16, 1) and (17, 2), in the order given.
            writes.emplace_back(parse(item.substr(0, colon)), parse(item.substr(colon + 1)));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        std::vector<std::uint8_t> out(kMaxRegisterFrame);
        const std::size_t n = buildWordWrites(writes, out);
        if (n == 0) throw Failure{"no word writes, or too many"};
        printHex(Bytes(out).first(n));
    } else if (kind == "forwarding-filter") {
        printBlockWrite(kForwardingFilterRegister,
                        buildForwardingFilterBlock(args.mac("pc-mac"), args.ip("pc-ip")));
    } else if (kind == "relay-setup") {
        // The builder returns a whole register frame here, so it is printed as it is and not
        // wrapped in a block write.
        printHex(buildRelaySetupFrame(args.mac("mac"), args.ip("ip")));
    } else if (kind == "raw") {
        RawFrameParams params;
        params.gatewayMac = args.mac("gateway-mac");
        params.deviceMac = args.mac("device-mac");
        params.deviceAddressNet = args.ip("device-ip");
        params.enginePort = static_cast<std::uint16_t>(args.number("src-port", 0xffff));
        params.destinationAddressNet = args.ip("dst-ip");
        params.destinationPort = static_cast<std::uint16_t>(args.number("dst-port", 0xffff));
        std::array<std::uint8_t, kRawFrameBuffer> raw{};
        // Two layers: the raw frame is built first, then becomes the data of a block write to the
        // transmit register.
        const std::size_t n = buildRawFrame(params, args.hex("payload"), raw);
        if (n == 0) throw Failure{"payload above 532 bytes"};
        printBlockWrite(kRawTransmitRegister, Bytes(raw).first(n));
    } else if (kind == "tx-descriptor") {
        TransmitDescriptorParams params;
        params.gatewayMac = args.mac("gateway-mac");
        params.deviceMac = args.mac("device-mac");
        params.deviceAddressNet = args.ip("device-ip");
        params.destinationAddressNet = args.ip("dst-ip");
        params.sourcePort = static_cast<std::uint16_t>(args.number("src-port", 0xffff));
        params.destinationPort = static_cast<std::uint16_t>(args.number("dst-port", 0xffff));
        const std::string writer = args.text("writer");
        // Has to come before the choice below, which takes anything other than client as server.
        if (writer != "client" && writer != "server") throw Failure{"writer=client|server"};
        const auto descriptor = buildTransmitDescriptor(
            params, args.channels("channels"),
            writer == "client" ? DescriptorWriter::Client : DescriptorWriter::Server);
        printBlockWrite(transmitDescriptorRegister(slotOf(args)), descriptor);
    } else if (kind == "rx-descriptor") {
        ReceiveStreamParams params;
        // Fits a byte because slotOf has limited it to the number of slots.
        params.slot = static_cast<std::uint8_t>(slotOf(args));
        params.deviceAddressNet = args.ip("device-ip");
        params.sourceAddressNet = args.ip("source-ip");
        params.localPort = static_cast<std::uint16_t>(args.number("local-port", 0xffff));
        const std::string clock = args.text("clock");
        if (clock == "normal") {
            params.clockWord = clockWordFor(ClockMode::Normal);
        } else if (clock == "interpolation") {
            params.clockWord = clockWordFor(ClockMode::Interpolation);
        } else if (clock == "recovery") {
            params.clockWord = clockWordFor(ClockMode::RecoveryClock);
        } else {
            // There is no default clock: any other word is refused before a line is printed.
            throw Failure{"clock=normal|interpolation|recovery"};
        }
        // Read once, so that the descriptor and the binding are built from the same channels.
        const auto channels = args.channels("channels");
        printBlockWrite(receiveDescriptorRegister(params.slot),
                        buildReceiveDescriptor(params, channels));
        printBlockWrite(receiveBindingRegister(params.slot), buildReceiveBinding(params, channels));
    } else if (kind == "clear-tx") {
        // The empty braces make an array of zeros with the full size of a descriptor, so the write
        // covers all of it.
        printBlockWrite(transmitDescriptorRegister(slotOf(args)),
                        std::array<std::uint8_t, kTransmitDescriptorSize>{});
    } else if (kind == "clear-rx") {
        // Same order as for rx-descriptor, descriptor before binding, as a reader can tell the two
        // lines apart by position.
        printBlockWrite(receiveDescriptorRegister(slotOf(args)),
                        std::array<std::uint8_t, kReceiveDescriptorSize>{});
        printBlockWrite(receiveBindingRegister(slotOf(args)),
                        std::array<std::uint8_t, kReceiveBindingSize>{});
    } else {
        throw Failure{"unknown kind '" + kind + "'"};
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The count is tested first, so argv[1] is read only if it exists. A call without arguments
    // prints the same help as --help but ends with status 2.
    if (argc < 2 || std::string(argv[1]) == "--help") {
        std::cout << usage();
        return argc < 2 ? 2 : 0;
    }
    try {
        // Args is built inside the try block, so an argument without an equals sign is reported
        // like any other failure.
        run(argv[1], Args(argc, argv));
    } catch (const Failure& failure) {
        // Messages go to the error stream, which keeps standard output to hex lines for the
        // calling test.
        std::cerr << "brisel-frame: " << failure.message << '\n';
        return 2;
    }
    return 0;
}
