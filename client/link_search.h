// The port search: a direct link between two sites of ours where the probe sweeps
// (client/probe_sweep.h) found none and one side's router gives a new port for every destination
// (the "hard" side) while the other's keeps one mapping for every destination (the "easy" side).
//
// The hard side sends one probe 'l' from each of many local ports towards the easy side's
// public address and port: its router opens a mapping, on some public port, for each. The easy
// side sends probes from its engine port to random ports of the hard side's public address:
// each opens its own router's filter towards that port, and one that meets an open mapping of
// the hard side gets through; the answer leaves from the port that matched and finds the easy
// side's filter open. With 256 mappings among about 64,000 ports, 2048 probes meet one with a
// chance of more than 99.9%.
//
// Pacing: each side sends at most 250 probes a second (4 ms apart): the hard side 256, once
// (about 1 s), the easy side up to 2048 (about 8 s), both from the start. Neither waits for the
// other: an easy probe that comes before the mapping it aims at opens the easy side's filter
// towards that port, and the hard side's probe from that mapping, sent later, gets in (and is
// answered from the engine port back to the mapping). Both stop at the first match. The whole
// search ends within about 9 s.
//
// Support travels in the feature word of the site record (bytes 46..47): a client that knows
// nothing of it sends zero there and ignores it, and no search starts towards it.
// Plain functions and data here, no engine state; the engine runs them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "client/nat_kind.h"
#include "common/wire/bytes.h"

namespace brisel {

// Bits of the feature word.
inline constexpr std::uint16_t kFeatureSearch = 0x0001;           // the site takes part in searches
inline constexpr std::uint16_t kFeaturePortKept = 0x0002;         // one mapping for every destination
inline constexpr std::uint16_t kFeaturePortPerDestination = 0x0004;  // a new port per destination

// The feature word a site sends, from what it judged of its own router.
std::uint16_t searchFeatures(NatKind kind);

enum class SearchRole {
    None,  // no search: a side does not support it, or both routers behave alike
    Easy,  // send from the engine port to random ports of the peer's public address
    Hard,  // send from many local ports to the peer's public address and port
};

// This site's role against a peer, from both feature words. None unless both support the
// search; the own kind bits decide the role; a peer whose word says it is of the same kind
// (both keep the port: the sweeps serve them; both change it: nothing can match) gives None.
// A peer whose word names no kind (it judged nothing yet) does not stop the search.
SearchRole searchRole(std::uint16_t ownFeatures, std::uint16_t peerFeatures);

inline constexpr unsigned kSearchHardPorts = 256;
inline constexpr unsigned kSearchEasyProbes = 2048;
inline constexpr std::chrono::milliseconds kSearchSpacing{4};         // 250 probes a second
// The easy side's wait before its first probe: none (an early probe is not wasted, above).
inline constexpr std::chrono::milliseconds kSearchEasyStartDelay{0};
// After a search towards a site found nothing, none towards it for this long: the retries of
// a failing connect (about 5 s apart) then cost one search, not one each. (A site's word in
// the list is the one of its login, before it judged its router: a side may search alone
// towards a router that changes its port too.)
inline constexpr std::uint32_t kSearchPauseMs = 60000;
// Whether a search towards a site is held back at tick `now`, given the tick its last search
// found nothing (none: never). Ticks wrap (common/platform/clock.h).
bool searchPaused(std::optional<std::uint32_t> lastInVain, std::uint32_t now);
// The lowest and highest port the easy side aims at, and the range the hard side binds its
// local ports in.
inline constexpr std::uint16_t kSearchLowestPort = 1024;
inline constexpr std::uint16_t kSearchBindFirst = 20000;
inline constexpr std::uint16_t kSearchBindLast = 59999;
// How many ports the hard side tries to bind at most, to find its kSearchHardPorts.
inline constexpr unsigned kSearchBindTries = 4 * kSearchHardPorts;

// A search as one side runs it: the ports (hard: local source ports; easy: destination ports),
// in the order they are used, the wait before the first probe, and how long the side listens
// for a match after its last probe.
struct SearchPlan {
    SearchRole role = SearchRole::None;
    std::vector<std::uint16_t> ports;
    std::chrono::milliseconds startDelay{0};
    std::chrono::milliseconds listenAfter{0};
};

// The plan for a role. random() gives the random numbers (any uniform 32-bit source);
// canBind(port) says whether the hard side can hold that local port (it binds it and keeps it
// when it says yes). Easy: kSearchEasyProbes distinct ports from kSearchLowestPort..65535.
// Hard: up to kSearchHardPorts distinct ports of kSearchBindFirst..kSearchBindLast that
// canBind accepts, after at most kSearchBindTries tries. None: an empty plan.
SearchPlan planSearch(SearchRole role, const std::function<std::uint32_t()>& random,
                      const std::function<bool(std::uint16_t)>& canBind);

// Up to `count` distinct local ports of kSearchBindFirst..kSearchBindLast that canBind accepts
// (it binds and keeps the port when it says yes), after at most `tries` draws of random(): the
// hard side's search ports, and the new PC ports of the port echoes.
std::vector<std::uint16_t> drawBindablePorts(std::size_t count, unsigned tries,
                                             const std::function<std::uint32_t()>& random,
                                             const std::function<bool(std::uint16_t)>& canBind);

// The whole length of a search of either side: what the other side's plan lasts at most.
std::chrono::milliseconds searchLength();

enum class SearchEnd {
    Matched,    // matched() held
    Exhausted,  // every probe sent and the listening time over, no match
    Stopped,    // stopRequested was set, or wait() said to end
};

// Runs a plan: wait(startDelay), then sendProbe(port) for each port, kSearchSpacing apart
// (pace, when given, replaces the real deadline wait: tests count probes without waiting),
// then wait(listenAfter). matched() is asked before every probe and after every wait, so the
// first match ends the search. wait(ms) returns true when the search must end (a stop).
SearchEnd runSearch(const SearchPlan& plan, const std::function<void(std::uint16_t)>& sendProbe,
                    const std::function<bool()>& matched, const std::atomic<bool>& stopRequested,
                    const std::function<bool(std::chrono::milliseconds)>& wait,
                    const std::function<void()>& pace = {});

// What the hard side's listener does with a datagram from the peer's public address at its
// search port `port` (an index into its ports), given the port that matched (none yet): before
// a match a probe or probe answer matches and picks its port; after it, every datagram at the
// matched port goes to the engine (the peer's address report 'i' follows its answer at once,
// and it alone tells this side where the peer hears it). At another port only an answer
// counts, and moves the match there: the peer answers only at the endpoint its link holds (it
// keeps the first one it linked to), so its answer says which port that is when two met at
// once. Anything else at another port is dropped.
enum class SearchDatagram { Other, Probe, Answer };
enum class SearchCatch { Ignore, Match, Take };
SearchCatch searchCatch(std::optional<std::size_t> matched, std::size_t port,
                        SearchDatagram datagram);

// Sends a datagram from a chosen local port (the device's raw frames carry any source port).
struct PortSender {
    virtual ~PortSender() = default;
    virtual void sendFrom(std::uint16_t sourcePort, std::uint32_t addressNet, std::uint16_t port,
                          Bytes datagram) = 0;
};

}  // namespace brisel
