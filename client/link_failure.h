// Why a direct link to another site failed, in words a site engineer understands, and what the
// site does instead (the server's relay). What is known goes in (the path that was tried, this
// site's NAT kind, the peer's when its record says, whether the peer was heard at all, whether it
// is still in the server's list, the relay's last answer); one sentence and the relay offer come
// out. Plain data, no locks, no clock.
#pragma once

#include <optional>
#include <string>

#include "client/nat_kind.h"

namespace brisel {

// The path a connect tried.
enum class LinkPath {
    Lan,             // one LAN (equal gateway tags): the peer's device address
    SharedPublicIp,  // one public address, two routers (a carrier-grade NAT): LAN, then public
    Public,          // probe sweeps towards the peer's public address
};

// The server's relay, as this site last heard of it.
enum class RelayAnswer {
    Unknown,  // not asked yet
    Granted,  // the last relay request got a port
    Refused,  // the last relay request was refused (port 0: no relay device, or no port free)
};

struct LinkFailureFacts {
    std::string peer;  // the site's name
    LinkPath path = LinkPath::Public;
    NatKind own = NatKind::Unknown;
    // The peer's router kind when its site record carries it.
    std::optional<NatKind> peerKind;
    bool peerListed = true;  // the peer is still in the server's client list
    bool peerHeard = false;  // something of the peer reached this site during the connect
    RelayAnswer relay = RelayAnswer::Unknown;
};

struct LinkFailureReason {
    std::string why;    // one sentence without its full stop, naming the site
    std::string offer;  // what routes to the site do now, one sentence
    bool relayOffered = false;  // the relay is worth trying (not refused when last asked)
    // why + "; " + the offer: the text shown.
    std::string text() const;
};

// Routers that give every new destination a port of its own (the probes cannot aim at it).
bool changesPortPerDestination(NatKind kind);

LinkFailureReason explainLinkFailure(const LinkFailureFacts& facts);

}  // namespace brisel
