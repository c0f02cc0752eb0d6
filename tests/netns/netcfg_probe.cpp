// Prints what the platform layer sees of this host's network as one JSON object, for the
// netns tests: every adapter, the chosen one, and its gateway's MAC from the neighbour table.
//
//   netcfg_probe [--resolve ADDRESS[@IFNAME]] [--timeout-ms N]
//
// Without --resolve the chosen adapter's gateway is resolved on that adapter.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/wire/ipv4_address.h"
#include "common/platform/net_config.h"

namespace {

// Writes the first `length` bytes as lowercase hex pairs joined by colons, so bytes 0x02, 0x0a
// give "02:0a" and length 0 gives an empty string. The caller must keep `length` within the array,
// since nothing here checks it.
std::string macText(const brisel::MacAddress& mac, std::size_t length) {
    std::string s;
    // Room for the longest piece, a colon and two hex digits, plus the terminating null.
    char buf[4];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(buf, sizeof buf, i == 0 ? "%02x" : ":%02x", mac[i]);
        s += buf;
    }
    return s;
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        // A quote or backslash in a name would otherwise end or distort the JSON string: a"b is
        // written as "a\"b".
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string adapterJson(const brisel::AdapterInfo& a) {
    return "{\"name\":" + quoted(a.name) + ",\"index\":" + std::to_string(a.index) +
           ",\"kind\":" + quoted(std::string(brisel::adapterKindName(a.kind))) +
           ",\"mac\":" + quoted(macText(a.mac, a.macLength)) +
           ",\"address\":" + quoted(brisel::formatIpv4(a.addressNet)) +
           ",\"netmask\":" + quoted(brisel::formatIpv4(a.netmaskNet)) +
           ",\"gateway\":" + quoted(brisel::formatIpv4(a.gatewayNet)) +
           ",\"up\":" + (a.up ? "true" : "false") + "}";
}

}  // namespace

int main(int argc, char** argv) {
    std::string resolve;
    long timeoutMs = 2000;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // An option given last, without its value, fails this test and ends in the usage message
        // with exit code 2.
        if (arg == "--resolve" && i + 1 < argc) {
            resolve = argv[++i];
        } else if (arg == "--timeout-ms" && i + 1 < argc) {
            timeoutMs = std::strtol(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr,
                         "usage: netcfg_probe [--resolve ADDRESS[@IFNAME]] "
                         "[--timeout-ms N]\n");
            return 2;
        }
    }

    const auto adapters = brisel::listAdapters();
    const auto chosen = brisel::chooseAdapter(adapters);

    // Stays 0 when there is neither --resolve nor a chosen adapter; the lookup below still runs
    // and the output still has every key.
    std::uint32_t target = 0;
    std::string ifname;
    if (!resolve.empty()) {
        auto at = resolve.find('@');
        if (at != std::string::npos) ifname = resolve.substr(at + 1);
        // Without an '@', `at` is npos, so substr takes the whole text and `ifname` stays empty.
        // Text that does not parse becomes address 0 rather than an error.
        target = brisel::parseIpv4(resolve.substr(0, at)).value_or(0);
    } else if (chosen) {
        target = chosen->gatewayNet;
        ifname = chosen->name;
    }
    // The steady clock keeps elapsed_ms unaffected by changes to the system time during the
    // lookup.
    const auto start = std::chrono::steady_clock::now();
    const auto mac =
        brisel::resolveNeighbourMac(target, ifname, std::chrono::milliseconds(timeoutMs));
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);

    std::string out = "{\"adapters\":[";
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        out += (i ? "," : "") + adapterJson(adapters[i]);
    }
    out += "],\"chosen\":" + (chosen ? adapterJson(*chosen) : std::string("null"));
    out += ",\"resolved\":" + quoted(brisel::formatIpv4(target)) + ",\"on\":" + quoted(ifname);
    // A resolved MAC comes without a length, unlike an adapter's, so all six bytes are printed.
    out += ",\"mac\":" + (mac ? quoted(macText(*mac, 6)) : std::string("null"));
    out += ",\"elapsed_ms\":" + std::to_string(elapsed.count()) + "}\n";
    std::fputs(out.c_str(), stdout);
    // An unresolved MAC also exits with 0; callers tell it by "mac":null.
    return 0;
}
