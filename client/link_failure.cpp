/*
 * Turns the facts of a failed connect into a reason and an offer. explainLinkFailure lets the most
 * decisive fact speak first: a peer that left the list, then the path tried, and for the public
 * path whyPublic weighs both routers' kinds and whether the peer was heard. The offer is chosen on
 * its own, from the listing and the relay's last answer. Nothing is kept between calls.
 */
#include "client/link_failure.h"

#include "common/wire/field_text.h"

namespace brisel {

std::string LinkFailureReason::text() const {
    return why + "; " + offer + ".";
}

bool changesPortPerDestination(NatKind kind) {
    return kind == NatKind::Sequential || kind == NatKind::Symmetric;
}

namespace {

std::string whyPublic(const LinkFailureFacts& f) {
    const std::string p = shownText(f.peer);  // the name as a line shows it
    const bool ownChanges = changesPortPerDestination(f.own);
    // A peer whose kind is not known counts as not changing its port, so with own Symmetric and no
    // peerKind the text blames this site's router alone.
    const bool peerChanges = f.peerKind && changesPortPerDestination(*f.peerKind);
    // Tested before the two single cases, as each of those looks at one side and would hide the
    // other router's part.
    if (ownChanges && peerChanges) {
        return "both routers, this site's and " + p +
               "'s, change their port for every destination, so the probes cannot meet";
    }
    if (ownChanges) {
        return "this site's router changes its port for every destination, and " + p +
               "'s router lets in only the ports it has sent to";
    }
    if (peerChanges) {
        return p + "'s router changes its port for every destination, and this site's router "
                   "lets in only the ports it has sent to";
    }
    if (f.peerHeard) {
        return p + " was heard, but this site's answers did not get through to it: " + p +
               "'s router lets in only the ports it has sent to";
    }
    // changesPortPerDestination leaves this kind out, so it gets this hedged text, and only when
    // the peer was not heard.
    if (f.own == NatKind::NewPortUnsure) {
        return p + " never answered the probes; this site's router gave the server's flow a new "
                   "port and may give every destination one of its own";
    }
    if (f.own == NatKind::Unknown) {
        return p + " never answered the probes, and how this site's router treats new "
                   "destinations is not known yet";
    }
    return p + " never answered the probes: its router or firewall drops them, or it is offline";
}

}  // namespace

LinkFailureReason explainLinkFailure(const LinkFailureFacts& f) {
    const std::string p = shownText(f.peer);  // the name as a line shows it
    LinkFailureReason r;
    if (!f.peerListed) {
        r.why = p + " is no longer in the server's list: it is offline or its login lapsed";
    } else if (f.path == LinkPath::Lan) {
        r.why = p + " did not answer on this LAN, also when asked through the server: its "
                    "device or PC is off, or a firewall on its PC drops the probes";
    } else if (f.path == LinkPath::SharedPublicIp) {
        r.why = p + " is behind the same public address as this site (a carrier-grade NAT in "
                    "front of both routers), and that NAT does not pass datagrams from one of "
                    "its sites to another";
    } else {
        r.why = whyPublic(f);
    }
    // front() is defined because every branch above puts literal text into why. "both routers"
    // becomes "Both routers"; digits and other characters stay as they are.
    if (r.why.front() >= 'a' && r.why.front() <= 'z') r.why.front() -= 'a' - 'A';

    if (!f.peerListed) {
        r.offer = "a route with " + p + " waits until it is logged in again";
    } else if (f.relay == RelayAnswer::Refused) {
        r.offer = "the server's relay refused the last route (no relay port free), so routes "
                  "with " + p + " have no path now";
    } else {
        // Unknown and Granted both end here: a relay not yet asked is still worth trying, and only
        // a refusal withholds it.
        r.offer = "routes with " + p + " will use the server's relay";
        r.relayOffered = true;
    }
    return r;
}

}  // namespace brisel
