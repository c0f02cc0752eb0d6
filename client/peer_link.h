// PeerLink: everything this site knows and keeps about its link to one other site, in one place:
// the direct-link endpoint (what the site record's peerAddress/peerPort say on the wire), the
// link's state with its figures (client/link_states.h), the local port a port search matched,
// when the last search towards the site found nothing, the timer of its keeping (where the
// keep-alives, the lost check, the probing runs that make it again and the settle wait stand),
// and room for the link's secret.
//
// PeerLinkTable holds one PeerLink per site name; the link engine keeps one table under one lock
// and is the only one that changes it. Whether the site is linked is read from here and nowhere
// else: the engine fills peerAddress/peerPort of the peer list's entries from the table when it
// hands them out, and the dialog's P2P Connect caption follows linked().
//
// Plain data and the state changes of a link; no I/O, no clock of its own (the ticks are given).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "client/link_history.h"
#include "client/link_states.h"
#include "common/platform/clock.h"
#include "common/wire/datagram_sender.h"
#include "common/wire/packet.h"
#include "common/wire/peer_info.h"

namespace brisel {

// The local port a port search matched for a link (client/link_search.h), and the peer endpoint
// it serves: every datagram to that endpoint leaves from that port.
struct SearchedPort {
    UdpEndpoint peer;
    std::uint16_t localPort = 0;
};

// Where the keeping of a link that this site made stands (LinkState::owned). The engine's link
// loop steps every kept link on the engine's clock:
//   Settling      up; at `due` (3 s after it came up) the routes go out again and the first
//                 keep-alive goes
//   KeepingAlive  a link keep-alive at `due`, every 8 s; two periods unanswered, or the peer's
//                 entry without its address (a new list moved it): lost, to Waiting
//   Waiting       lost; at `due` (relinkWaitMs after the last run) the next probing run, or the
//                 link is given up after kRelinkTries runs
//   Away          lost while its site is not in the server's list (or this site not logged in):
//                 at `due` it is looked at again
//   Probing       a probing run is under way (on a short-lived worker); `runLinked` tells how it
//                 ended: up (to Settling) or not (to Waiting)
enum class KeepPhase { None, Settling, KeepingAlive, Waiting, Away, Probing };

struct LinkTimer {
    KeepPhase phase = KeepPhase::None;
    Tick due = 0;
    std::optional<BasicPacket> keepAlive;  // built when the link settled, sent unchanged
    std::optional<bool> runLinked;         // Probing: the run ended, with a link or without
    // Counts the hand-overs of the link to the loop: a step that began before the latest one
    // does not write over it.
    std::uint32_t keeping = 0;
};

struct PeerLink {
    // The direct-link endpoint as the site record carries it (peerAddress, peerPort). None: the
    // peer list's entry stands as the server listed it (peerAddress 0, its peerPort as listed);
    // an address of 0: no direct link, with the port that is left of it.
    std::optional<UdpEndpoint> direct;
    LinkState state;
    std::optional<SearchedPort> searchedPort;
    std::optional<Tick> searchedInVainAt;  // a search towards the site found nothing then
    // This site is linking to the site (it sent or answered a connect request for it) until
    // then: only meanwhile may a probe or probe answer from the site's public address make it
    // the link's endpoint.
    std::optional<Tick> linkingUntil;
    // The site's public address when the link was made (0: none yet), and, once a client list
    // shows the site at another public address, that address: the link is held there (it is
    // not made again, and the site's probes and requests link nothing) until the user trusts
    // the site again or forgets its link.
    std::uint32_t linkedFrom = 0;
    std::optional<std::uint32_t> heldAt;
    LinkTimer timer;
    // The secret the two sites share for this link (all zero: none yet).
    std::array<std::uint8_t, 32> secret{};
    // The round trip of each keep-alive answer and the moments the link was lost and came up.
    LinkHistory history;

    // A direct link runs: up (direct or on the LAN), or lost and being made again.
    bool linked() const;
    std::uint32_t directAddress() const { return direct ? direct->addressNet : 0; }
};

class PeerLinkTable {
public:
    // The site's link, made on first use.
    PeerLink& at(const SiteName& site);
    const PeerLink* find(const SiteName& site) const;
    PeerLink* find(const SiteName& site);
    // The site whose direct-link endpoint is `endpoint` (address and port), if any.
    std::optional<SiteName> siteAt(UdpEndpoint endpoint) const;
    // Whether any link's direct-link address is `addressNet` (not 0).
    bool anyDirectAddress(std::uint32_t addressNet) const;
    // The local port a search matched for the peer endpoint, 0 when none.
    std::uint16_t searchedPortToward(UdpEndpoint peer) const;
    // Whether any link is linked() (the P2P Connect caption).
    bool anyLinked() const;

    // The state changes; each returns true when the site's state kind changed.
    // A connect to the site began (probes or the LAN path); the probe count starts again.
    bool probing(const SiteName& site);
    void probeSent(const SiteName& site);
    // This site sent or answered a connect request for the site: it is linking to it until
    // `until`.
    void linking(const SiteName& site, Tick until);
    bool isLinking(const SiteName& site, Tick now) const;
    // A probe or a probe answer of the site arrived from `from`: the link is up, on the LAN when
    // `from` is the site's device address on the shared LAN.
    bool linked(const SiteName& site, UdpEndpoint from, bool lan, Tick now);
    // The connect found no path.
    bool failed(const SiteName& site);
    // A relay slot carries a route with the site, through `relay`.
    bool relayed(const SiteName& site, UdpEndpoint relay);
    // The link was taken down (by either side).
    bool down(const SiteName& site);
    // The peer was heard on the link (any packet of it).
    void heard(const SiteName& site, Tick now);
    // A link keep-alive went out at `now`; when no answer came for kLinkLostPeriods periods
    // (counted from the last answer, or from the link itself), the link is lost: true then.
    bool keepAliveSent(const SiteName& site, Tick now, std::uint32_t periodMs);
    // The answer '{' came at `now`: a round-trip sample from the last keep-alive; a lost link
    // is direct again.
    bool answered(const SiteName& site, Tick now);

    // Keeping links (see LinkState::kept).
    // The kept link is lost (its peer went silent, or its peer's public address changed): true
    // when its state changed.
    bool lost(const SiteName& site, Tick now);
    // Kept, unowned, direct links whose peer was not heard for kLinkSilentMs: each is lost now.
    std::vector<SiteName> silentLinks(Tick now);
    // Kept, unowned links lost for kOrphanRelinkMs or more: each becomes owned by the caller,
    // which makes it again.
    std::vector<SiteName> orphans(Tick now);
    // A thread takes or gives up the keeping of the link.
    void own(const SiteName& site, bool owned);
    // One probing run to make the link again found no path: the number of such runs so far.
    int relinkFailed(const SiteName& site);
    // The link is given up: not kept, failed. True when its state changed.
    bool giveUp(const SiteName& site);
    bool isKept(const SiteName& site) const;
    // Every kept link is lost, and no thread keeps it (the engine stopped).
    void loseAll(Tick now);

    // The state of the site's link (none before it has one).
    std::optional<LinkState> state(const SiteName& site) const;
    // Every site's link state, by name.
    std::vector<std::pair<SiteName, LinkState>> states() const;
    // The site's round-trip history (none before it has a link).
    std::optional<LinkHistory> history(const SiteName& site) const;
    // Every link, for the engine's walks over them.
    template <class F>
    void forEach(F&& f) {
        for (auto& [site, link] : links_) f(site, link);
    }

private:
    struct NameLess {
        bool operator()(const SiteName& a, const SiteName& b) const { return a.view() < b.view(); }
    };
    static bool setKind(LinkState& state, LinkKind kind);
    std::map<SiteName, PeerLink, NameLess> links_;
};

}  // namespace brisel
