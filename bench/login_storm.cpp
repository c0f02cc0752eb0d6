// Login storm: many sites log in to a fresh server program within a second; how long until every
// site holds the full client list, what went over the wire, and what it cost the server.
//
//   build-bench/bench/login_storm --server build-bench/server/Brisel_Server
//       [--sites 500] [--spread-ms 1000] [--runs 3] [--timeout-s 30] [--threads N]
//       [--closed yes]
//
// Site i sends its login 'e' at i * spread / sites from 127.10.x.y (one socket for all sites,
// see load_support.h) and then only listens, as a client does while it waits; like the client,
// a site whose login was not answered with 'g' sends it again 10 s later (three tries at most).
// Every login that is answered makes the server send the whole list 'h' (k x 120 bytes for k
// clients) to each of the k clients: sites * (sites + 1) / 2 lists and 120 * sum(k^2) bytes in all,
// which the program checks against what arrived. "Full" = a list of `sites` entries reached that
// site.
//
// --closed yes: the sites are the members of a closed community (the server's members file is
// written here); each login goes with its site's proof (made anew for each try), and only an
// answer or list with the server's proof for that site counts (received whole, up to 64 KiB).
#include <arpa/inet.h>

#include <algorithm>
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

using namespace brisel;
using namespace brisel::bench;
using namespace std::chrono_literals;

namespace {

struct Options {
    std::string server;
    std::size_t threads = 0;  // the server's --threads (0: its default, one per core)
    std::size_t sites = 500;
    double spreadMs = 1000;
    int runs = 3;
    double timeoutS = 30;
    bool closed = false;
};

struct RunResult {
    double lastLoginMs = 0;  // when the last login left
    double allFullMs = 0;    // when the last site received the full list (0: never)
    std::size_t sitesFull = 0;
    std::size_t accepted = 0;     // 'g' received
    std::size_t retries = 0;      // logins sent again after 10 s without 'g'
    std::size_t unproven = 0;     // closed community: answers whose proof did not verify
    std::uint64_t lists = 0;      // 'h' datagrams received
    std::uint64_t listBytes = 0;  // their bytes
    std::uint64_t loBytes = 0;    // bytes sent on the loopback interface meanwhile
    std::uint64_t serverCpuNs = 0;
    std::uint64_t serverDrops = 0;
    std::uint64_t siteDrops = 0;
    std::uint64_t rssKiB = 0;
};

RunResult runOnce(const Options& o) {
    std::vector<BasicPacket> logins;
    std::vector<std::string> names;
    logins.reserve(o.sites);
    for (std::size_t i = 0; i < o.sites; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "storm%04zu", i);
        names.push_back(name);
        logins.push_back(build(Opcode::Login, 0, loadSiteRecord(name)));
    }
    std::unique_ptr<Community> members;
    if (o.closed) members = std::make_unique<Community>(names);
    Community* const community = members.get();
    // Each proven login in a slot of its own (made when it leaves).
    std::vector<std::uint8_t> proven(o.sites * (kBasicPacketSize + kProofSize));
    auto login = [&](std::size_t i) -> Bytes {
        if (community == nullptr) return logins[i];
        return community->prove(i, logins[i],
                                MutableBytes(proven.data() + i * (kBasicPacketSize + kProofSize),
                                             kBasicPacketSize + kProofSize));
    };

    ServerProgram server;
    server.start(o.server, o.threads > 0 ? std::vector<std::string>{"--threads", std::to_string(o.threads)}
                                         : std::vector<std::string>{},
                 {}, community);
    // A client takes in at most 1024 bytes of a datagram in an open community; a member checks
    // the proof of the whole list.
    LoopbackSites sites(community != nullptr ? 65536 : 1024, 64);
    sites.setBuffers(256 << 20, 4 << 20);

    RunResult r;
    std::vector<bool> accepted(o.sites, false);
    std::vector<bool> full(o.sites, false);
    const std::uint64_t lo0 = loopbackTxBytes();
    const std::uint64_t cpu0 = server.process().cpuNs();
    const std::uint64_t serverDrops0 = udpDrops(server.port());
    const auto t0 = Clock::now();
    const auto deadline = after(t0, o.timeoutS);
    std::size_t nextLogin = 0;
    constexpr auto kRetry = 10s;
    constexpr int kTries = 3;
    std::vector<Clock::time_point> sentAt(o.sites);
    std::vector<int> tries(o.sites, 0);
    auto take = [&](std::span<const Incoming> got) {
        for (const Incoming& in : got) {
            if (in.kept.size() < 4 || in.kept[0] != 'p' || in.kept[1] != 'r') continue;
            const auto site = siteIndexOf(in.localNet);
            if (!site || *site >= o.sites) continue;
            if (community != nullptr && !community->opened(in)) {
                ++r.unproven;
                continue;
            }
            if (in.kept[2] == 'g' && !accepted[*site]) {
                accepted[*site] = true;
                ++r.accepted;
            } else if (in.kept[2] == 'h') {
                ++r.lists;
                r.listBytes += in.length;
                // With a proof: the entries before it (the 24 bytes are less than one entry).
                if (clientListEntryCount(Bytes(in.kept.data(), in.length)) == o.sites &&
                    !full[*site]) {
                    full[*site] = true;
                    if (++r.sitesFull == o.sites) r.allFullMs = msSince(t0);
                }
            }
        }
    };
    while (r.sitesFull < o.sites && Clock::now() < deadline) {
        // Every login that is due leaves now, in one batch.
        const double elapsedMs = msSince(t0);
        std::vector<Outgoing> due;
        while (nextLogin < o.sites &&
               static_cast<double>(nextLogin) * o.spreadMs / static_cast<double>(o.sites) <=
                   elapsedMs) {
            due.push_back({siteAddressNet(nextLogin), loopbackNet(), server.port(), login(nextLogin)});
            sentAt[nextLogin] = Clock::now();
            tries[nextLogin] = 1;
            ++nextLogin;
        }
        for (std::size_t i = 0; i < nextLogin; ++i) {
            if (!accepted[i] && tries[i] < kTries && Clock::now() - sentAt[i] >= kRetry) {
                due.push_back({siteAddressNet(i), loopbackNet(), server.port(), login(i)});
                sentAt[i] = Clock::now();
                ++tries[i];
                ++r.retries;
            }
        }
        if (!due.empty()) {
            sites.send(due);
            if (nextLogin == o.sites && r.lastLoginMs == 0) r.lastLoginMs = msSince(t0);
        }
        take(sites.receive(1ms));
    }
    // What is still on its way, for the totals.
    drain(sites, 300ms, take);
    r.loBytes = loopbackTxBytes() - lo0;
    r.serverCpuNs = server.process().cpuNs() - cpu0;
    r.serverDrops = udpDrops(server.port()) - serverDrops0;
    r.siteDrops = sites.drops();
    r.rssKiB = server.process().peakRssKiB();
    server.stop();
    return r;
}

constexpr std::string_view kUsage =
    "login_storm --server PATH [--sites N] [--spread-ms MS] [--runs N] [--timeout-s S]\n"
    "    [--threads N] [--closed yes|no]";

// nullopt: --help was asked for.
std::optional<Options> parse(int argc, char** argv) {
    Options o;
    const bool run = readLoadOptions(
        argc, argv, kUsage,
        {{"--server", [&](const std::string& v) { o.server = v; }},
         {"--sites", [&](const std::string& v) { o.sites = std::stoul(v); }},
         {"--spread-ms", [&](const std::string& v) { o.spreadMs = std::stod(v); }},
         {"--runs", [&](const std::string& v) { o.runs = std::stoi(v); }},
         {"--threads", [&](const std::string& v) { o.threads = std::stoul(v); }},
         {"--closed", [&](const std::string& v) { o.closed = v == "yes"; }},
         {"--timeout-s", [&](const std::string& v) { o.timeoutS = std::stod(v); }}});
    if (!run) return std::nullopt;
    o.server = requiredServerPath(o.server);
    if (o.sites == 0 || o.sites > kMaxClientListEntries)
        throw std::runtime_error("--sites must be 1 .. " + std::to_string(kMaxClientListEntries));
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    return runLoadProgram("login_storm", [&] {
        const std::optional<Options> options = parse(argc, argv);
        if (!options) return;
        const Options& o = *options;
        const std::uint64_t n = o.sites;
        const std::uint64_t expectedLists = n * (n + 1) / 2;
        const std::uint64_t expectedBytes = 120 * n * (n + 1) * (2 * n + 1) / 6;
        std::printf("login storm: %zu sites over %.0f ms%s; without losses %llu lists, %.1f MB\n",
                    o.sites, o.spreadMs, o.closed ? ", a closed community" : "", static_cast<unsigned long long>(expectedLists),
                    static_cast<double>(expectedBytes) / 1e6);
        std::vector<double> allFull, cpu;
        for (int run = 1; run <= o.runs; ++run) {
            const RunResult r = runOnce(o);
            std::printf(
                "run %d: %zu/%zu sites full after %.0f ms (last login left at %.0f ms); 'g' "
                "%zu, logins sent again %zu; lists %llu (%.1f MB); loopback %.1f MB; server CPU "
                "%.0f ms; drops server "
                "%llu sites %llu; server peak RSS %llu KiB\n",
                run, r.sitesFull, o.sites, r.allFullMs, r.lastLoginMs, r.accepted, r.retries,
                static_cast<unsigned long long>(r.lists), static_cast<double>(r.listBytes) / 1e6,
                static_cast<double>(r.loBytes) / 1e6, static_cast<double>(r.serverCpuNs) / 1e6,
                static_cast<unsigned long long>(r.serverDrops),
                static_cast<unsigned long long>(r.siteDrops),
                static_cast<unsigned long long>(r.rssKiB));
            if (r.unproven > 0) std::printf("  %zu answers without a valid proof\n", r.unproven);
            allFull.push_back(r.sitesFull == o.sites ? r.allFullMs : o.timeoutS * 1000);
            cpu.push_back(static_cast<double>(r.serverCpuNs) / 1e6);
        }
        std::printf(
            "summary over %d runs: all sites full after %.0f ms median (%.0f..%.0f); "
            "server CPU %.0f ms median (%.0f..%.0f)\n",
            o.runs, median(allFull), minimum(allFull), maximum(allFull), median(cpu), minimum(cpu),
            maximum(cpu));
    });
}
