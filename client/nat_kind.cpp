/*
 * Gathers how the server, the peers and the STUN servers see this site's address and port, and
 * judges from that how its router maps flows. NatObservations holds the latest views, and a
 * changed server view drops the peers' views. judgeNat() first compares the server's view with the
 * device's own endpoint, then looks for port changes across peers and STUN answers. It returns the
 * kind together with the evidence and the meaning as text. The judgement is worked out afresh on
 * each call and changes nothing in the observations.
 */
#include "client/nat_kind.h"

#include <algorithm>
#include <utility>

#include "common/wire/ipv4_address.h"

namespace brisel {

const char* natKindText(NatKind kind) {
    switch (kind) {
        case NatKind::Unknown:
            return "unknown";
        case NatKind::None:
            return "no NAT";
        case NatKind::PortKept:
            return "cone, port kept";
        case NatKind::PortChanged:
            return "cone, new port";
        case NatKind::NewPortUnsure:
            return "new port, per destination not yet seen";
        case NatKind::Sequential:
            return "symmetric, sequential ports";
        case NatKind::Symmetric:
            return "symmetric, random ports";
    }
    // Reached only by a value outside the enumerators, so the result is never null.
    return "unknown";
}

void NatObservations::serverSaw(UdpEndpoint device, UdpEndpoint publicView) {
    // A new mapping (a new engine port, a router that restarted): the peers' views were of the
    // old one.
    if (public_ != publicView || device_ != device) peers_.clear();
    device_ = device;
    public_ = publicView;
}

void NatObservations::peerSaw(const std::string& peer, UdpEndpoint seenAs) {
    // A zero address means the record carries no view; stored, it would overwrite an earlier real
    // one.
    if (seenAs.addressNet == 0) return;
    // One view per peer: a later one replaces the earlier, so a peer that answers often still
    // counts once.
    peers_[peer] = seenAs;
}

void NatObservations::serverSaw(const PeerInfo& registered, std::uint16_t enginePort) {
    serverSaw({registered.deviceAddress, enginePort},
              {registered.publicAddress, registered.publicPort});
}

void NatObservations::peerSaw(const SiteName& peer, const PeerInfo& seenAs) {
    peerSaw(peer.str(), {seenAs.peerAddress, seenAs.peerPort});
}

void NatObservations::stunSaw(StunView view) {
    // Replaces the previous query as a whole; a new server view does not clear it.
    stun_ = std::move(view);
}

namespace {

std::string endpointText(UdpEndpoint e) {
    return formatIpv4(e.addressNet) + ":" + std::to_string(e.port);
}

// What the views say about the mapping across destinations.
struct Spread {
    int sameViews = 0;       // second views on the same port as the first
    std::vector<int> steps;  // port differences of the views that moved
};

// Each step is measured from the first port seen, not from the previous view. Against 40000, views
// at 40001 and 40003 give 1 and 3, which pass; one view at 39999 gives -1 and fails the whole set.
// An empty list would pass too, so the caller checks for that first.
bool smallSteps(const std::vector<int>& steps) {
    return std::all_of(steps.begin(), steps.end(),
                       [](int d) { return d > 0 && d <= kSequentialStepReach; });
}

const char* meaning(NatKind kind) {
    switch (kind) {
        case NatKind::Unknown:
            return "nothing is known yet of how direct links will go";
        case NatKind::None:
            return "other sites reach this site at its own address: direct links work whatever "
                   "router the other site has";
        case NatKind::PortKept:
        case NatKind::PortChanged:
            return "direct links work with sites whose router uses one mapping for every "
                   "destination or moves its port a few steps per flow; a router that picks its "
                   "ports at random or far apart links only when one of the two routers lets in "
                   "any port of an address it has sent to, otherwise the relay carries the routes";
        case NatKind::NewPortUnsure:
            return "if the router keeps this mapping for every destination, direct links work "
                   "as with a cone; if it changes it per destination, direct links need the other "
                   "site's router to keep its port";
        case NatKind::Sequential:
            return "direct links need the other site's router to keep its port (one mapping for "
                   "every destination), whose probe sweep reaches the next few ports; with "
                   "another router that changes ports the relay carries the routes";
        case NatKind::Symmetric:
            return "direct links need the other site's router to let in any port of an address "
                   "it has sent to (full cone or address-restricted); otherwise the relay carries "
                   "the routes";
    }
    return "";
}

}  // namespace

NatJudgement judgeNat(const NatObservations& seen) {
    NatJudgement j;
    std::vector<std::string> parts;
    const std::optional<UdpEndpoint>& pub = seen.publicView();
    Spread spread;
    std::optional<bool> portKept;

    if (pub && seen.device()) {
        // The server's view decides whether the port is kept; STUN is asked only when this stays
        // unset.
        portKept = pub->port == seen.device()->port;
        parts.push_back("the server sees this site at " + endpointText(*pub) +
                        ", sent from the engine port " + std::to_string(seen.device()->port));
        // An unchanged address settles it: the return skips the peers' and STUN views, and a
        // differing port does not matter.
        if (pub->addressNet == seen.device()->addressNet) {
            j.kind = NatKind::None;
            j.restsOn = parts.front();
            j.means = meaning(j.kind);
            return j;
        }
        for (const auto& [peer, view] : seen.peerViews()) {
            if (view.addressNet != pub->addressNet) continue;  // the shared LAN, or another road
            if (view.port == pub->port) {
                ++spread.sameViews;
                parts.push_back(peer + " hears it at the same port");
            } else {
                // The difference is signed: 40003 against 40000 gives 3, 39990 gives -10.
                spread.steps.push_back(int{view.port} - int{pub->port});
                parts.push_back(peer + " hears it at port " + std::to_string(view.port));
            }
        }
    }

    if (const std::optional<StunView>& stun = seen.stun()) {
        if (stun->answers.empty()) {
            // The PC left through another public address, so its ports say nothing of the mapping
            // the site uses. Without a server view there is nothing to compare and the answers are
            // accepted.
            parts.emplace_back("no STUN server answered the PC");
        } else if (pub && stun->answers.front().mapped.addressNet != pub->addressNet) {
            parts.push_back("STUN maps the PC to " + endpointText(stun->answers.front().mapped) +
                            ", another address than the site's: not counted");
        } else {
            std::string text = "STUN from the PC (behind the same router): local port " +
                               std::to_string(stun->localPort) + " mapped to";
            // The PC's socket is a flow of its own, so its steps are counted from its first mapped
            // port, not from the site's public port.
            const UdpEndpoint first = stun->answers.front().mapped;
            for (const StunView::Answer& a : stun->answers) {
                text += " " + endpointText(a.mapped) + " by " + endpointText(a.server) + ",";
                // The first answer is the baseline and cannot confirm itself. Counted, a single
                // answer would turn NewPortUnsure into PortChanged.
                if (&a == &stun->answers.front()) continue;
                if (a.mapped.port == first.port) {
                    ++spread.sameViews;
                } else {
                    spread.steps.push_back(int{a.mapped.port} - int{first.port});
                }
            }
            // Drops the comma after the last answer; there is at least one here.
            text.pop_back();
            parts.push_back(std::move(text));
            if (!portKept) portKept = first.port == stun->localPort;
        }
    }

    // Any port that moved outranks a kept port, and one large or backward step among small ones
    // makes the result Symmetric.
    if (!spread.steps.empty()) {
        j.kind = smallSteps(spread.steps) ? NatKind::Sequential : NatKind::Symmetric;
    } else if (!portKept) {
        j.kind = NatKind::Unknown;
    } else if (*portKept) {
        j.kind = NatKind::PortKept;
    } else {
        // A changed port needs a second view to confirm it. Local 5000 seen as 40000 is
        // NewPortUnsure, and becomes PortChanged once a peer also hears 40000.
        j.kind = spread.sameViews > 0 ? NatKind::PortChanged : NatKind::NewPortUnsure;
    }
    if (parts.empty()) parts.emplace_back("nothing seen yet (not logged in)");
    for (std::size_t i = 0; i < parts.size(); ++i) j.restsOn += (i ? "; " : "") + parts[i];
    j.means = meaning(j.kind);
    return j;
}

}  // namespace brisel
