// One site floods the server while a second, quiet site measures its own round trips: the
// server's memory and console output after the flood, and how much the flood delays others.
//
//   build-bench/bench/flood_load --server build-bench/server/Brisel_Server
//       [--seconds 60] [--floods connect,report,login,relay,mixed] [--probe-ms 10]
//
// For each flood a fresh server program starts (headless, its console to a file) and four
// loopback sites log in: F (the flooder) and T on one socket, Q (quiet) and R on another.
// Floods, as fast as one thread can send them (batches of 64, open loop; what the server's
// socket cannot take is dropped there):
//
//   connect  connect requests 'p' from F to T (each one forwarded and logged)
//   report   address reports 'i' from F whose port alternates, so every one changes F's
//            record and gives a different log line than the one before
//   login    logins under new names from F's address, until the registry is full and beyond
//   relay    relay requests 'r' from F to T (refused: no relay device is chosen)
//   mixed    all four in turn within each batch
//
// Meanwhile Q sends a connect request to R every --probe-ms and times its forwarded copy
// (before the flood as a baseline, then during it). Afterwards: the server's RSS (after 2 s
// of quiet), its peak, and the bytes and 'log:' lines its console printed.
#include <arpa/inet.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/load_support.h"
#include "common/wire/packet.h"
#include "common/wire/peer_info.h"
#include "common/wire/route_info.h"

using namespace brisel;
using namespace brisel::bench;
using namespace std::chrono_literals;

namespace {

struct Options {
    std::string server;
    double seconds = 60;
    std::vector<std::string> floods{"connect", "report", "login", "relay", "mixed"};
    int probeMs = 10;
};

enum Site : std::size_t { kFlooder = 0, kTarget = 1, kQuiet = 2, kQuietPeer = 3 };
constexpr std::size_t kFloodBatch = 64;

std::string nameOf(std::size_t site) {
    static const char* names[] = {"flooder", "target", "quiet", "quietpeer"};
    return names[site];
}

PeerInfo record(const std::string& name, std::uint16_t peerPort = 1) {
    PeerInfo p;
    p.name = SiteName(name);
    p.txChannelCount = 8;
    p.rxChannelCount = 8;
    p.deviceAddress = htonl(0xC0A80164u);
    p.enginePort = 14340;
    p.peerPort = peerPort;
    return p;
}

struct Latencies {
    std::vector<double> ms;
    std::size_t lost = 0;
    std::string text() const {
        if (ms.empty()) return "no answers, " + std::to_string(lost) + " lost";
        std::vector<double> v = ms;
        std::sort(v.begin(), v.end());
        auto at = [&](double q) {
            return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
        };
        char text[160];
        std::snprintf(text, sizeof text,
                      "median %.3f ms, p99 %.3f ms, max %.3f ms (%zu probes, %zu lost)", at(0.5),
                      at(0.99), v.back(), v.size(), lost);
        return text;
    }
};

// Q's connect requests to R, one every probeMs until `stop`; each one's forwarded copy is timed.
Latencies probe(LoopbackSites& quiet, std::uint16_t port, int probeMs,
                const std::atomic<bool>& stop, std::chrono::duration<double> atMost) {
    Latencies result;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(atMost);
    std::uint32_t seq = 0;
    while (!stop && Clock::now() < end) {
        ++seq;
        PeerInfo me = record(nameOf(kQuiet));
        me.peerAddress = htonl(seq);
        const ConnectRequestPacket p =
            build(Opcode::ConnectRequest, kReachModeProbe, me, SiteName(nameOf(kQuietPeer)));
        const Outgoing out{siteAddressNet(kQuiet), loopbackNet(), port, Bytes(p)};
        const auto sent = Clock::now();
        quiet.send({&out, 1});
        const auto deadline = sent + 1s;
        bool answered = false;
        while (!answered && Clock::now() < deadline) {
            for (const Incoming& in : quiet.receive(5ms)) {
                if (in.localNet != siteAddressNet(kQuietPeer) ||
                    in.kept.size() < kBasicPacketSize || in.kept[2] != 'p')
                    continue;
                const auto info = readPeerInfo(in.kept);
                if (info && ntohl(info->peerAddress) == seq) {
                    result.ms.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                    answered = true;
                }
            }
        }
        if (!answered) ++result.lost;
        std::this_thread::sleep_until(sent + std::chrono::milliseconds(probeMs));
    }
    return result;
}

void loginSite(LoopbackSites& sock, std::uint16_t port, std::size_t site) {
    const BasicPacket p = build(Opcode::Login, 0, record(nameOf(site)));
    const Outgoing out{siteAddressNet(site), loopbackNet(), port, Bytes(p)};
    for (int attempt = 0; attempt < 10; ++attempt) {
        sock.send({&out, 1});
        const auto deadline = Clock::now() + 500ms;
        while (Clock::now() < deadline) {
            for (const Incoming& in : sock.receive(20ms)) {
                if (in.localNet == siteAddressNet(site) && in.kept.size() >= 4 && in.kept[2] == 'g')
                    return;
            }
        }
    }
    throw std::runtime_error("site " + nameOf(site) + " could not log in");
}

// The datagrams of one flood batch; `counter` makes names and ports differ.
void floodBatch(const std::string& kind, std::uint64_t& counter,
                std::vector<std::vector<std::uint8_t>>& store) {
    store.clear();
    static const char* kinds[] = {"connect", "report", "login", "relay"};
    for (std::size_t i = 0; i < kFloodBatch; ++i, ++counter) {
        const std::string k = kind == "mixed" ? kinds[counter % 4] : kind;
        if (k == "connect") {
            const auto p = build(Opcode::ConnectRequest, kReachModeProbe, record(nameOf(kFlooder)),
                                 SiteName(nameOf(kTarget)));
            store.emplace_back(p.begin(), p.end());
        } else if (k == "report") {
            const auto p =
                build(Opcode::AddressReport, 0,
                      record(nameOf(kFlooder), static_cast<std::uint16_t>(2 + counter % 2)));
            store.emplace_back(p.begin(), p.end());
        } else if (k == "login") {
            char name[32];
            std::snprintf(name, sizeof name, "fl%llu", static_cast<unsigned long long>(counter));
            const auto p = build(Opcode::Login, 0, record(name));
            store.emplace_back(p.begin(), p.end());
        } else {
            CRouteInfo route;
            route.txName = SiteName(nameOf(kFlooder));
            route.rxName = SiteName(nameOf(kTarget));
            route.txChannelCount = 2;
            route.rxChannelCount = 2;
            const auto p = build(Opcode::RelayRequest, 0, record(nameOf(kFlooder)), route);
            store.emplace_back(p.begin(), p.end());
        }
    }
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void runFlood(const Options& o, const std::string& kind) {
    ServerProgram server;
    server.start(o.server);
    ChildProcess& child = server.process();
    const std::uint16_t port = server.port();
    LoopbackSites floodSock(256, 64), quietSock(256, 64);
    floodSock.setBuffers(8 << 20, 8 << 20);
    quietSock.setBuffers(8 << 20, 1 << 20);
    loginSite(floodSock, port, kFlooder);
    loginSite(floodSock, port, kTarget);
    loginSite(quietSock, port, kQuiet);
    loginSite(quietSock, port, kQuietPeer);

    std::atomic<bool> stop{false};
    const Latencies before = probe(quietSock, port, o.probeMs, stop, 2s);
    const std::uint64_t rss0 = child.rssKiB();
    const std::uint64_t cpu0 = child.cpuNs();
    const std::uint64_t drops0 = udpDrops(port);

    std::uint64_t sent = 0;
    std::thread flooder([&] {
        std::uint64_t counter = 0;
        std::vector<std::vector<std::uint8_t>> store;
        std::vector<Outgoing> out;
        // Keep-alives of the other three sites, so that none times out in a long flood.
        auto lastKeepAlive = Clock::now();
        while (!stop) {
            floodBatch(kind, counter, store);
            out.clear();
            for (const auto& d : store)
                out.push_back({siteAddressNet(kFlooder), loopbackNet(), port, Bytes(d)});
            sent += floodSock.send(out);
            while (!floodSock.receive(0ms).empty()) {
            }
            if (Clock::now() - lastKeepAlive > 5s) {
                lastKeepAlive = Clock::now();
                for (std::size_t s : {kTarget, kQuiet, kQuietPeer}) {
                    const auto k = build(Opcode::KeepAlive, 0, record(nameOf(s)));
                    const Outgoing one{siteAddressNet(s), loopbackNet(), port, Bytes(k)};
                    (s == kTarget ? floodSock : quietSock).send({&one, 1});
                }
            }
        }
    });
    const auto t0 = Clock::now();
    Latencies during =
        probe(quietSock, port, o.probeMs, stop, std::chrono::duration<double>(o.seconds));
    stop = true;
    flooder.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const std::uint64_t cpuNs = child.cpuNs() - cpu0;
    const std::uint64_t drops = udpDrops(port) - drops0;
    const std::uint64_t rssEnd = child.rssKiB();
    std::this_thread::sleep_for(2s);
    const std::string out = readAll(server.directory() + "/server.out");
    std::size_t logLines = 0;
    for (std::size_t at = 0; (at = out.find("\nlog: ", at)) != std::string::npos; ++at) ++logLines;

    std::printf(
        "flood %-8s %.1f s: %llu datagrams sent (%.0f/s), %llu dropped at the server's socket, "
        "server CPU %.2f s\n",
        kind.c_str(), seconds, static_cast<unsigned long long>(sent),
        static_cast<double>(sent) / seconds, static_cast<unsigned long long>(drops),
        static_cast<double>(cpuNs) / 1e9);
    std::printf(
        "  server RSS: %llu KiB before, %llu KiB at the end of the flood, %llu KiB 2 s later "
        "(private %llu KiB), peak %llu KiB\n",
        static_cast<unsigned long long>(rss0), static_cast<unsigned long long>(rssEnd),
        static_cast<unsigned long long>(child.rssKiB()),
        static_cast<unsigned long long>(child.anonRssKiB()),
        static_cast<unsigned long long>(child.peakRssKiB()));
    std::printf("  console: %zu bytes, %zu 'log:' lines\n", out.size(), logLines);
    std::printf("  quiet site's connect round trip before: %s\n", before.text().c_str());
    std::printf("  quiet site's connect round trip during: %s\n", during.text().c_str());
    server.stop();
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
            return argv[++i];
        };
        if (a == "--server") {
            o.server = value();
        } else if (a == "--seconds") {
            o.seconds = std::stod(value());
        } else if (a == "--probe-ms") {
            o.probeMs = std::max(1, std::stoi(value()));
        } else if (a == "--floods") {
            o.floods.clear();
            std::stringstream s(value());
            std::string w;
            while (std::getline(s, w, ',')) o.floods.push_back(w);
        } else {
            throw std::runtime_error("unknown option " + a);
        }
    }
    if (o.server.empty()) throw std::runtime_error("--server PATH is required");
    o.server = std::filesystem::absolute(o.server).string();
    for (const std::string& f : o.floods)
        if (f != "connect" && f != "report" && f != "login" && f != "relay" && f != "mixed")
            throw std::runtime_error("unknown flood " + f);
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        const Options o = parse(argc, argv);
        for (const std::string& kind : o.floods) runFlood(o, kind);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "flood_load: %s\n", e.what());
        return 1;
    }
    return 0;
}
