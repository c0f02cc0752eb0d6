// What every link to another site is doing, as the link engine sees it: its state (none,
// probing, direct, LAN, relayed, failed, lost), the address and port in use, the round-trip
// time of the link keep-alive ('z' answered by '{'), smoothed, with its jitter, when the peer was
// last heard, and how many probes the link took. Kept per site name; nothing of it changes a
// datagram. Plain data: the engine guards it with a lock of its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/wire/datagram_sender.h"
#include "common/wire/peer_info.h"
#include "common/platform/clock.h"

namespace brisel {

enum class LinkKind { None, Probing, Direct, Lan, Relayed, Failed, Lost };

// "none", "probing", "direct", "LAN", "relayed", "failed", "lost".
const char* linkKindText(LinkKind kind);

// A link keep-alive unanswered for this many of its periods marks the link lost.
inline constexpr int kLinkLostPeriods = 2;

struct LinkState {
    LinkKind kind = LinkKind::None;
    UdpEndpoint endpoint;  // the address and port in use (0 when none)
    // Round-trip time of the link keep-alive, smoothed (7/8 old + 1/8 new sample), and its
    // jitter (the mean deviation, 3/4 old + 1/4 new): empty until the first answer.
    std::optional<double> rttMs;
    double jitterMs = 0;
    std::optional<Tick> lastHeard;  // the tick the peer was last heard on the link
    std::uint32_t probes = 0;       // probes sent for this link
    // The peer was heard (a link keep-alive of its, say) since the latest connect began, also
    // when no link came of it: a failed link whose peer was heard failed one way only.
    bool heardSinceProbing = false;
    // Internal: when the last keep-alive went out, and when the last answer came.
    std::optional<Tick> keepAliveSent;
    std::optional<Tick> lastAnswer;
    // Keeping the link: a direct link across the routers (not the LAN path) is kept from the
    // time it is up until it is taken down; a kept link that is lost is made again.
    bool kept = false;
    // A thread of this site keeps the link alive and makes it again when it is lost (the site
    // that connected). Without one, the peer is expected to; see LinkStateTable::orphans().
    bool owned = false;
    std::optional<Tick> lostAt;  // when the kept link was found lost
    int relinkFailures = 0;      // probing runs that found no path since it was lost
};

// A kept link whose peer was silent this long (two keep-alive periods after the settle wait of
// the connect) is lost on the side that does not send the link keep-alive.
inline constexpr std::uint32_t kLinkSilentMs = 19000;
// A lost link that no thread of this site owns is made again by this site when the peer has not
// made it again within this time (a peer that does not make links again, or a site restarted).
inline constexpr std::uint32_t kOrphanRelinkMs = 20000;
// Probing runs to make a lost link again before the site gives up on it and says so.
inline constexpr int kRelinkTries = 6;
// The wait before probing run n (0-based) of making a lost link again: 0, 5, 10, 20, 40, 60 s.
std::uint32_t relinkWaitMs(int failures);

class LinkStateTable {
public:
    // Each returns true when the site's state kind changed.
    // A connect to the site began (probes or the LAN path); the probe count starts again.
    bool probing(const SiteName& site);
    void probeSent(const SiteName& site);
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

    std::optional<LinkState> find(const SiteName& site) const;
    std::vector<std::pair<SiteName, LinkState>> all() const;

private:
    struct NameLess {
        bool operator()(const SiteName& a, const SiteName& b) const { return a.view() < b.view(); }
    };
    bool setKind(LinkState& state, LinkKind kind);
    std::map<SiteName, LinkState, NameLess> links_;
};

// One line of the `links` command and of the window's tooltip:
// "NAME | state | A.B.C.D:PORT | rtt R ms | jitter J ms | heard S s ago | probes P", with "-"
// for what is not known.
std::string linkStateText(const SiteName& site, const LinkState& state, Tick now);

}  // namespace brisel
