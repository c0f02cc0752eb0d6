// Runs the discovery listener the way the dialogs do, for a given time, and prints the device
// table it built as JSON, followed by how long StopDiscoveryListener took:
//   discovery_probe INTERFACE_ADDRESS SECONDS
//   {"devices":[{"name":..,"deviceId":..,"fpgaVersion":..,"address":..,"mac":..,"tx":..,"rx":..}],
//    "stopMs":N}
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/services/discovery.h"
#include "common/wire/ipv4_address.h"
#include "common/platform/message_queue.h"

using namespace brisel;

namespace {

// Given to the listener as noticeMessage and tested in the handler; it must differ from
// kQuitMessage, as both pass through the same queue.
constexpr std::uint32_t kNoticeMessage = 1038;
constexpr std::uint32_t kQuitMessage = 1;

std::string jsonText(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: discovery_probe INTERFACE_ADDRESS SECONDS\n");
        return 2;
    }
    auto interfaceAddress = parseIpv4(argv[1]);
    int seconds = std::atoi(argv[2]);
    // atoi gives 0 for text without a number, so that case is caught by seconds <= 0.
    if (!interfaceAddress || seconds <= 0 || seconds > 60) {
        std::fprintf(stderr, "discovery_probe: bad interface address or seconds\n");
        return 2;
    }

    MessageQueue queue(systemClock());
    DeviceTable table;
    queue.setHandler([&](Message& m) -> std::intptr_t {
        if (m.id == kNoticeMessage) {
            AddAnnouncedDevice(table, m.wParam, reinterpret_cast<const DiscoveryNotice*>(m.lParam));
            return m.wParam == 0 ? 0 : -1;
        }
        if (m.id == kQuitMessage) queue.shutdown();
        return 0;
    });

    DiscoveryListenerParams params;
    params.queue = &queue;
    params.interfaceAddress = *interfaceAddress;
    params.noticeMessage = kNoticeMessage;
    if (!StartDiscoveryListener(params)) return 1;

    // Ends the run from outside: the posted message makes the handler call shutdown, after which
    // run() returns and main goes on.
    std::thread timer([&] {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        queue.post(kQuitMessage);
    });
    queue.run();
    timer.join();

    // Taken only after run() has returned, so stopMs covers the stop alone and not the seconds of
    // listening.
    auto t0 = std::chrono::steady_clock::now();
    StopDiscoveryListener(params);
    auto stopMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();

    std::string out = "{\"devices\":[";
    bool first = true;
    // The queue no longer runs and the listener has been stopped, so no announcement changes the
    // table during this walk.
    for (const auto& [address, d] : table) {
        // Six pairs of digits, five colons and the terminator: 12 + 5 + 1 = 18.
        char mac[18];
        std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", d->mac[0], d->mac[1],
                      d->mac[2], d->mac[3], d->mac[4], d->mac[5]);
        out += first ? "" : ",";
        first = false;
        out += "{\"name\":" + jsonText(d->name) + ",\"deviceId\":" + jsonText(d->deviceId) +
               ",\"fpgaVersion\":" + jsonText(d->fpgaVersion) +
               ",\"address\":" + jsonText(formatIpv4(address)) + ",\"mac\":\"" + mac +
               "\",\"tx\":" + std::to_string(d->txChannelCount) +
               ",\"rx\":" + std::to_string(d->rxChannelCount) + "}";
    }
    out += "],\"stopMs\":" + std::to_string(stopMs) + "}\n";
    std::fputs(out.c_str(), stdout);
    // The listener's exit code decides: 0 stays 0, anything else becomes 1. The table is printed
    // either way, while a failed start returns 1 without any JSON.
    return params.exitCode.load() == 0 ? 0 : 1;
}
