// Throughput of the rendezvous service against coturn, both driven by this program on loopback
// in the same run, with the same sockets, batching and number of datagrams in flight.
//
//   build-bench/bench/rendezvous_load --server build-bench/server/Brisel_Server
//       [--turnserver /usr/bin/turnserver] [--sites 1000] [--seconds 3] [--rounds 3]
//       [--window 4] [--batch 32] [--workloads keepalive,mixed,report,connect]
//       [--idle-seconds 5] [--forwarder build-bench/bench/minimal_forwarder]
//       [--generators 1] [--cores 0] [--peers coturn,forwarder,closed]
//
// --generators N: N load generators, threads of this program, each with a socket of its own
// and every N-th site (logged in from that socket), each running the phase's closed loop with
// its own window; their counts are added up. --cores N: the server (with --threads N), the
// minimal forwarder (N threads and sockets) and coturn run on CPUs 0 .. N-1, the generators on
// the others (on any CPU when N is every core).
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
// --peers: what runs beside the open service in each round (default coturn,forwarder).
// "closed" is a second server program whose community is closed: every site is a member (its
// members file is written here with a fresh secret per site), logs in with its proof, proves
// every datagram it sends (its own counter), and counts only what carries the server's proof
// for it (a datagram whose proof fails is counted apart, never as an answer). Each workload
// runs against both services in the same round; the ratio closed / open is taken within it.
// In a closed community a connect request carries a link secret the site drew, sealed for the
// server, which seals it for the target in the forwarded 'p' (as the sites' clients do; a
// request without one would bring the requester a 'j' as well).
//
// Requests = datagrams the peer received and acted on (without those its socket dropped);
// datagrams handled = requests plus the datagrams the peer sent because of them (coturn: one
// answer each; the service: the forwarded markers, and each address report goes to every
// site). Rounds alternate which peer goes first; the ratios service/coturn are taken within a
// round. CPU time comes from /proc (every thread of the peer's process). A request (a batch's
// marker) not answered within 500 ms counts as lost and another goes in its place, so that
// every peer is measured with its whole window in flight.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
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
    // Load generators: threads of this program, each with a socket and a share of the sites.
    std::size_t generators = 1;
    // The cores the peers (server, minimal forwarder, coturn) run on, CPUs 0 .. cores-1 (0:
    // every core, nothing pinned); the server gets --threads cores, the forwarder as many
    // threads. The generators run on the other CPUs when there are any.
    std::size_t cores = 0;
    // The peers besides the open service: "closed" (the service of a closed community, its
    // sites members with keys), "coturn", "forwarder" (the minimal forwarder, connect only).
    std::vector<std::string> peers{"coturn", "forwarder"};
    bool has(std::string_view peer) const {
        return std::find(peers.begin(), peers.end(), peer) != peers.end();
    }
};

// The CPUs 0 .. n-1 as a taskset list.
std::string cpuList(std::size_t first, std::size_t last) {
    return std::to_string(first) + "-" + std::to_string(last);
}

// Every packet a site sends carries this peerPort, so keep-alives never change a record's.
constexpr std::uint16_t kSitePeerPort = 1;
constexpr auto kStallTimeout = 250ms;
// A request (a batch's marker) not answered for this long is taken as lost on the way (a
// socket's queue was full) and another one goes in its place, so that the window stays full:
// a closed loop that kept the lost ones would measure a peer's drops, not its throughput.
constexpr auto kLossTimeout = 500ms;

// The requests in flight that are older than kLossTimeout, taken out; gives how many (the
// map is in the order they were sent).
std::size_t takeLost(std::map<std::uint32_t, Clock::time_point>& outstanding,
                     Clock::time_point now) {
    std::size_t lost = 0;
    for (auto it = outstanding.begin(); it != outstanding.end() && now - it->second > kLossTimeout;) {
        it = outstanding.erase(it);
        ++lost;
    }
    return lost;
}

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
    std::uint64_t lost = 0;       // requests (markers) not answered in time, replaced
    std::uint64_t peerCpuNs = 0;
    std::uint64_t loadCpuNs = 0;
    std::uint64_t unproven = 0;   // closed service: datagrams to the sites whose proof failed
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

// A rendezvous service under load: the open one, or the closed community's (whose sites prove
// every datagram and check the service's proofs).
struct Service {
    std::uint16_t port = 0;
    ChildProcess* process = nullptr;
    Community* community = nullptr;  // none: the open community
};

// A datagram of site `site` as it goes to the service: with the site's proof in a closed
// community, written into `slot`.
Bytes asSent(const Service& service, std::size_t site, Bytes body, MutableBytes slot) {
    if (service.community == nullptr) return body;
    return service.community->prove(site, body, slot);
}

// The body of a datagram the service sent to a site (its proof checked and taken off in a
// closed community); nullopt when the proof does not verify.
std::optional<Bytes> bodyOf(const Service& service, const Incoming& in) {
    if (service.community == nullptr) return in.kept;
    return service.community->opened(in);
}

// Room for one datagram and its proof.
constexpr std::size_t kSlotBytes = 256;

class Harness {
public:
    explicit Harness(Options options) : opt_(std::move(options)) {
        for (std::size_t g = 0; g < opt_.generators; ++g) {
            gens_.push_back(std::make_unique<LoopbackSites>(2048, 64));
            const auto [r, s] = gens_.back()->setBuffers(64 << 20, 8 << 20);
            std::printf("sites socket %zu port %u, buffers %d / %d bytes\n", g,
                        gens_.back()->port(), r, s);
        }
        mine_.resize(opt_.generators);
    }
    ~Harness() {
        coturn_.stop();
        forwarder_.stop();
    }

    void startServer() {
        serverProgram_.start(opt_.server, serverArgs(), peerCpus());
        serverPort_ = serverProgram_.port();
        dir_ = serverProgram_.directory();
        std::printf("server pid %d on port %u, %zu threads, RSS %llu KiB\n", server_.pid(),
                    serverPort_, server_.threadCount(),
                    static_cast<unsigned long long>(server_.rssKiB()));
    }

    // The closed community's server: every site a member (its members file written here).
    void startClosedServer() {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < wantedSites(); ++i) names.push_back(siteName(i));
        community_ = std::make_unique<Community>(names);
        closedProgram_.start(opt_.server, serverArgs(), peerCpus(), community_.get());
        std::printf("closed community's server pid %d on port %u, %zu members, %zu threads\n",
                    closedProgram_.process().pid(), closedProgram_.port(), names.size(),
                    closedProgram_.process().threadCount());
    }

    Service openService() { return {serverPort_, &server_, nullptr}; }
    Service closedService() {
        return {closedProgram_.port(), &closedProgram_.process(), community_.get()};
    }

    void startCoturn() {
        coturnPort_ = freeUdpPort();
        const std::string port = std::to_string(coturnPort_);
        coturn_.start(
            pinned({opt_.turnserver, "-n", "--no-cli", "--no-tls", "--no-dtls", "--listening-ip=127.0.0.1",
             "--relay-ip=127.0.0.1", "--listening-port=" + port, "--stun-only",
             "--no-multicast-peers", "--log-file=stdout", "--simple-log"}),
            dir_, dir_ + "/coturn.out", false);
        // Ready when it answers a Binding request.
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            const auto request = stunRequest(0xFFFFFFFFu);
            const Outgoing out{siteAddressNet(0), loopbackNet(), coturnPort_, request};
            gens_.front()->send({&out, 1});
            for (const Incoming& in : gens_.front()->receive(100ms)) {
                if (in.sourcePort == coturnPort_) {
                    drain(*gens_.front(), 200ms);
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
    std::size_t wantedSites() const { return std::min(opt_.sites, kMaxClientListEntries); }

    void loginSites() {
        const std::size_t wanted = wantedSites();
        if (wanted < opt_.sites)
            std::printf("the registry admits at most %zu clients: %zu of %zu sites log in\n",
                        kMaxClientListEntries, wanted, opt_.sites);
        const auto t0 = Clock::now();
        const std::uint64_t cpu0 = server_.cpuNs();
        registered_ = loginAt(serverPort_, wanted);
        for (std::size_t site : registered_) mine_[site % gens_.size()].push_back(site);
        const double s = secondsSince(t0);
        std::printf(
            "logged in %zu sites in %.2f s (server CPU %.0f ms); server RSS %s, %zu threads\n",
            registered_.size(), s, static_cast<double>(server_.cpuNs() - cpu0) / 1e6,
            memoryText(server_).c_str(), server_.threadCount());
        if (registered_.empty()) throw std::runtime_error("no site could log in");
        // Keep-alive templates, by site.
        keepAlives_.resize(wanted);
        for (std::size_t i : registered_) keepAlives_[i] = build(Opcode::KeepAlive, 0, siteRecord(i));
    }

    // The same sites log in to the closed community's server, each with its proofs.
    void loginClosedSites() {
        const auto t0 = Clock::now();
        const std::vector<std::size_t> in =
            loginAt(closedProgram_.port(), wantedSites(), community_.get());
        std::printf("logged in %zu member sites with proofs in %.2f s; closed server RSS %s\n",
                    in.size(), secondsSince(t0), memoryText(closedProgram_.process()).c_str());
        if (in != registered_)
            throw std::runtime_error("the closed community's server did not take every login");
    }

    // Logs sites 0 .. wanted-1 in at `port`, eight at a time, each from its generator's socket
    // (site i belongs to generator i % generators); gives those answered with 'g'.
    std::vector<std::size_t> loginAt(std::uint16_t port, std::size_t wanted,
                                     Community* community = nullptr) {
        std::vector<std::size_t> in;
        constexpr std::size_t kGroup = 8;
        const std::size_t g = gens_.size();
        for (std::size_t gen = 0; gen < g; ++gen) {
            std::vector<std::size_t> sites;
            for (std::size_t i = gen; i < wanted; i += g) sites.push_back(i);
            for (std::size_t first = 0; first < sites.size(); first += kGroup) {
                std::vector<SiteLogin> group;
                for (std::size_t k = first; k < std::min(sites.size(), first + kGroup); ++k)
                    group.push_back({sites[k], build(Opcode::Login, 0, siteRecord(sites[k]))});
                const std::vector<bool> accepted =
                    logIn(*gens_[gen], port, group, 5s, community);
                for (std::size_t k = 0; k < group.size(); ++k)
                    if (accepted[k]) in.push_back(group[k].site);
            }
        }
        std::sort(in.begin(), in.end());
        drainAll(500ms);
        return in;
    }

    // Every generator's socket drained, side by side.
    void drainAll(std::chrono::milliseconds quiet) {
        std::vector<std::thread> threads;
        for (auto& gen : gens_) threads.emplace_back([&gen, quiet] { drain(*gen, quiet); });
        for (std::thread& t : threads) t.join();
    }

    std::uint64_t siteDrops() const {
        // Every generator's socket has a port of its own.
        std::uint64_t n = 0;
        for (const auto& gen : gens_) n += gen->drops();
        return n;
    }

    // One keep-alive from every registered site to each service, so that none times out
    // between phases.
    void refreshSites() {
        std::vector<Service> services{openService()};
        if (community_) services.push_back(closedService());
        for (const Service& service : services) {
            for (std::size_t g = 0; g < gens_.size(); ++g) {
                std::vector<Outgoing> out;
                std::vector<std::uint8_t> slots(mine_[g].size() * kSlotBytes);
                for (std::size_t k = 0; k < mine_[g].size(); ++k) {
                    const std::size_t site = mine_[g][k];
                    out.push_back({siteAddressNet(site), loopbackNet(), service.port,
                                   asSent(service, site, keepAlives_[site],
                                          MutableBytes(slots.data() + k * kSlotBytes, kSlotBytes))});
                }
                gens_[g]->send(out);
            }
        }
        drainAll(100ms);
    }

    // What one generator counted in a phase.
    struct Share {
        std::uint64_t handled = 0;  // one-to-one: answers matched; service: batches done
        std::uint64_t answers = 0;
        std::uint64_t stalls = 0;
        std::uint64_t unproven = 0;
        std::uint64_t lost = 0;
        double seconds = 0;  // to its last progress
    };

    // Runs `work(generator)` on every generator at once; the peer's drops and CPU over all.
    template <typename Work>
    PhaseResult runShares(std::uint16_t port, ChildProcess& peer, Work work,
                          std::uint64_t datagramsPerUnit) {
        std::vector<Share> shares(gens_.size());
        const std::uint64_t peerDrops0 = udpDrops(port);
        const std::uint64_t siteDrops0 = siteDrops();
        const std::uint64_t cpu0 = peer.cpuNs();
        const std::uint64_t load0 = selfCpuNs();
        {
            std::vector<std::thread> threads;
            for (std::size_t g = 0; g < gens_.size(); ++g)
                threads.emplace_back([&, g] { shares[g] = work(g); });
            for (std::thread& t : threads) t.join();
        }
        // Let the last fan-out land before counting drops.
        drainAll(100ms);
        PhaseResult r;
        std::uint64_t units = 0;
        for (const Share& sh : shares) {
            units += sh.handled;
            r.answers += sh.answers;
            r.stalls += sh.stalls;
            r.unproven += sh.unproven;
            r.lost += sh.lost;
            r.seconds = std::max(r.seconds, sh.seconds);
        }
        r.peerDrops = udpDrops(port) - peerDrops0;
        r.siteDrops = siteDrops() - siteDrops0;
        if (datagramsPerUnit == 0) {
            r.handled = units;
        } else {
            const std::uint64_t sent = units * datagramsPerUnit;
            r.handled = sent > r.peerDrops ? sent - r.peerDrops : 0;
        }
        r.peerCpuNs = peer.cpuNs() - cpu0;
        r.loadCpuNs = selfCpuNs() - load0;
        return r;
    }

    // Sequence numbers: the generator in the top byte.
    static std::uint32_t firstSeq(std::size_t generator) {
        return (static_cast<std::uint32_t>(generator) << 24) + 1;
    }

    PhaseResult runService(const std::string& workload, const Service& service) {
        const std::size_t batchKeepAlives = workload == "report" ? 0 : opt_.batch;
        const bool reportMarker = workload != "keepalive";
        return runShares(
            service.port, *service.process,
            [&](std::size_t g) { return serviceShare(g, batchKeepAlives, reportMarker, service); },
            batchKeepAlives + 1);
    }

    // One generator's part of a service phase: its sites, its socket, its sequence numbers.
    Share serviceShare(std::size_t g, std::size_t batchKeepAlives, bool reportMarker,
                       const Service& service) {
        LoopbackSites& sites = *gens_[g];
        const std::vector<std::size_t>& mine = mine_[g];
        const std::size_t n = mine.size();
        Share r;
        if (n < 2) return r;
        std::uint32_t seq = firstSeq(g);
        std::map<std::uint32_t, Clock::time_point> outstanding;
        std::vector<ConnectRequestPacket> connects;
        std::vector<BasicPacket> reports;
        std::size_t next = 0;  // next site (index into mine)
        // Proven datagrams (closed community): one slot each, for one call of sendBatches.
        std::vector<std::uint8_t> slots;
        std::size_t used = 0;
        auto slot = [&] { return MutableBytes(slots.data() + kSlotBytes * used++, kSlotBytes); };

        auto sendBatches = [&](std::size_t count) {
            std::vector<Outgoing> out;
            connects.clear();
            reports.clear();
            connects.reserve(count);
            reports.reserve(count);
            used = 0;
            if (service.community != nullptr) slots.resize(count * (batchKeepAlives + 1) * kSlotBytes);
            for (std::size_t b = 0; b < count; ++b) {
                for (std::size_t k = 0; k < batchKeepAlives; ++k) {
                    out.push_back({siteAddressNet(mine[next]), loopbackNet(), service.port,
                                   asSent(service, mine[next], keepAlives_[mine[next]], slot())});
                    next = (next + 1) % n;
                }
                const std::size_t site = mine[next];
                PeerInfo me = siteRecord(site);
                me.peerAddress = htonl(seq);
                if (reportMarker) {
                    reports.push_back(build(Opcode::AddressReport, 0, me));
                    out.push_back({siteAddressNet(site), loopbackNet(), service.port,
                                   asSent(service, site, reports.back(), slot())});
                } else {
                    // To the next site of this generator, which sees the forwarded copy.
                    const std::size_t target = mine[(next + 1) % n];
                    connects.push_back(build(Opcode::ConnectRequest, kReachModeProbe, me,
                                             SiteName(siteName(target))));
                    out.push_back({siteAddressNet(site), loopbackNet(), service.port,
                                   asSent(service, site, connects.back(), slot())});
                }
                next = (next + 1) % n;
                outstanding[seq] = Clock::now();
                ++seq;
            }
            sites.send(out);
        };

        const auto t0 = Clock::now();
        const auto until = after(t0, opt_.seconds);
        auto lastProgress = t0;
        auto lastDone = t0;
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
            for (const Incoming& in : sites.receive(10ms)) {
                ++r.answers;
                if (in.kept.size() < kBasicPacketSize) continue;
                const std::uint8_t op = in.kept[2];
                if (op != (reportMarker ? 'i' : 'p')) continue;
                // A client list longer than the slot is cut short: not looked at.
                if (in.kept.size() < in.length) continue;
                const std::optional<Bytes> body = bodyOf(service, in);
                if (!body) {
                    ++r.unproven;
                    continue;
                }
                const auto info = readPeerInfo(*body);
                if (!info) continue;
                const std::uint32_t s = ntohl(info->peerAddress);
                if (outstanding.erase(s) == 1) {
                    ++r.handled;
                    ++freed;
                    lastProgress = lastDone = Clock::now();
                }
            }
            const std::size_t lost = takeLost(outstanding, Clock::now());
            r.lost += lost;
            if (freed + lost > 0 && Clock::now() < until) sendBatches(freed + lost);
        }
        r.seconds = std::chrono::duration<double>(lastDone - t0).count();
        return r;
    }

    // STUN Binding requests to coturn, one answer each.
    PhaseResult runCoturn() {
        return runOneToOne(
            Service{coturnPort_, &coturn_, nullptr},
            [](std::uint32_t seq, std::size_t, std::size_t) {
                const auto b = stunRequest(seq);
                return std::vector<std::uint8_t>(b.begin(), b.end());
            },
            [](Bytes body) -> std::optional<std::uint32_t> {
                if (body.size() < kStunHeaderBytes || body[0] != 0x01 || body[1] != 0x01)
                    return std::nullopt;
                return getU32Be(body, 8);
            });
    }

    // Connect requests from each site to the next; the forwarded copy (the first 120 bytes)
    // carries the request's number in its peerAddress. To the service, or to the minimal
    // forwarder.
    PhaseResult runConnects(const Service& service) {
        return runOneToOne(
            service,
            [&](std::uint32_t seq, std::size_t site, std::size_t target) {
                PeerInfo me = siteRecord(site);
                me.peerAddress = htonl(seq);
                const ConnectRequestPacket p =
                    build(Opcode::ConnectRequest, kReachModeProbe, me, SiteName(siteName(target)));
                if (service.community != nullptr) {
                    const ConnectRequestWithSecret q =
                        withRequestersSecret(p, service.community->sealNewLinkSecret(site));
                    return std::vector<std::uint8_t>(q.begin(), q.end());
                }
                return std::vector<std::uint8_t>(p.begin(), p.end());
            },
            [](Bytes body) -> std::optional<std::uint32_t> {
                if (body.size() < kBasicPacketSize || body[2] != 'p') return std::nullopt;
                const auto info = readPeerInfo(body);
                if (!info) return std::nullopt;
                return ntohl(info->peerAddress);
            });
    }

    Service forwarderService() { return {forwarderPort_, &forwarder_, nullptr}; }

    // Closed loop, one answer per request: window * (batch + 1) requests in flight per
    // generator, each request made by make(seq, site, the generator's next site) and its
    // answer's seq read by seqOf from the answer's body. In a closed community each request
    // goes with its site's proof, and only an answer with the service's proof counts.
    template <typename Make, typename SeqOf>
    PhaseResult runOneToOne(const Service& service, Make make, SeqOf seqOf) {
        return runShares(
            service.port, *service.process,
            [&](std::size_t g) { return oneToOneShare(g, service, make, seqOf); }, 0);
    }

    template <typename Make, typename SeqOf>
    Share oneToOneShare(std::size_t g, const Service& service, Make& make, SeqOf& seqOf) {
        const std::uint16_t port = service.port;
        LoopbackSites& sites = *gens_[g];
        const std::vector<std::size_t>& mine = mine_[g];
        const std::size_t inFlight = opt_.window * (opt_.batch + 1);
        const std::size_t n = mine.size();
        Share r;
        if (n < 2) return r;
        std::uint32_t seq = firstSeq(g);
        std::map<std::uint32_t, Clock::time_point> outstanding;
        std::vector<std::vector<std::uint8_t>> requests;
        std::size_t next = 0;
        auto sendRequests = [&](std::size_t count) {
            requests.clear();
            requests.reserve(count);
            std::vector<Outgoing> out;
            for (std::size_t k = 0; k < count; ++k) {
                requests.push_back(make(seq, mine[next], mine[(next + 1) % n]));
                if (service.community != nullptr) {
                    std::vector<std::uint8_t> proven(requests.back().size() + kProofSize);
                    service.community->prove(mine[next], requests.back(), proven);
                    requests.back() = std::move(proven);
                }
                out.push_back({siteAddressNet(mine[next]), loopbackNet(), port, requests.back()});
                next = (next + 1) % n;
                outstanding[seq] = Clock::now();
                ++seq;
            }
            sites.send(out);
        };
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
            for (const Incoming& in : sites.receive(10ms)) {
                ++r.answers;
                // A client list longer than the slot is cut short: not looked at.
                if (in.kept.size() < in.length) continue;
                const std::optional<Bytes> body = bodyOf(service, in);
                if (!body) {
                    ++r.unproven;
                    continue;
                }
                const std::optional<std::uint32_t> s = seqOf(*body);
                if (s && outstanding.erase(*s) == 1) {
                    ++r.handled;
                    ++freed;
                    lastProgress = lastDone = Clock::now();
                }
            }
            const std::size_t lost = takeLost(outstanding, Clock::now());
            r.lost += lost;
            if (freed + lost > 0 && Clock::now() < until) sendRequests(freed + lost);
        }
        r.seconds = std::chrono::duration<double>(lastDone - t0).count();
        return r;
    }

    // The minimal forwarder, with the same sites logged in to it.
    void startForwarder() {
        forwarderPort_ = freeUdpPort();
        const std::string threads = std::to_string(opt_.cores > 0 ? opt_.cores : 1);
        forwarder_.start(pinned({opt_.forwarder, std::to_string(forwarderPort_), threads}), dir_,
                         dir_ + "/forwarder.out", false);
        std::this_thread::sleep_for(100ms);
        const std::vector<std::size_t> in = loginAt(forwarderPort_, registered_.size());
        std::printf("minimal forwarder pid %d on port %u, %s threads, %zu sites logged in\n",
                    forwarder_.pid(), forwarderPort_, threads.c_str(), in.size());
        if (in.size() != registered_.size())
            throw std::runtime_error("the minimal forwarder did not take every login");
    }

    void stopAll() {
        std::printf("server at the end: RSS %s\n", memoryText(server_).c_str());
        if (community_) {
            std::printf("closed community's server at the end: RSS %s\n",
                        memoryText(closedProgram_.process()).c_str());
            closedProgram_.stop();
        }
        coturn_.stop();
        forwarder_.stop();
        const int status = serverProgram_.stop();
        std::printf("server exit status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }

    const Options& options() const { return opt_; }

    std::vector<std::string> serverArgs() const {
        if (opt_.cores == 0) return {};
        return {"--threads", std::to_string(opt_.cores)};
    }

    // The CPUs of the peers ("" when not pinned).
    std::string peerCpus() const {
        return opt_.cores > 0 ? cpuList(0, opt_.cores - 1) : std::string();
    }
    // argv run on the peers' CPUs (through taskset) when they are pinned.
    std::vector<std::string> pinned(std::vector<std::string> argv) const {
        if (opt_.cores == 0) return argv;
        argv.insert(argv.begin(), {"/usr/bin/taskset", "-c", peerCpus()});
        return argv;
    }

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
    // The generators' sockets; the first also takes coturn's readiness check.
    std::vector<std::unique_ptr<LoopbackSites>> gens_;
    // The registered sites of each generator.
    std::vector<std::vector<std::size_t>> mine_;
    ServerProgram serverProgram_;
    ChildProcess& server_ = serverProgram_.process();
    std::unique_ptr<Community> community_;
    ServerProgram closedProgram_;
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
        "lost %llu, stalls %llu)\n",
        peer, workload.c_str(), r.rate(), r.totalRate(), static_cast<unsigned long long>(r.handled),
        static_cast<unsigned long long>(r.sent()), r.seconds, r.cpuUsPerRequest(),
        r.cpuUsPerDatagram(), static_cast<double>(r.loadCpuNs) / 1e6,
        static_cast<unsigned long long>(r.peerDrops), static_cast<unsigned long long>(r.siteDrops),
        static_cast<unsigned long long>(r.lost), static_cast<unsigned long long>(r.stalls));
    if (r.unproven > 0)
        std::printf("  %-7s %-9s %llu datagrams to the sites without a valid proof\n", peer,
                    workload.c_str(), static_cast<unsigned long long>(r.unproven));
}

constexpr std::string_view kUsage =
    "rendezvous_load --server PATH [--turnserver PATH] [--sites N] [--seconds S] [--rounds N]\n"
    "    [--window N] [--batch N] [--workloads keepalive,mixed,report,connect]\n"
    "    [--idle-seconds S] [--forwarder PATH] [--generators N] [--cores N]\n"
    "    [--peers coturn,forwarder,closed]";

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
         {"--generators", [&](const std::string& v) { o.generators = std::stoul(v); }},
         {"--cores", [&](const std::string& v) { o.cores = std::stoul(v); }},
         {"--peers", [&](const std::string& v) { o.peers = commaList(v); }},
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
    for (const std::string& p : o.peers)
        if (p != "coturn" && p != "forwarder" && p != "closed")
            throw std::runtime_error("unknown peer " + p);
    if (o.window == 0 || o.sites == 0) throw std::runtime_error("--window and --sites must be > 0");
    if (o.generators == 0 || o.generators > 64)
        throw std::runtime_error("--generators must be from 1 to 64");
    const std::size_t cpus = std::thread::hardware_concurrency();
    if (o.cores > cpus)
        throw std::runtime_error("--cores " + std::to_string(o.cores) + ": this machine has " +
                                 std::to_string(cpus));
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    return runLoadProgram("rendezvous_load", [&] {
        std::optional<Options> options = parse(argc, argv);
        if (!options) return;
        // With the peers on CPUs 0 .. cores-1, the generators run on the others.
        const std::size_t cpus = std::thread::hardware_concurrency();
        if (options->cores > 0 && options->cores < cpus) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (std::size_t c = options->cores; c < cpus; ++c) CPU_SET(c, &set);
            sched_setaffinity(0, sizeof set, &set);
        }
        std::printf("peers on %s, %zu load generator%s on %s\n",
                    options->cores > 0 ? ("CPUs " + cpuList(0, options->cores - 1)).c_str()
                                       : "any CPU",
                    options->generators, options->generators == 1 ? "" : "s",
                    options->cores > 0 && options->cores < cpus
                        ? ("CPUs " + cpuList(options->cores, cpus - 1)).c_str()
                        : "any CPU");
        Harness h(std::move(*options));
        const Options& o = h.options();
        h.startServer();
        h.measureIdle("service started, no clients");
        h.loginSites();
        h.refreshSites();
        h.measureIdle("sites logged in, silent");
        if (o.has("closed")) {
            h.startClosedServer();
            h.loginClosedSites();
            h.refreshSites();
        }
        if (o.has("coturn")) h.startCoturn();
        const bool connects =
            std::find(o.workloads.begin(), o.workloads.end(), "connect") != o.workloads.end();
        if (connects && o.has("forwarder")) h.startForwarder();
        // Figures by workload: rates of each peer, and the ratios taken within each round.
        std::map<std::string, std::map<std::string, std::vector<double>>> rates, totals, ratios;
        for (int round = 1; round <= o.rounds; ++round) {
            std::printf("round %d\n", round);
            for (const std::string& w : o.workloads) {
                std::vector<std::string> peers{"service"};
                if (o.has("closed")) peers.push_back("closed");
                if (o.has("coturn")) peers.push_back("coturn");
                if (w == "connect" && o.has("forwarder")) peers.push_back("forwarder");
                std::map<std::string, PhaseResult> got;
                h.refreshSites();
                // The peers in turn, the first one moving on each round.
                for (std::size_t k = 0; k < peers.size(); ++k) {
                    const std::string& which = peers[(static_cast<std::size_t>(round) - 1 + k) %
                                                     peers.size()];
                    if (which == "coturn") {
                        got[which] = h.runCoturn();
                    } else if (which == "forwarder") {
                        got[which] = h.runConnects(h.forwarderService());
                    } else {
                        const Service service =
                            which == "closed" ? h.closedService() : h.openService();
                        got[which] = w == "connect" ? h.runConnects(service)
                                                    : h.runService(w, service);
                    }
                    h.refreshSites();
                }
                const PhaseResult& s = got["service"];
                printPhase("service", w, s);
                auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
                if (got.count("closed")) {
                    const PhaseResult& c = got["closed"];
                    printPhase("closed", w, c);
                    const double r = ratio(c.rate(), s.rate());
                    const double t = ratio(c.totalRate(), s.totalRate());
                    std::printf("  ratio   %-9s proven (closed) to open requests %.2f, datagrams %.2f\n",
                                w.c_str(), r, t);
                    ratios[w]["closed"].push_back(r);
                    ratios[w]["closed datagrams"].push_back(t);
                    rates[w]["closed"].push_back(c.rate());
                    totals[w]["closed"].push_back(c.totalRate());
                }
                if (got.count("forwarder")) {
                    const PhaseResult& f = got["forwarder"];
                    printPhase("minimal", "forward", f);
                    const double r = ratio(s.rate(), f.rate());
                    std::printf("  ratio   connect   to the minimal forwarder %.2f\n", r);
                    ratios[w]["forwarder"].push_back(r);
                    rates[w]["forwarder"].push_back(f.rate());
                }
                if (got.count("coturn")) {
                    const PhaseResult& c = got["coturn"];
                    printPhase("coturn", "binding", c);
                    const double r = ratio(s.rate(), c.rate());
                    const double t = ratio(s.totalRate(), c.totalRate());
                    std::printf("  ratio   %-9s requests %.2f, datagrams %.2f\n", w.c_str(), r, t);
                    ratios[w]["coturn"].push_back(r);
                    ratios[w]["coturn datagrams"].push_back(t);
                    rates[w]["coturn"].push_back(c.rate());
                    totals[w]["coturn"].push_back(c.totalRate());
                }
                rates[w]["service"].push_back(s.rate());
                totals[w]["service"].push_back(s.totalRate());
            }
        }
        std::printf("summary over %d rounds (median, min..max)\n", o.rounds);
        auto figure = [](std::vector<double>& v, const char* format) {
            char text[96];
            std::snprintf(text, sizeof text, format, median(v), minimum(v), maximum(v));
            return std::string(text);
        };
        // "  WORKLOAD HEAD A-rate  OTHER B-rate  ratio R", each a median (min..max).
        auto pair = [&](const std::string& w, const char* head, std::vector<double>& a,
                        const char* other, std::vector<double>& b, std::vector<double>& ratio) {
            std::printf("  %-9s %s %s  %s %s  ratio %s\n", w.c_str(), head,
                        figure(a, "%8.0f/s (%.0f..%.0f)").c_str(), other,
                        figure(b, "%8.0f/s (%.0f..%.0f)").c_str(),
                        figure(ratio, "%.2f (%.2f..%.2f)").c_str());
        };
        for (const std::string& w : o.workloads) {
            auto& r = rates[w];
            auto& q = ratios[w];
            auto& t = totals[w];
            if (o.has("coturn")) {
                pair(w, "requests  service", r["service"], "coturn", r["coturn"], q["coturn"]);
                pair(w, "datagrams service", t["service"], "coturn", t["coturn"],
                     q["coturn datagrams"]);
            }
            if (o.has("closed")) {
                pair(w, "proven    closed", r["closed"], "open", r["service"], q["closed"]);
                pair(w, "proven datagrams closed", t["closed"], "open", t["service"],
                     q["closed datagrams"]);
            }
            if (w == "connect" && o.has("forwarder"))
                std::printf("  connect   minimal forwarder %s  service/forwarder %s\n",
                            figure(r["forwarder"], "%8.0f/s (%.0f..%.0f)").c_str(),
                            figure(q["forwarder"], "%.2f (%.2f..%.2f)").c_str());
        }
        h.stopAll();
    });
}
