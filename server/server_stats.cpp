/*
 * Turns the counters that the service's threads keep into totals, rates and two text forms. The
 * sampler joins the summed counters with the registry's count, the relay slot mask and the
 * process's memory. The rates move only through repeated calls of sample(); figures() hands out
 * those of the last finished period. Both text functions work from the ServerFigures passed to
 * them, so one reading can be rendered in either form.
 */
#include "server/server_stats.h"

#include <bit>
#include <charconv>
#include <utility>
#include <vector>

#include "common/platform/process_memory.h"
#include "server/client_registry.h"
#include "server/relay_slots.h"

namespace brisel {

namespace {

// Relaxed order is enough: no other data is published through a counter.
std::uint64_t load(const std::atomic<std::uint64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
}

// One decimal, independent of the locale (a window's locale may use a decimal comma).
std::string decimal(double value) {
    // The largest rate, about 1.8e22 (2^64 datagrams in 1 ms), needs 23 digits, a point and one
    // decimal, so 32 characters hold it. to_chars writes no terminating zero; result.ptr marks the
    // end.
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1);
    return std::string(text, result.ptr);
}

// elapsedMs must not be 0, and before must not exceed now, or the unsigned difference wraps. From
// 1000 to 1500 datagrams in 2000 ms gives 250.0.
double perSecond(std::uint64_t now, std::uint64_t before, std::uint32_t elapsedMs) {
    return static_cast<double>(now - before) * 1000.0 / static_cast<double>(elapsedMs);
}

// The pointers are not owned: they must point to text that outlives the metric, as string literals
// do.
struct Metric {
    const char* name;
    const char* type;  // "counter" or "gauge"
    const char* help;
    std::string value;
};

}  // namespace

std::size_t ServerStats::shardOfThisThread() {
    static std::atomic<std::size_t> nextShard{0};
    // Drawn at a thread's first count and kept for its life. The 17th thread gets shard 0 again;
    // sharing costs contention but loses no count, as the additions are atomic.
    thread_local const std::size_t shard =
        nextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shard;
}

ServerTotals ServerStats::totals() const {
    ServerTotals t;
    for (const Shard& s : shards_) {
        // A new counter needs its line here too, or its total stays 0.
        t.datagramsReceived += load(s.received);
        t.datagramsSent += load(s.sent);
        t.datagramsRefused += load(s.refused);
        t.datagramsMalformed += load(s.malformed);
        t.logins += load(s.logins);
        t.logouts += load(s.logouts);
        t.timeouts += load(s.timeouts);
        t.connectsForwarded += load(s.connects);
        t.loginsLimited += load(s.loginsLimited);
        t.unproven += load(s.unproven);
    }
    return t;
}

// Leaves out loginsLimited and unproven, which prometheusText() does report.
std::string figuresLine(const ServerFigures& f) {
    const ServerTotals& t = f.totals;
    std::string line;
    line += "sites=" + std::to_string(f.sitesLoggedIn);
    line += " logins=" + std::to_string(t.logins);
    line += " logouts=" + std::to_string(t.logouts);
    line += " timeouts=" + std::to_string(t.timeouts);
    line += " connects=" + std::to_string(t.connectsForwarded);
    line += " relay=" + std::to_string(f.relaySlotsInUse) + "/" + std::to_string(f.relaySlotCount);
    line += " in/s=" + decimal(f.receivedPerSecond);
    line += " out/s=" + decimal(f.sentPerSecond);
    line += " in=" + std::to_string(t.datagramsReceived);
    line += " out=" + std::to_string(t.datagramsSent);
    line += " refused=" + std::to_string(t.datagramsRefused);
    line += " malformed=" + std::to_string(t.datagramsMalformed);
    // Whole KiB, rounded down: 10485760 bytes give 10240.
    line += " rss_kib=" + (f.residentBytes ? std::to_string(*f.residentBytes / 1024) : "?");
    return line;
}

std::string prometheusText(const ServerFigures& f) {
    const ServerTotals& t = f.totals;
    const auto n = [](std::uint64_t v) { return std::to_string(v); };
    // The per-second rates are not exported; a Prometheus query can derive them from the counters.
    std::vector<Metric> metrics = {
        {"brisel_server_sites_logged_in", "gauge", "Sites logged in now.", n(f.sitesLoggedIn)},
        {"brisel_server_logins_total", "counter", "Sites registered, by a login or a keep-alive.",
         n(t.logins)},
        {"brisel_server_logouts_total", "counter", "Sites that logged out.", n(t.logouts)},
        {"brisel_server_timeouts_total", "counter", "Sites dropped after falling silent.",
         n(t.timeouts)},
        {"brisel_server_connect_requests_forwarded_total", "counter",
         "Connect requests forwarded to their target site.", n(t.connectsForwarded)},
        {"brisel_server_relay_slots_in_use", "gauge", "Relay slots in use.",
         n(f.relaySlotsInUse)},
        {"brisel_server_relay_slots", "gauge", "Relay slots in all.", n(f.relaySlotCount)},
        {"brisel_server_datagrams_received_total", "counter",
         "Datagrams received on the service socket.", n(t.datagramsReceived)},
        {"brisel_server_datagrams_sent_total", "counter", "Datagrams sent from the service socket.",
         n(t.datagramsSent)},
        {"brisel_server_datagrams_refused_total", "counter",
         "Datagrams refused by the sender rules (name not registered from that address).",
         n(t.datagramsRefused)},
        {"brisel_server_datagrams_malformed_total", "counter",
         "Datagrams that are not rendezvous packets.", n(t.datagramsMalformed)},
        {"brisel_server_logins_limited_total", "counter",
         "Logins refused because their address had its names or its logins of the second.",
         n(t.loginsLimited)},
        {"brisel_server_datagrams_unproven_total", "counter",
         "Datagrams of a closed community refused for their proof (no member, wrong tag, "
         "revoked, replayed or stale).",
         n(t.unproven)},
    };
    // Unknown memory drops the metric, since a 0 would read as a measured value.
    if (f.residentBytes) {
        metrics.push_back({"brisel_server_resident_memory_bytes", "gauge",
                           "Resident memory of the server process.", n(*f.residentBytes)});
    }
    std::string text;
    // Names and help texts go in unescaped, so they must hold no backslash or line break.
    for (const Metric& m : metrics) {
        text += std::string("# HELP ") + m.name + " " + m.help + "\n";
        text += std::string("# TYPE ") + m.name + " " + m.type + "\n";
        text += std::string(m.name) + " " + m.value + "\n";
    }
    return text;
}

ServerFiguresSampler::ServerFiguresSampler(const ServerStats& stats,
                                           const ClientRegistry& registry,
                                           const RelaySlots& relay, MemoryReader memory)
    : stats_(stats), registry_(registry), relay_(relay), memory_(std::move(memory)) {
    // Calling an empty std::function throws, so figures() relies on a reader being set here.
    if (!memory_) memory_ = [] { return residentMemoryBytes(); };
}

void ServerFiguresSampler::sample(Tick now) {
    const ServerTotals totals = stats_.totals();
    std::lock_guard lock(mutex_);
    if (periodStart_) {
        const std::uint32_t elapsed = ticksSince(now, *periodStart_);
        // Also keeps perSecond() from dividing by 0. The old start values stay, so datagrams
        // counted meanwhile fall into the period that ends later.
        if (elapsed == 0) return;  // no time has passed: the period goes on
        receivedPerSecond_ =
            perSecond(totals.datagramsReceived, atPeriodStart_.datagramsReceived, elapsed);
        sentPerSecond_ = perSecond(totals.datagramsSent, atPeriodStart_.datagramsSent, elapsed);
    }
    periodStart_ = now;
    atPeriodStart_ = totals;
}

ServerFigures ServerFiguresSampler::figures() const {
    ServerFigures f;
    f.totals = stats_.totals();
    f.sitesLoggedIn = registry_.count();
    // Each set bit of the mask is a slot in use: binary 1011 counts as 3.
    f.relaySlotsInUse = static_cast<std::size_t>(std::popcount(relay_.slotMask()));
    f.relaySlotCount = kRelaySlotCount;
    f.residentBytes = memory_();
    // Taken late, so the memory reader and the registry run outside the lock; it keeps the two
    // rates from the same period.
    std::lock_guard lock(mutex_);
    f.receivedPerSecond = receivedPerSecond_;
    f.sentPerSecond = sentPerSecond_;
    return f;
}

}  // namespace brisel
