// The operator's figures of the server: counters kept while the service runs, and the figures
// taken from them once a second (sites logged in, relay slots in use, datagrams per second,
// the process's memory), as one console line and as Prometheus text.
//
// ServerStats is counted by the rendezvous service's threads (relaxed atomics: each counter is
// exact, counters read at one moment need not be from one instant). Counting changes nothing
// that is sent or logged.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/platform/clock.h"

namespace brisel {

class ClientRegistry;
class RelaySlots;

// The counters' values at one moment.
struct ServerTotals {
    std::uint64_t datagramsReceived = 0;  // reached the service socket (whole datagrams)
    std::uint64_t datagramsSent = 0;      // taken by the kernel from the service socket
    std::uint64_t datagramsRefused = 0;   // well formed, but refused by the sender rules
    std::uint64_t datagramsMalformed = 0; // not a rendezvous packet (magic, opcode, length)
    std::uint64_t logins = 0;             // sites registered (by a login or a keep-alive)
    std::uint64_t logouts = 0;            // sites that logged out
    std::uint64_t timeouts = 0;           // sites dropped after falling silent
    std::uint64_t connectsForwarded = 0;  // connect requests forwarded to their target
    std::uint64_t loginsLimited = 0;      // logins refused by an address's bounds (also refused)
    std::uint64_t unproven = 0;           // closed community: datagrams whose proof failed

    bool operator==(const ServerTotals&) const = default;
};

class ServerStats {
public:
    void countReceived() { add(&Shard::received, 1); }
    void countSent(std::uint64_t n) { add(&Shard::sent, n); }
    void countRefused() { add(&Shard::refused, 1); }
    void countMalformed() { add(&Shard::malformed, 1); }
    void countLogin() { add(&Shard::logins, 1); }
    void countLogout() { add(&Shard::logouts, 1); }
    void countTimeouts(std::uint64_t n) { add(&Shard::timeouts, n); }
    void countConnectForwarded() { add(&Shard::connects, 1); }
    void countLoginLimited() { add(&Shard::loginsLimited, 1); }
    void countUnproven() { add(&Shard::unproven, 1); }

    // The sums over the shards.
    ServerTotals totals() const;

private:
    // The service's threads count every datagram: each thread counts into a shard of its own
    // (threads take the shards in turn), on a cache line of its own, so that the threads of a
    // busy service do not contend for one line; totals() adds them up.
    struct alignas(64) Shard {
        std::atomic<std::uint64_t> received{0};
        std::atomic<std::uint64_t> sent{0};
        std::atomic<std::uint64_t> refused{0};
        std::atomic<std::uint64_t> malformed{0};
        std::atomic<std::uint64_t> logins{0};
        std::atomic<std::uint64_t> logouts{0};
        std::atomic<std::uint64_t> timeouts{0};
        std::atomic<std::uint64_t> connects{0};
        std::atomic<std::uint64_t> loginsLimited{0};
        std::atomic<std::uint64_t> unproven{0};
    };
    static constexpr std::size_t kShards = 16;
    // The calling thread's shard number.
    static std::size_t shardOfThisThread();

    void add(std::atomic<std::uint64_t> Shard::*counter, std::uint64_t n) {
        (shards_[shardOfThisThread()].*counter).fetch_add(n, std::memory_order_relaxed);
    }

    std::array<Shard, kShards> shards_{};
};

// Everything the operator sees, at one moment.
struct ServerFigures {
    ServerTotals totals;
    std::size_t sitesLoggedIn = 0;
    std::size_t relaySlotsInUse = 0;
    std::size_t relaySlotCount = 0;
    double receivedPerSecond = 0;  // over the last sampling period
    double sentPerSecond = 0;
    std::optional<std::uint64_t> residentBytes;  // nullopt: unknown
};

// The figures line of the console's `stats`, the window and the service status, e.g.
//   sites=2 logins=3 logouts=1 timeouts=0 connects=1 relay=1/32 in/s=4.0 out/s=7.0
//   in=120 out=310 refused=2 malformed=0 rss_kib=10240
// (one line; key=value pairs separated by one blank; rss_kib=? when unknown).
std::string figuresLine(const ServerFigures& figures);

// The figures in the Prometheus text format (version 0.0.4), each metric with HELP and TYPE.
std::string prometheusText(const ServerFigures& figures);

// Takes the figures: the counters and the registry and relay slots as they are now, with the
// rates of the last period between two calls of sample(). Safe to use from any thread.
class ServerFiguresSampler {
public:
    using MemoryReader = std::function<std::optional<std::uint64_t>()>;

    // memory: the process's resident bytes; empty: residentMemoryBytes() of the platform.
    ServerFiguresSampler(const ServerStats& stats, const ClientRegistry& registry,
                         const RelaySlots& relay, MemoryReader memory = {});

    // Ends a sampling period at `now`: the rates become the datagrams counted since the
    // previous call, per second. The first call only starts a period.
    void sample(Tick now);
    // The figures now, with the rates of the last period that ended.
    ServerFigures figures() const;

private:
    const ServerStats& stats_;
    const ClientRegistry& registry_;
    const RelaySlots& relay_;
    MemoryReader memory_;

    mutable std::mutex mutex_;
    std::optional<Tick> periodStart_;
    ServerTotals atPeriodStart_;
    double receivedPerSecond_ = 0;
    double sentPerSecond_ = 0;
};

}  // namespace brisel
