/*
 * Tracks the state of the link to each remote site as callers report probes, answers, traffic and
 * timeouts. The table sends nothing and reads no clock; callers pass in the time. A link typically
 * goes from probing() to linked(), falls to Lost through keepAliveSent() or silentLinks(), and is
 * handed out by orphans() to be made again. From there it returns through linked() or answered(),
 * or ends in giveUp(). The kept flag carries a link through this cycle, and owned marks one that
 * somebody is already relinking.
 */
#include "client/peer_link.h"

#include <cmath>

namespace brisel {

// A lost or probing link still counts while kept is set. linked() sets kept only for links outside
// the LAN, so a LAN link that was never direct stops counting as soon as it is lost.
bool PeerLink::linked() const {
    switch (state.kind) {
        case LinkKind::Direct:
        case LinkKind::Lan:
            return true;
        case LinkKind::Lost:
        case LinkKind::Probing:
            return state.kept;  // being made again
        default:
            return false;
    }
}

PeerLink& PeerLinkTable::at(const SiteName& site) {
    // Creates a default entry for an unknown site, unlike find(), which returns null.
    return links_[site];
}

const PeerLink* PeerLinkTable::find(const SiteName& site) const {
    const auto it = links_.find(site);
    return it != links_.end() ? &it->second : nullptr;
}

PeerLink* PeerLinkTable::find(const SiteName& site) {
    const auto it = links_.find(site);
    return it != links_.end() ? &it->second : nullptr;
}

std::optional<SiteName> PeerLinkTable::siteAt(UdpEndpoint endpoint) const {
    for (const auto& [site, link] : links_) {
        // A direct endpoint with a zero address is unset and must not match an equally empty
        // argument.
        if (link.direct && link.direct->addressNet != 0 && *link.direct == endpoint) return site;
    }
    return std::nullopt;
}

bool PeerLinkTable::anyDirectAddress(std::uint32_t addressNet) const {
    if (addressNet == 0) return false;
    for (const auto& [site, link] : links_) {
        if (link.directAddress() == addressNet) return true;
    }
    return false;
}

std::uint16_t PeerLinkTable::searchedPortToward(UdpEndpoint peer) const {
    for (const auto& [site, link] : links_) {
        if (link.searchedPort && link.searchedPort->peer == peer) {
            return link.searchedPort->localPort;
        }
    }
    return 0;
}

bool PeerLinkTable::anyLinked() const {
    for (const auto& [site, link] : links_) {
        if (link.linked()) return true;
    }
    return false;
}

// True only when the kind really changes. The methods below pass this on, so a caller can react
// once per change rather than on every call.
bool PeerLinkTable::setKind(LinkState& state, LinkKind kind) {
    if (state.kind == kind) return false;
    state.kind = kind;
    return true;
}

// Clears what belongs to the previous attempt but leaves kept, lostAt and relinkFailures, so a
// link being made again still counts as linked and its failures keep adding up.
bool PeerLinkTable::probing(const SiteName& site) {
    LinkState& state = links_[site].state;
    state.probes = 0;
    state.heardSinceProbing = false;
    state.endpoint = {};
    state.keepAliveSent.reset();
    state.lastAnswer.reset();
    return setKind(state, LinkKind::Probing);
}

void PeerLinkTable::probeSent(const SiteName& site) {
    ++links_[site].state.probes;
}

void PeerLinkTable::linking(const SiteName& site, Tick until) {
    links_[site].linkingUntil = until;
}

bool PeerLinkTable::isLinking(const SiteName& site, Tick now) const {
    const PeerLink* link = find(site);
    // The limit itself still counts: until 500, a call at 500 is true and one at 501 false.
    return link != nullptr && link->linkingUntil && now <= *link->linkingUntil;
}

bool PeerLinkTable::linked(const SiteName& site, UdpEndpoint from, bool lan, Tick now) {
    PeerLink& link = links_[site];
    LinkState& state = link.state;
    // Must run before setKind() below: the old kind tells whether the link was down. A repeated
    // report, or a move between Direct and Lan, adds no second mark.
    if (state.kind != LinkKind::Direct && state.kind != LinkKind::Lan) {
        link.history.mark(now, LinkMarkKind::Linked);
    }
    state.endpoint = from;
    // A LAN link leaves kept as it was and does not clear it.
    if (!lan) state.kept = true;
    state.lostAt.reset();
    state.relinkFailures = 0;
    state.lastHeard = now;
    state.heardSinceProbing = true;
    // The link counts from now: the first keep-alive has its periods to be answered.
    state.lastAnswer = now;
    return setKind(state, lan ? LinkKind::Lan : LinkKind::Direct);
}

bool PeerLinkTable::failed(const SiteName& site) {
    return setKind(links_[site].state, LinkKind::Failed);
}

bool PeerLinkTable::relayed(const SiteName& site, UdpEndpoint relay) {
    LinkState& state = links_[site].state;
    state.endpoint = relay;
    return setKind(state, LinkKind::Relayed);
}

// An unknown site gets no entry. Clearing kept and lostAt takes the link out of relinking, so
// orphans() will not pick it up.
bool PeerLinkTable::down(const SiteName& site) {
    const auto it = links_.find(site);
    if (it == links_.end()) return false;
    it->second.state.endpoint = {};
    it->second.state.keepAliveSent.reset();
    it->second.state.kept = false;
    it->second.state.lostAt.reset();
    return setKind(it->second.state, LinkKind::None);
}

// Ordinary traffic renews lastHeard, which silentLinks() reads, but not lastAnswer, which
// keepAliveSent() judges by.
void PeerLinkTable::heard(const SiteName& site, Tick now) {
    const auto it = links_.find(site);
    if (it == links_.end()) return;
    it->second.state.lastHeard = now;
    it->second.state.heardSinceProbing = true;
}

bool PeerLinkTable::keepAliveSent(const SiteName& site, Tick now, std::uint32_t periodMs) {
    LinkState& state = links_[site].state;
    state.keepAliveSent = now;
    if (state.kind != LinkKind::Direct && state.kind != LinkKind::Lan) return false;
    // Without an answer time the age is counted from now, so the link is not lost at this call.
    // With a period of 1000 ms it falls once the last answer is kLinkLostPeriods times 1000 ms
    // old.
    const Tick since = state.lastAnswer.value_or(now);
    if (ageAt(now, since) < kLinkLostPeriods * periodMs) return false;
    return lost(site, now);
}

bool PeerLinkTable::answered(const SiteName& site, Tick now) {
    const auto it = links_.find(site);
    if (it == links_.end()) return false;
    LinkState& state = it->second.state;
    state.lastHeard = now;
    state.lastAnswer = now;
    if (state.keepAliveSent) {
        const double sample = static_cast<double>(ageAt(now, *state.keepAliveSent));
        if (!state.rttMs) {
            state.rttMs = sample;
            state.jitterMs = sample / 2;
        } else {
            // Jitter comes first because it needs the old mean. With rtt 100, jitter 50 and a
            // sample of 140, jitter becomes 37.5 + 10 = 47.5 and rtt 87.5 + 17.5 = 105.
            state.jitterMs = 0.75 * state.jitterMs + 0.25 * std::fabs(*state.rttMs - sample);
            state.rttMs = 0.875 * *state.rttMs + 0.125 * sample;
        }
        state.keepAliveSent.reset();  // one sample per keep-alive
        it->second.history.answered(now, sample);
    }
    // Only a lost link is revived by an answer; a probing or failed one keeps its kind until
    // linked() is called.
    if (state.kind != LinkKind::Lost) return false;
    it->second.history.mark(now, LinkMarkKind::Linked);
    return setKind(state, LinkKind::Direct);
}

bool PeerLinkTable::lost(const SiteName& site, Tick now) {
    PeerLink& link = links_[site];
    LinkState& state = link.state;
    // A link that is not up cannot be lost again, so repeated calls keep the first lostAt and add
    // no further mark.
    if (state.kind != LinkKind::Direct && state.kind != LinkKind::Lan) return false;
    state.lostAt = now;
    link.history.mark(now, LinkMarkKind::Lost);
    return setKind(state, LinkKind::Lost);
}

std::vector<SiteName> PeerLinkTable::silentLinks(Tick now) {
    std::vector<SiteName> silent;
    for (auto& [site, link] : links_) {
        LinkState& state = link.state;
        if (!state.kept || state.owned || state.kind != LinkKind::Direct) continue;
        if (ageAt(now, state.lastHeard.value_or(now)) < kLinkSilentMs) continue;
        // lost() looks up a key that already exists, so nothing is inserted while the loop runs.
        if (lost(site, now)) silent.push_back(site);
    }
    return silent;
}

std::vector<SiteName> PeerLinkTable::orphans(Tick now) {
    std::vector<SiteName> found;
    for (auto& [site, link] : links_) {
        LinkState& state = link.state;
        if (!state.kept || state.owned || state.kind != LinkKind::Lost) continue;
        if (ageAt(now, state.lostAt.value_or(now)) < kOrphanRelinkMs) continue;
        // Claimed as it is handed out, so the next call does not return the same site. own() with
        // false releases it for another round.
        state.owned = true;
        found.push_back(site);
    }
    return found;
}

void PeerLinkTable::own(const SiteName& site, bool owned) {
    links_[site].state.owned = owned;
}

int PeerLinkTable::relinkFailed(const SiteName& site) {
    LinkState& state = links_[site].state;
    // The state while waiting for the next run is "lost" again, not the run's "probing".
    setKind(state, LinkKind::Lost);
    // Counts failures in a row, since linked() sets the counter back to 0. lostAt stays at the
    // original loss, because setKind() is used here and not lost().
    return ++state.relinkFailures;
}

bool PeerLinkTable::giveUp(const SiteName& site) {
    LinkState& state = links_[site].state;
    // Without kept, neither silentLinks() nor orphans() selects the site again until a new direct
    // link sets it.
    state.kept = false;
    state.owned = false;
    state.endpoint = {};
    return setKind(state, LinkKind::Failed);
}

void PeerLinkTable::loseAll(Tick now) {
    for (auto& [site, link] : links_) {
        LinkState& state = link.state;
        // Ownership is released on every link, so orphans() can hand out the lost ones again.
        // Links that are not kept, such as purely LAN ones, keep their kind.
        state.owned = false;
        if (state.kept) lost(site, now);
    }
}

bool PeerLinkTable::isKept(const SiteName& site) const {
    const auto it = links_.find(site);
    return it != links_.end() && it->second.state.kept;
}

// Returns a copy, which later changes to the table do not reach; nullopt means the site has no
// entry.
std::optional<LinkState> PeerLinkTable::state(const SiteName& site) const {
    const PeerLink* link = find(site);
    if (link == nullptr) return std::nullopt;
    return link->state;
}

std::vector<std::pair<SiteName, LinkState>> PeerLinkTable::states() const {
    std::vector<std::pair<SiteName, LinkState>> out;
    out.reserve(links_.size());
    for (const auto& [site, link] : links_) out.emplace_back(site, link.state);
    return out;
}

std::optional<LinkHistory> PeerLinkTable::history(const SiteName& site) const {
    const PeerLink* link = find(site);
    if (link == nullptr) return std::nullopt;
    return link->history;
}

}  // namespace brisel
