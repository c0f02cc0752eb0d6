/*
 * Decides whether and how a site joins a port search, and runs its side. Both feature words give a
 * role, planSearch turns the role into ports and times, and runSearch works through them;
 * searchCatch sorts what arrives at the hard side's ports. Sending, binding, waiting and the match
 * test come in as callbacks. For the hard side canBind already holds the ports while the plan is
 * made, so planning must come before running.
 */
#include "client/link_search.h"

#include <optional>
#include <set>

#include "common/platform/clock.h"
#include "common/platform/precise_wait.h"

namespace brisel {

std::uint16_t searchFeatures(NatKind kind) {
    switch (kind) {
        case NatKind::None:
        case NatKind::PortKept:
        case NatKind::PortChanged:
            // PortChanged belongs here too: its public port differs from the local one, but is the
            // same for every destination.
            return kFeatureSearch | kFeaturePortKept;
        case NatKind::NewPortUnsure:
        case NatKind::Sequential:
        case NatKind::Symmetric:
            return kFeatureSearch | kFeaturePortPerDestination;
        case NatKind::Unknown:
            break;
    }
    // With no kind bit this site's own role is None, while a peer that knows its kind can still
    // search towards it.
    return kFeatureSearch;
}

SearchRole searchRole(std::uint16_t ownFeatures, std::uint16_t peerFeatures) {
    if ((ownFeatures & kFeatureSearch) == 0 || (peerFeatures & kFeatureSearch) == 0) {
        return SearchRole::None;
    }
    const auto kind = [](std::uint16_t f) {
        return f & (kFeaturePortKept | kFeaturePortPerDestination);
    };
    const std::uint16_t own = kind(ownFeatures);
    // Exactly one kind bit must be set: a word with neither or both gives no role.
    if (own != kFeaturePortKept && own != kFeaturePortPerDestination) return SearchRole::None;
    // Own 0x0003 against 0x0005 gives Easy, and against 0x0001 as well, since a missing kind is
    // not an equal one.
    if (kind(peerFeatures) == own) return SearchRole::None;
    return own == kFeaturePortKept ? SearchRole::Easy : SearchRole::Hard;
}

bool searchPaused(std::optional<std::uint32_t> lastInVain, std::uint32_t now) {
    // At exactly 60000 ms the pause is over.
    return lastInVain && ticksSince(now, *lastInVain) < kSearchPauseMs;
}

SearchCatch searchCatch(std::optional<std::size_t> matched, std::size_t port,
                        SearchDatagram datagram) {
    if (matched && *matched == port) return SearchCatch::Take;
    if (matched) return datagram == SearchDatagram::Answer ? SearchCatch::Match : SearchCatch::Ignore;
    return datagram == SearchDatagram::Other ? SearchCatch::Ignore : SearchCatch::Match;
}

namespace {

constexpr std::chrono::milliseconds kSearchTail{1000};

std::chrono::milliseconds easyLength() {
    // 0 ms + 2048 * 4 ms = 8192 ms; with the tail, searchLength() is 9192 ms.
    return kSearchEasyStartDelay + kSearchSpacing * kSearchEasyProbes;
}

}  // namespace

std::chrono::milliseconds searchLength() { return easyLength() + kSearchTail; }

SearchPlan planSearch(SearchRole role, const std::function<std::uint32_t()>& random,
                      const std::function<bool(std::uint16_t)>& canBind) {
    SearchPlan plan;
    plan.role = role;
    std::set<std::uint16_t> used;
    const auto draw = [&](std::uint16_t first, std::uint16_t last) {
        // Counted in 32 bits, as a full 16-bit range has 65536 values. For 1024..65535 the span is
        // 64512.
        const std::uint32_t span = std::uint32_t{last} - first + 1;
        return static_cast<std::uint16_t>(first + random() % span);
    };
    if (role == SearchRole::Easy) {
        plan.startDelay = kSearchEasyStartDelay;
        plan.listenAfter = kSearchTail;
        // Distinct ports; the bound keeps a broken random source from looping for ever.
        for (unsigned tries = 0; plan.ports.size() < kSearchEasyProbes && tries < 8 * kSearchEasyProbes;
             ++tries) {
            const std::uint16_t port = draw(kSearchLowestPort, 65535);
            // A repeated port costs a try but adds nothing, so after 16384 draws the plan can hold
            // fewer ports than asked for.
            if (used.insert(port).second) plan.ports.push_back(port);
        }
    } else if (role == SearchRole::Hard) {
        // Listens for the easy side's probes until the easy side has sent its last.
        plan.listenAfter = searchLength() - kSearchSpacing * kSearchHardPorts;
        plan.ports = drawBindablePorts(kSearchHardPorts, kSearchBindTries, random, canBind);
    }
    return plan;
}

std::vector<std::uint16_t> drawBindablePorts(std::size_t count, unsigned tries,
                                             const std::function<std::uint32_t()>& random,
                                             const std::function<bool(std::uint16_t)>& canBind) {
    constexpr std::uint32_t span = std::uint32_t{kSearchBindLast} - kSearchBindFirst + 1;
    std::vector<std::uint16_t> ports;
    std::set<std::uint16_t> used;
    for (unsigned k = 0; ports.size() < count && k < tries; ++k) {
        const auto port = static_cast<std::uint16_t>(kSearchBindFirst + random() % span);
        // The port is noted before canBind is asked, so one that was refused or is already held is
        // not tried again; both cases use up a draw.
        if (used.insert(port).second && canBind(port)) ports.push_back(port);
    }
    return ports;
}

SearchEnd runSearch(const SearchPlan& plan, const std::function<void(std::uint16_t)>& sendProbe,
                    const std::function<bool()>& matched, const std::atomic<bool>& stopRequested,
                    const std::function<bool(std::chrono::milliseconds)>& wait,
                    const std::function<void()>& pace) {
    const auto stopped = [&] { return stopRequested.load(std::memory_order_acquire); };
    // No ports, from role None or when none could be bound, ends the search at once without
    // listening.
    if (plan.ports.empty()) return SearchEnd::Exhausted;
    if (plan.startDelay.count() > 0 && wait(plan.startDelay)) return SearchEnd::Stopped;
    if (stopped()) return SearchEnd::Stopped;
    std::optional<Pacer> pacer;
    // The first deadline lies one spacing ahead because the first probe goes out before the first
    // wait.
    if (!pace) pacer.emplace(kSearchSpacing, std::chrono::steady_clock::now() + kSearchSpacing);
    for (const std::uint16_t port : plan.ports) {
        if (stopped()) return SearchEnd::Stopped;
        if (matched()) return SearchEnd::Matched;
        sendProbe(port);
        if (pacer) {
            pacer->wait();
        } else {
            pace();
        }
    }
    // Catches a match that came during the last pacing wait, also when there is no listening time.
    if (matched()) return SearchEnd::Matched;
    // Listen in short steps, so that a match ends the search soon after it came.
    constexpr std::chrono::milliseconds kStep{100};
    // The last step is cut to what is left: 8168 ms is 81 full steps and one of 68 ms, after which
    // `left` is negative and the loop ends.
    for (auto left = plan.listenAfter; left.count() > 0; left -= kStep) {
        if (wait(std::min(left, kStep)) || stopped()) return SearchEnd::Stopped;
        if (matched()) return SearchEnd::Matched;
    }
    return matched() ? SearchEnd::Matched : SearchEnd::Exhausted;
}

}  // namespace brisel
