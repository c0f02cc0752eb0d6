// Throughput of the rendezvous service against coturn, both driven by this program on loopback
// in the same run, with the same sockets, batching and number of datagrams in flight.
//
//   build-bench/bench/rendezvous_load --server build-bench/server/Brisel_Server
//       [--turnserver /usr/bin/turnserver] [--sites 1000] [--seconds 3] [--rounds 3]
//       [--window 4] [--batch 32] [--workloads keepalive,mixed,report,connect]
//       [--idle-seconds 5] [--forwarder build-bench/bench/minimal_forwarder]
//
// Each site is a loopback address 127.10.x.y at one port of this program's socket. The sites
// log in to a server program started here (as many as its registry admits), then each phase
// drives one peer for --seconds, closed loop: at most --window batches in flight.
//
//   keepalive  a batch is --batch keep-alives 'k' from consecutive sites and one connect
//              request 'p' whose forwarded copy marks the batch as handled
//   mixed      --batch keep-alives and one address report 'i', marked by its first copy back
//              (the service sends every report on to all sites)
//   report     address reports only (one per batch)
//   connect    connect requests 'p' only, each from one site to the next, every forwarded
//              copy counted, window * (batch + 1) in flight; the same load also goes to
//              minimal_forwarder (the ceiling: recvmmsg, a hash lookup, sendmmsg) in the
//              same round
//   coturn     STUN Binding requests from the same sites, window * (batch + 1) in flight
//
// Requests = datagrams the peer received and acted on (without those its socket dropped);
// datagrams handled = requests plus the datagrams the peer sent because of them (coturn: one
// answer each; the service: the forwarded markers, and each address report goes to every
// site). Rounds alternate which peer goes first; the ratios service/coturn are taken within a
// round. CPU time comes from /proc (every thread of the peer's process).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/load_support.h"
#include "common/wire/bytes.h"
#include "common/wire/packet.h"
#include "common/wire/peer_info.h"

using namespace brisel;
using namespace brisel::bench;
using namespace std::chrono_literals;

namespace {

struct Options {
    std::string server;
    std::string turnserver = "/usr/bin/turnserver";
    std::string forwarder;  // default: minimal_forwarder beside this program
    std::size_t sites = 1000;
    double seconds = 3;
    int rounds = 3;
    std::size_t window = 4;
    std::size_t batch = 32;
    std::vector<std::string> workloads{"keepalive", "mixed", "report", "connect"};
    double idleSeconds = 5;
};

// Every packet a site sends carries this peerPort, so keep-alives never change a record's.
constexpr std::uint16_t kSitePeerPort = 1;
constexpr auto kStallTimeout = 250ms;

std::string siteName(std::size_t i) {
    char text[32];
    std::snprintf(text, sizeof text, "load%04zu", i);
    return text;
}

PeerInfo siteRecord(std::size_t i) {
    return loadSiteRecord(siteName(i), htonl(0xC0A80100u + static_cast<std::uint32_t>(i % 250)),
                          kSitePeerPort);
}

// The figures of one phase.
struct PhaseResult {
    double seconds = 0;
    std::uint64_t handled = 0;    // requests: datagrams the peer took in and acted on
    std::uint64_t answers = 0;    // datagrams that came back to the sites
    std::uint64_t peerDrops = 0;  // dropped at the peer's socket
    std::uint64_t siteDrops = 0;  // dropped at the sites' socket
    std::uint64_t stalls = 0;     // times the window had to be refilled after a time-out
    std::uint64_t peerCpuNs = 0;
    std::uint64_t loadCpuNs = 0;
    // Datagrams the peer sent: those that reached the sites and those dropped there.
    std::uint64_t sent() const { return answers + siteDrops; }
    std::uint64_t total() const { return handled + sent(); }
    double rate() const { return seconds > 0 ? static_cast<double>(handled) / seconds : 0; }
    double totalRate() const { return seconds > 0 ? static_cast<double>(total()) / seconds : 0; }
    double cpuUsPerRequest() const {
        return handled ? static_cast<double>(peerCpuNs) / 1000.0 / static_cast<double>(handled) : 0;
    }
    double cpuUsPerDatagram() const {
        return total() ? static_cast<double>(peerCpuNs) / 1000.0 / static_cast<double>(total()) : 0;
    }
};

class Harness {
public:
    explicit Harness(Options options) : opt_(std::move(options)), sites_(2048, 64) {
        const auto [r, s] = sites_.setBuffers(64 << 20, 8 << 20);
        std::printf("sites socket port %u, buffers %d / %d bytes\n", sites_.port(), r, s);
    }
    ~Harness() {
        coturn_.stop();
        forwarder_.stop();
    }

    void startServer() {
        serverProgram_.start(opt_.server);
        serverPort_ = serverProgram_.port();
        dir_ = serverProgram_.directory();
        std::printf("server pid %d on port %u, %zu threads, RSS %llu KiB\n", server_.pid(),
                    serverPort_, server_.threadCount(),
                    static_cast<unsigned long long>(server_.rssKiB()));
    }

    void startCoturn() {
        coturnPort_ = freeUdpPort();
        const std::string port = std::to_string(coturnPort_);
        coturn_.start(
            {opt_.turnserver, "-n", "--no-cli", "--no-tls", "--no-dtls", "--listening-ip=127.0.0.1",
             "--relay-ip=127.0.0.1", "--listening-port=" + port, "--stun-only",
             "--no-multicast-peers", "--log-file=stdout", "--simple-log"},
            dir_, dir_ + "/coturn.out", false);
        // Ready when it answers a Binding request.
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            const auto request = stunRequest(0xFFFFFFFFu);
            const Outgoing out{siteAddressNet(0), loopbackNet(), coturnPort_, request};
            sites_.send({&out, 1});
            for (const Incoming& in : sites_.receive(100ms)) {
                if (in.sourcePort == coturnPort_) {
                    drain(sites_, 200ms);
                    std::printf("coturn pid %d on port %u, %zu threads\n", coturn_.pid(),
                                coturnPort_, coturn_.threadCount());
                    return;
                }
            }
        }
        throw std::runtime_error("coturn did not answer (see " + dir_ + "/coturn.out)");
    }

    // Idle CPU of the server: nothing sent for this long.
    void measureIdle(const char* what) {
        const std::uint64_t cpu0 = server_.cpuNs();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(opt_.idleSeconds));
        const double s = secondsSince(t0);
        const double cpuMs = static_cast<double>(server_.cpuNs() - cpu0) / 1e6;
        std::printf("idle server (%s): %.3f ms CPU in %.1f s = %.4f%% of one core\n", what, cpuMs,
                    s, cpuMs / (s * 1000) * 100);
    }

    // Logs the sites in, as many as the registry admits, a few at a time.
    void loginSites() {
        const std::size_t wanted = std::min(opt_.sites, kMaxClientListEntries);
        if (wanted < opt_.sites)
            std::printf("the registry admits at most %zu clients: %zu of %zu sites log in\n",
                        kMaxClientListEntries, wanted, opt_.sites);
        const auto t0 = Clock::now();
        const std::uint64_t cpu0 = server_.cpuNs();
        registered_ = loginAt(serverPort_, wanted);
        const double s = secondsSince(t0);
        std::printf(
            "logged in %zu sites in %.2f s (server CPU %.0f ms); server RSS %s, %zu threads\n",
            registered_.size(), s, static_cast<double>(server_.cpuNs() - cpu0) / 1e6,
            memoryText(server_).c_str(), server_.threadCount());
        if (registered_.empty()) throw std::runtime_error("no site could log in");
        // Keep-alive templates.
        for (std::size_t i : registered_)
            keepAlives_.push_back(build(Opcode::KeepAlive, 0, siteRecord(i)));
    }

    // Logs sites 0 .. wanted-1 in at `port`, eight at a time; gives those answered with 'g'.
    std::vector<std::size_t> loginAt(std::uint16_t port, std::size_t wanted) {
        std::vector<std::size_t> in;
        constexpr std::size_t kGroup = 8;
        for (std::size_t first = 0; first < wanted; first += kGroup) {
            std::vector<SiteLogin> group;
            for (std::size_t i = first; i < std::min(wanted, first + kGroup); ++i)
                group.push_back({i, build(Opcode::Login, 0, siteRecord(i))});
            const std::vector<bool> accepted = logIn(sites_, port, group, 5s);
            for (std::size_t k = 0; k < group.size(); ++k)
                if (accepted[k]) in.push_back(group[k].site);
        }
        drain(sites_, 500ms);
        return in;
    }

    // One keep-alive from every registered site, so that none times out between phases.
    void refreshSites() {
        std::vector<Outgoing> out;
        for (std::size_t k = 0; k < registered_.size(); ++k)
            out.push_back(
                {siteAddressNet(registered_[k]), loopbackNet(), serverPort_, keepAlives_[k]});
        sites_.send(out);
        drain(sites_, 100ms);
    }

    PhaseResult runService(const std::string& workload) {
        const std::size_t batchKeepAlives = workload == "report" ? 0 : opt_.batch;
        const bool reportMarker = workload != "keepalive";
        const std::size_t n = registered_.size();
        PhaseResult r;
        std::uint32_t seq = 1;
        std::map<std::uint32_t, bool> outstanding;
        std::vector<ConnectRequestPacket> connects;
        std::vector<BasicPacket> reports;
        std::size_t next = 0;  // next site (index into registered_)

        auto sendBatches = [&](std::size_t count) {
            std::vector<Outgoing> out;
            connects.clear();
            reports.clear();
            connects.reserve(count);
            reports.reserve(count);
            for (std::size_t b = 0; b < count; ++b) {
                for (std::size_t k = 0; k < batchKeepAlives; ++k) {
                    out.push_back({siteAddressNet(registered_[next]), loopbackNet(), serverPort_,
                                   keepAlives_[next]});
                    next = (next + 1) % n;
                }
                const std::size_t site = registered_[next];
                PeerInfo me = siteRecord(site);
                me.peerAddress = htonl(seq);
                if (reportMarker) {
                    reports.push_back(build(Opcode::AddressReport, 0, me));
                    out.push_back(
                        {siteAddressNet(site), loopbackNet(), serverPort_, reports.back()});
                } else {
                    // To the next site, which sees the forwarded copy.
                    const std::size_t target = registered_[(next + 1) % n];
                    connects.push_back(build(Opcode::ConnectRequest, kReachModeProbe, me,
                                             SiteName(siteName(target))));
                    out.push_back(
                        {siteAddressNet(site), loopbackNet(), serverPort_, connects.back()});
                }
                next = (next + 1) % n;
                outstanding[seq] = true;
                ++seq;
            }
            sites_.send(out);
        };

        const std::uint64_t peerDrops0 = udpDrops(serverPort_);
        const std::uint64_t siteDrops0 = sites_.drops();
        const std::uint64_t cpu0 = server_.cpuNs();
        const std::uint64_t load0 = selfCpuNs();
        const auto t0 = Clock::now();
        const auto until = after(t0, opt_.seconds);
        auto lastProgress = t0;
        auto lastDone = t0;
        std::uint64_t batchesDone = 0;
        sendBatches(opt_.window);
        while (!outstanding.empty()) {
            const auto now = Clock::now();
            if (now - lastProgress > kStallTimeout) {
                // Lost somewhere: start a fresh window (the lost batches do not count).
                ++r.stalls;
                outstanding.clear();
                if (now >= until) break;
                sendBatches(opt_.window);
                lastProgress = now;
                continue;
            }
            std::size_t freed = 0;
            for (const Incoming& in : sites_.receive(10ms)) {
                ++r.answers;
                if (in.kept.size() < kBasicPacketSize) continue;
                const std::uint8_t op = in.kept[2];
                if (op != (reportMarker ? 'i' : 'p')) continue;
                const auto info = readPeerInfo(in.kept);
                if (!info) continue;
                const std::uint32_t s = ntohl(info->peerAddress);
                if (outstanding.erase(s) == 1) {
                    ++batchesDone;
                    ++freed;
                    lastProgress = lastDone = Clock::now();
                }
            }
            if (freed > 0 && Clock::now() < until) sendBatches(freed);
        }
        // Let the last fan-out land before counting drops.
        drain(sites_, 100ms);
        r.seconds = std::chrono::duration<double>(lastDone - t0).count();
        r.peerDrops = udpDrops(serverPort_) - peerDrops0;
        r.siteDrops = sites_.drops() - siteDrops0;
        const std::uint64_t sent = batchesDone * (batchKeepAlives + 1);
        r.handled = sent > r.peerDrops ? sent - r.peerDrops : 0;
        r.peerCpuNs = server_.cpuNs() - cpu0;
        r.loadCpuNs = selfCpuNs() - load0;
        return r;
    }

    // STUN Binding requests to coturn, one answer each.
    PhaseResult runCoturn() {
        return runOneToOne(
            coturnPort_, coturn_,
            [](std::uint32_t seq, std::size_t) {
                const auto b = stunRequest(seq);
                return std::vector<std::uint8_t>(b.begin(), b.end());
            },
            [](const Incoming& in) -> std::optional<std::uint32_t> {
                if (in.kept.size() < kStunHeaderBytes || in.kept[0] != 0x01 || in.kept[1] != 0x01)
                    return std::nullopt;
                return getU32Be(in.kept, 8);
            });
    }

    // Connect requests from each site to the next; the forwarded copy (the first 120 bytes)
    // carries the request's number in its peerAddress. To the service, or to the minimal
    // forwarder.
    PhaseResult runConnects(bool toForwarder) {
        const std::size_t n = registered_.size();
        return runOneToOne(
            toForwarder ? forwarderPort_ : serverPort_, toForwarder ? forwarder_ : server_,
            [&](std::uint32_t seq, std::size_t k) {
                PeerInfo me = siteRecord(registered_[k]);
                me.peerAddress = htonl(seq);
                const ConnectRequestPacket p =
                    build(Opcode::ConnectRequest, kReachModeProbe, me,
                          SiteName(siteName(registered_[(k + 1) % n])));
                return std::vector<std::uint8_t>(p.begin(), p.end());
            },
            [](const Incoming& in) -> std::optional<std::uint32_t> {
                if (in.kept.size() < kBasicPacketSize || in.kept[2] != 'p') return std::nullopt;
                const auto info = readPeerInfo(in.kept);
                if (!info) return std::nullopt;
                return ntohl(info->peerAddress);
            });
    }

    // Closed loop, one answer per request: window * (batch + 1) requests in flight, each
    // request made by make(seq, k) for registered site k and its answer's seq read by seqOf.
    template <typename Make, typename SeqOf>
    PhaseResult runOneToOne(std::uint16_t port, ChildProcess& peer, Make make, SeqOf seqOf) {
        const std::size_t inFlight = opt_.window * (opt_.batch + 1);
        const std::size_t n = registered_.size();
        PhaseResult r;
        std::uint32_t seq = 1;
        std::map<std::uint32_t, bool> outstanding;
        std::vector<std::vector<std::uint8_t>> requests;
        std::size_t next = 0;
        auto sendRequests = [&](std::size_t count) {
            requests.clear();
            requests.reserve(count);
            std::vector<Outgoing> out;
            for (std::size_t k = 0; k < count; ++k) {
                requests.push_back(make(seq, next));
                out.push_back(
                    {siteAddressNet(registered_[next]), loopbackNet(), port, requests.back()});
                next = (next + 1) % n;
                outstanding[seq] = true;
                ++seq;
            }
            sites_.send(out);
        };
        const std::uint64_t peerDrops0 = udpDrops(port);
        const std::uint64_t siteDrops0 = sites_.drops();
        const std::uint64_t cpu0 = peer.cpuNs();
        const std::uint64_t load0 = selfCpuNs();
        const auto t0 = Clock::now();
        const auto until = after(t0, opt_.seconds);
        auto lastProgress = t0;
        auto lastDone = t0;
        sendRequests(inFlight);
        while (!outstanding.empty()) {
            const auto now = Clock::now();
            if (now - lastProgress > kStallTimeout) {
                ++r.stalls;
                outstanding.clear();
                if (now >= until) break;
                sendRequests(inFlight);
                lastProgress = now;
                continue;
            }
            std::size_t freed = 0;
            for (const Incoming& in : sites_.receive(10ms)) {
                ++r.answers;
                const std::optional<std::uint32_t> s = seqOf(in);
                if (s && outstanding.erase(*s) == 1) {
                    ++r.handled;
                    ++freed;
                    lastProgress = lastDone = Clock::now();
                }
            }
            if (freed > 0 && Clock::now() < until) sendRequests(freed);
        }
        drain(sites_, 100ms);
        r.seconds = std::chrono::duration<double>(lastDone - t0).count();
        r.peerDrops = udpDrops(port) - peerDrops0;
        r.siteDrops = sites_.drops() - siteDrops0;
        r.peerCpuNs = peer.cpuNs() - cpu0;
        r.loadCpuNs = selfCpuNs() - load0;
        return r;
    }

    // The minimal forwarder, with the same sites logged in to it.
    void startForwarder() {
        forwarderPort_ = freeUdpPort();
        forwarder_.start({opt_.forwarder, std::to_string(forwarderPort_)}, dir_,
                         dir_ + "/forwarder.out", false);
        std::this_thread::sleep_for(100ms);
        const std::vector<std::size_t> in = loginAt(forwarderPort_, registered_.size());
        std::printf("minimal forwarder pid %d on port %u, %zu sites logged in\n",
                    forwarder_.pid(), forwarderPort_, in.size());
        if (in.size() != registered_.size())
            throw std::runtime_error("the minimal forwarder did not take every login");
    }

    void stopAll() {
        std::printf("server at the end: RSS %s\n", memoryText(server_).c_str());
        coturn_.stop();
        forwarder_.stop();
        const int status = serverProgram_.stop();
        std::printf("server exit status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }

    const Options& options() const { return opt_; }

private:
    static constexpr std::size_t kStunHeaderBytes = 20;

    // A Binding Request whose transaction ID starts with seq (big-endian).
    static std::array<std::uint8_t, kStunHeaderBytes> stunRequest(std::uint32_t seq) {
        std::array<std::uint8_t, kStunHeaderBytes> b{};
        putU16Be(b, 0, 0x0001);
        putU16Be(b, 2, 0);
        putU32Be(b, 4, 0x2112A442);
        putU32Be(b, 8, seq);
        putU32Be(b, 12, 0x62726973);  // "bris"
        putU32Be(b, 16, 0x656C6C6F);
        return b;
    }

    Options opt_;
    LoopbackSites sites_;
    ServerProgram serverProgram_;
    ChildProcess& server_ = serverProgram_.process();
    ChildProcess coturn_;
    ChildProcess forwarder_;
    std::string dir_;
    std::uint16_t serverPort_ = 0;
    std::uint16_t coturnPort_ = 0;
    std::uint16_t forwarderPort_ = 0;
    std::vector<std::size_t> registered_;
    std::vector<BasicPacket> keepAlives_;
};

void printPhase(const char* peer, const std::string& workload, const PhaseResult& r) {
    std::printf(
        "  %-7s %-9s %8.0f requests/s %9.0f datagrams/s  (%llu in, %llu out in %.2f s; CPU "
        "%.2f us/request %.2f us/datagram, load tool %.0f ms; drops peer %llu sites %llu; "
        "stalls %llu)\n",
        peer, workload.c_str(), r.rate(), r.totalRate(), static_cast<unsigned long long>(r.handled),
        static_cast<unsigned long long>(r.sent()), r.seconds, r.cpuUsPerRequest(),
        r.cpuUsPerDatagram(), static_cast<double>(r.loadCpuNs) / 1e6,
        static_cast<unsigned long long>(r.peerDrops), static_cast<unsigned long long>(r.siteDrops),
        static_cast<unsigned long long>(r.stalls));
}

constexpr std::string_view kUsage =
    "rendezvous_load --server PATH [--turnserver PATH] [--sites N] [--seconds S] [--rounds N]\n"
    "    [--window N] [--batch N] [--workloads keepalive,mixed,report,connect]\n"
    "    [--idle-seconds S] [--forwarder PATH]";

// nullopt: --help was asked for.
std::optional<Options> parse(int argc, char** argv) {
    Options o;
    const bool run = readLoadOptions(
        argc, argv, kUsage,
        {{"--server", [&](const std::string& v) { o.server = v; }},
         {"--turnserver", [&](const std::string& v) { o.turnserver = v; }},
         {"--forwarder", [&](const std::string& v) { o.forwarder = v; }},
         {"--sites", [&](const std::string& v) { o.sites = std::stoul(v); }},
         {"--seconds", [&](const std::string& v) { o.seconds = std::stod(v); }},
         {"--rounds", [&](const std::string& v) { o.rounds = std::stoi(v); }},
         {"--window", [&](const std::string& v) { o.window = std::stoul(v); }},
         {"--batch", [&](const std::string& v) { o.batch = std::stoul(v); }},
         {"--idle-seconds", [&](const std::string& v) { o.idleSeconds = std::stod(v); }},
         {"--workloads", [&](const std::string& v) { o.workloads = commaList(v); }}});
    if (!run) return std::nullopt;
    // The children start in a directory of their own.
    o.server = requiredServerPath(o.server);
    o.turnserver = std::filesystem::absolute(o.turnserver).string();
    if (o.forwarder.empty())
        o.forwarder = (std::filesystem::absolute(argv[0]).parent_path() / "minimal_forwarder").string();
    o.forwarder = std::filesystem::absolute(o.forwarder).string();
    for (const std::string& w : o.workloads)
        if (w != "keepalive" && w != "mixed" && w != "report" && w != "connect")
            throw std::runtime_error("unknown workload " + w);
    if (o.window == 0 || o.sites == 0) throw std::runtime_error("--window and --sites must be > 0");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    return runLoadProgram("rendezvous_load", [&] {
        std::optional<Options> options = parse(argc, argv);
        if (!options) return;
        Harness h(std::move(*options));
        const Options& o = h.options();
        h.startServer();
        h.measureIdle("service started, no clients");
        h.loginSites();
        h.refreshSites();
        h.measureIdle("sites logged in, silent");
        h.startCoturn();
        std::map<std::string, std::vector<double>> ratios, serviceRates, coturnRates;
        std::map<std::string, std::vector<double>> totalRatios, serviceTotals, coturnTotals;
        std::vector<double> ceilingRatios, forwarderRates;
        if (std::find(o.workloads.begin(), o.workloads.end(), "connect") != o.workloads.end())
            h.startForwarder();
        for (int round = 1; round <= o.rounds; ++round) {
            std::printf("round %d\n", round);
            for (const std::string& w : o.workloads) {
                PhaseResult s, c, f;
                h.refreshSites();
                if (w == "connect") {
                    // The three peers in turn, the first one moving on each round.
                    for (int k = 0; k < 3; ++k) {
                        const int which = (round - 1 + k) % 3;
                        if (which == 0) s = h.runConnects(false);
                        if (which == 1) f = h.runConnects(true);
                        if (which == 2) c = h.runCoturn();
                        h.refreshSites();
                    }
                } else if (round % 2) {
                    s = h.runService(w);
                    c = h.runCoturn();
                } else {
                    c = h.runCoturn();
                    s = h.runService(w);
                }
                printPhase("service", w, s);
                if (w == "connect") {
                    printPhase("minimal", "forward", f);
                    const double ceiling = f.rate() > 0 ? s.rate() / f.rate() : 0;
                    std::printf("  ratio   connect   to the minimal forwarder %.2f\n", ceiling);
                    ceilingRatios.push_back(ceiling);
                    forwarderRates.push_back(f.rate());
                }
                printPhase("coturn", "binding", c);
                const double ratio = c.rate() > 0 ? s.rate() / c.rate() : 0;
                const double totalRatio = c.totalRate() > 0 ? s.totalRate() / c.totalRate() : 0;
                std::printf("  ratio   %-9s requests %.2f, datagrams %.2f\n", w.c_str(), ratio,
                            totalRatio);
                ratios[w].push_back(ratio);
                serviceRates[w].push_back(s.rate());
                coturnRates[w].push_back(c.rate());
                totalRatios[w].push_back(totalRatio);
                serviceTotals[w].push_back(s.totalRate());
                coturnTotals[w].push_back(c.totalRate());
            }
        }
        std::printf("summary over %d rounds (median, min..max)\n", o.rounds);
        auto line = [](const char* what, const std::string& w, std::vector<double>& sv,
                       std::vector<double>& cv, std::vector<double>& rv) {
            std::printf(
                "  %-9s %-9s service %8.0f/s (%.0f..%.0f)  coturn %8.0f/s (%.0f..%.0f)  ratio "
                "%.2f (%.2f..%.2f)\n",
                w.c_str(), what, median(sv), minimum(sv), maximum(sv), median(cv), minimum(cv),
                maximum(cv), median(rv), minimum(rv), maximum(rv));
        };
        for (const std::string& w : o.workloads) {
            line("requests", w, serviceRates[w], coturnRates[w], ratios[w]);
            line("datagrams", w, serviceTotals[w], coturnTotals[w], totalRatios[w]);
        }
        if (!ceilingRatios.empty())
            std::printf("  connect   minimal forwarder %8.0f/s (%.0f..%.0f)  service/forwarder %.2f "
                        "(%.2f..%.2f)\n",
                        median(forwarderRates), minimum(forwarderRates), maximum(forwarderRates),
                        median(ceilingRatios), minimum(ceilingRatios), maximum(ceilingRatios));
        h.stopAll();
    });
}
