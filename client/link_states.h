// What a link to another site is doing, as the link engine sees it: its state (none, probing,
// direct, LAN, relayed, failed, lost), the address and port in use, the round-trip time of the
// link keep-alive ('z' answered by '{'), smoothed, with its jitter, when the peer was last heard,
// and how many probes the link took; and the line that shows it. Plain data, part of each
// site's PeerLink (client/peer_link.h); nothing of it changes a datagram.
#pragma once

#include <cstdint>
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
    // that connected). Without one, the peer is expected to; see PeerLinkTable::orphans().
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

// One line of the `links` command and of the window's tooltip:
// "NAME | state | A.B.C.D:PORT | rtt R ms | jitter J ms | heard S s ago | probes P", with "-"
// for what is not known.
std::string linkStateText(const SiteName& site, const LinkState& state, Tick now);

}  // namespace brisel
