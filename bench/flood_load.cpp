// One site floods the server while a second, quiet site measures its own round trips: the
// server's memory and console output after the flood, and how much the flood delays others.
//
//   build-bench/bench/flood_load --server build-bench/server/Brisel_Server
//       [--seconds 60] [--floods connect,report,login,relay,mixed,wrongtag] [--probe-ms 10]
//       [--threads N] [--closed yes] [--rate N]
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
//   wrongtag (closed community) connect requests 'p' from F to T whose tags are made under a
//            key that is not F's: every byte in place, the tag checked and refused
//
// --closed yes: the four sites are members of a closed community (the server's members file is
// written here); every datagram a site sends carries its proof (a flood's under F's key, or a
// wrong one for wrongtag), and Q takes only a forwarded copy with the server's proof for R.
// --rate N: the flood is paced to N datagrams a second (0: as fast as one thread sends), so that
// floods of right and wrong tags can be compared at one rate.
//
// Meanwhile Q sends a connect request to R every --probe-ms and times its forwarded copy
// (before the flood as a baseline, then during it). Afterwards: the server's RSS (after 2 s
// of quiet), its peak, and the bytes and 'log:' lines its console printed.
#include <arpa/inet.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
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
    std::size_t threads = 0;  // the server's --threads (0: its default, one per core)
    double seconds = 60;
    std::vector<std::string> floods{"connect", "report", "login", "relay", "mixed"};
    int probeMs = 10;
    bool closed = false;
    double rate = 0;  // flood datagrams a second (0: as fast as possible)
};

enum Site : std::size_t { kFlooder = 0, kTarget = 1, kQuiet = 2, kQuietPeer = 3 };
constexpr std::size_t kFloodBatch = 64;

std::string nameOf(std::size_t site) {
    static const char* names[] = {"flooder", "target", "quiet", "quietpeer"};
    return names[site];
}

PeerInfo record(const std::string& name, std::uint16_t peerPort = 1) {
    return loadSiteRecord(name, htonl(0xC0A80164u), peerPort);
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

// The datagram of `site` as it is sent: with its proof in a closed community.
Bytes asSent(Community* community, std::size_t site, Bytes body, std::vector<std::uint8_t>& room) {
    if (community == nullptr) return body;
    room.resize(body.size() + kProofSize);
    return community->prove(site, body, room);
}

// Q's connect requests to R, one every probeMs until `stop`; each one's forwarded copy is timed.
Latencies probe(LoopbackSites& quiet, std::uint16_t port, int probeMs,
                const std::atomic<bool>& stop, std::chrono::duration<double> atMost,
                Community* community) {
    Latencies result;
    const auto end = after(Clock::now(), atMost.count());
    std::uint32_t seq = 0;
    while (!stop && Clock::now() < end) {
        ++seq;
        PeerInfo me = record(nameOf(kQuiet));
        me.peerAddress = htonl(seq);
        const ConnectRequestPacket p =
            build(Opcode::ConnectRequest, kReachModeProbe, me, SiteName(nameOf(kQuietPeer)));
        std::vector<std::uint8_t> room;
        const Outgoing out{siteAddressNet(kQuiet), loopbackNet(), port,
                           asSent(community, kQuiet, p, room)};
        const auto sent = Clock::now();
        quiet.send({&out, 1});
        const auto deadline = sent + 1s;
        bool answered = false;
        while (!answered && Clock::now() < deadline) {
            for (const Incoming& in : quiet.receive(5ms)) {
                if (in.localNet != siteAddressNet(kQuietPeer) ||
                    in.kept.size() < kBasicPacketSize || in.kept[2] != 'p')
                    continue;
                const std::optional<Bytes> body =
                    community != nullptr ? community->opened(in) : std::optional<Bytes>(in.kept);
                if (!body) continue;
                const auto info = readPeerInfo(*body);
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

void loginSite(LoopbackSites& sock, std::uint16_t port, std::size_t site, Community* community) {
    const SiteLogin login{site, build(Opcode::Login, 0, record(nameOf(site)))};
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (logIn(sock, port, {&login, 1}, 500ms, community)[0]) return;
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
        if (k == "connect" || k == "wrongtag") {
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

void runFlood(const Options& o, const std::string& kind) {
    std::unique_ptr<Community> members;
    if (o.closed)
        members = std::make_unique<Community>(std::vector<std::string>{
            nameOf(kFlooder), nameOf(kTarget), nameOf(kQuiet), nameOf(kQuietPeer)});
    Community* const community = members.get();
    ServerProgram server;
    server.start(o.server,
                 o.threads > 0 ? std::vector<std::string>{"--threads", std::to_string(o.threads)}
                               : std::vector<std::string>{},
                 {}, community);
    ChildProcess& child = server.process();
    const std::uint16_t port = server.port();
    LoopbackSites floodSock(512, 64), quietSock(512, 64);
    floodSock.setBuffers(8 << 20, 8 << 20);
    quietSock.setBuffers(8 << 20, 1 << 20);
    loginSite(floodSock, port, kFlooder, community);
    loginSite(floodSock, port, kTarget, community);
    loginSite(quietSock, port, kQuiet, community);
    loginSite(quietSock, port, kQuietPeer, community);

    std::atomic<bool> stop{false};
    const Latencies before = probe(quietSock, port, o.probeMs, stop, 2s, community);
    const std::uint64_t rss0 = child.rssKiB();
    const std::uint64_t cpu0 = child.cpuNs();
    const std::uint64_t drops0 = udpDrops(port);

    std::uint64_t sent = 0;
    std::thread flooder([&] {
        std::uint64_t counter = 0;
        std::vector<std::vector<std::uint8_t>> store;
        std::vector<std::vector<std::uint8_t>> proven(kFloodBatch);
        std::vector<Outgoing> out;
        // Keep-alives of the other three sites, so that none times out in a long flood.
        auto lastKeepAlive = Clock::now();
        const auto floodStart = Clock::now();
        while (!stop) {
            floodBatch(kind, counter, store);
            out.clear();
            for (std::size_t i = 0; i < store.size(); ++i) {
                Bytes d = store[i];
                if (community != nullptr) {
                    proven[i].resize(d.size() + kProofSize);
                    d = kind == "wrongtag" ? community->proveWrongly(kFlooder, d, proven[i])
                                           : community->prove(kFlooder, d, proven[i]);
                }
                out.push_back({siteAddressNet(kFlooder), loopbackNet(), port, d});
            }
            sent += floodSock.send(out);
            drain(floodSock, 0ms);
            if (o.rate > 0) std::this_thread::sleep_until(after(floodStart, static_cast<double>(sent) / o.rate));
            if (Clock::now() - lastKeepAlive > 5s) {
                lastKeepAlive = Clock::now();
                for (std::size_t s : {kTarget, kQuiet, kQuietPeer}) {
                    const auto k = build(Opcode::KeepAlive, 0, record(nameOf(s)));
                    std::vector<std::uint8_t> room;
                    const Outgoing one{siteAddressNet(s), loopbackNet(), port,
                                       asSent(community, s, k, room)};
                    (s == kTarget ? floodSock : quietSock).send({&one, 1});
                }
            }
        }
    });
    const auto t0 = Clock::now();
    Latencies during = probe(quietSock, port, o.probeMs, stop,
                             std::chrono::duration<double>(o.seconds), community);
    stop = true;
    flooder.join();
    const double seconds = secondsSince(t0);
    const std::uint64_t cpuNs = child.cpuNs() - cpu0;
    const std::uint64_t drops = udpDrops(port) - drops0;
    const std::uint64_t rssEnd = child.rssKiB();
    std::this_thread::sleep_for(2s);
    const std::string out = readFile(server.directory() + "/server.out");
    std::size_t logLines = 0;
    for (std::size_t at = 0; (at = out.find("\nlog: ", at)) != std::string::npos; ++at) ++logLines;

    std::printf(
        "flood %-8s%s %.1f s: %llu datagrams sent (%.0f/s), %llu dropped at the server's socket, "
        "server CPU %.2f s\n",
        kind.c_str(), community != nullptr ? " (closed community)" : "", seconds, static_cast<unsigned long long>(sent),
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

constexpr std::string_view kUsage =
    "flood_load --server PATH [--seconds S] [--floods connect,report,login,relay,mixed,wrongtag]\n"
    "    [--probe-ms MS] [--threads N] [--closed yes|no] [--rate N]";

// nullopt: --help was asked for.
std::optional<Options> parse(int argc, char** argv) {
    Options o;
    const bool run = readLoadOptions(
        argc, argv, kUsage,
        {{"--server", [&](const std::string& v) { o.server = v; }},
         {"--seconds", [&](const std::string& v) { o.seconds = std::stod(v); }},
         {"--probe-ms", [&](const std::string& v) { o.probeMs = std::max(1, std::stoi(v)); }},
         {"--threads", [&](const std::string& v) { o.threads = std::stoul(v); }},
         {"--closed", [&](const std::string& v) { o.closed = v == "yes"; }},
         {"--rate", [&](const std::string& v) { o.rate = std::stod(v); }},
         {"--floods", [&](const std::string& v) { o.floods = commaList(v); }}});
    if (!run) return std::nullopt;
    o.server = requiredServerPath(o.server);
    for (const std::string& f : o.floods)
        if (f != "connect" && f != "report" && f != "login" && f != "relay" && f != "mixed" &&
            f != "wrongtag")
            throw std::runtime_error("unknown flood " + f);
    if (std::find(o.floods.begin(), o.floods.end(), "wrongtag") != o.floods.end() && !o.closed)
        throw std::runtime_error("the wrongtag flood needs --closed yes");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    return runLoadProgram("flood_load", [&] {
        const std::optional<Options> o = parse(argc, argv);
        if (!o) return;
        for (const std::string& kind : o->floods) runFlood(*o, kind);
    });
}
