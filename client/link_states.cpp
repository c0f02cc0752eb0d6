#include "client/link_states.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdio>

#include "common/wire/field_text.h"
#include "common/wire/ipv4_address.h"

namespace brisel {

const char* linkKindText(LinkKind kind) {
    switch (kind) {
        case LinkKind::None:
            return "none";
        case LinkKind::Probing:
            return "probing";
        case LinkKind::Direct:
            return "direct";
        case LinkKind::Lan:
            return "LAN";
        case LinkKind::Relayed:
            return "relayed";
        case LinkKind::Failed:
            return "failed";
        case LinkKind::Lost:
            return "lost";
    }
    return "none";
}

bool LinkStateTable::setKind(LinkState& state, LinkKind kind) {
    if (state.kind == kind) return false;
    state.kind = kind;
    return true;
}

bool LinkStateTable::probing(const SiteName& site) {
    LinkState& state = links_[site];
    state.probes = 0;
    state.heardSinceProbing = false;
    state.endpoint = {};
    state.keepAliveSent.reset();
    state.lastAnswer.reset();
    return setKind(state, LinkKind::Probing);
}

void LinkStateTable::probeSent(const SiteName& site) {
    ++links_[site].probes;
}

bool LinkStateTable::linked(const SiteName& site, UdpEndpoint from, bool lan, Tick now) {
    LinkState& state = links_[site];
    state.endpoint = from;
    if (!lan) state.kept = true;
    state.lostAt.reset();
    state.relinkFailures = 0;
    state.lastHeard = now;
    state.heardSinceProbing = true;
    // The link counts from now: the first keep-alive has its periods to be answered.
    state.lastAnswer = now;
    return setKind(state, lan ? LinkKind::Lan : LinkKind::Direct);
}

bool LinkStateTable::failed(const SiteName& site) {
    return setKind(links_[site], LinkKind::Failed);
}

bool LinkStateTable::relayed(const SiteName& site, UdpEndpoint relay) {
    LinkState& state = links_[site];
    state.endpoint = relay;
    return setKind(state, LinkKind::Relayed);
}

bool LinkStateTable::down(const SiteName& site) {
    const auto it = links_.find(site);
    if (it == links_.end()) return false;
    it->second.endpoint = {};
    it->second.keepAliveSent.reset();
    it->second.kept = false;
    it->second.lostAt.reset();
    return setKind(it->second, LinkKind::None);
}

void LinkStateTable::heard(const SiteName& site, Tick now) {
    const auto it = links_.find(site);
    if (it == links_.end()) return;
    it->second.lastHeard = now;
    it->second.heardSinceProbing = true;
}

bool LinkStateTable::keepAliveSent(const SiteName& site, Tick now, std::uint32_t periodMs) {
    LinkState& state = links_[site];
    state.keepAliveSent = now;
    if (state.kind != LinkKind::Direct && state.kind != LinkKind::Lan) return false;
    const Tick since = state.lastAnswer.value_or(now);
    if (ageAt(now, since) < kLinkLostPeriods * periodMs) return false;
    return lost(site, now);
}

bool LinkStateTable::answered(const SiteName& site, Tick now) {
    const auto it = links_.find(site);
    if (it == links_.end()) return false;
    LinkState& state = it->second;
    state.lastHeard = now;
    state.lastAnswer = now;
    if (state.keepAliveSent) {
        const double sample = static_cast<double>(ageAt(now, *state.keepAliveSent));
        if (!state.rttMs) {
            state.rttMs = sample;
            state.jitterMs = sample / 2;
        } else {
            state.jitterMs = 0.75 * state.jitterMs + 0.25 * std::fabs(*state.rttMs - sample);
            state.rttMs = 0.875 * *state.rttMs + 0.125 * sample;
        }
        state.keepAliveSent.reset();  // one sample per keep-alive
    }
    return state.kind == LinkKind::Lost && setKind(state, LinkKind::Direct);
}

std::uint32_t relinkWaitMs(int failures) {
    static constexpr std::uint32_t kWaits[] = {0, 5000, 10000, 20000, 40000, 60000};
    const auto last = std::size(kWaits) - 1;
    return kWaits[failures < 0 ? 0 : std::min(static_cast<std::size_t>(failures), last)];
}

bool LinkStateTable::lost(const SiteName& site, Tick now) {
    LinkState& state = links_[site];
    if (state.kind != LinkKind::Direct && state.kind != LinkKind::Lan) return false;
    state.lostAt = now;
    return setKind(state, LinkKind::Lost);
}

std::vector<SiteName> LinkStateTable::silentLinks(Tick now) {
    std::vector<SiteName> silent;
    for (auto& [site, state] : links_) {
        if (!state.kept || state.owned || state.kind != LinkKind::Direct) continue;
        if (ageAt(now, state.lastHeard.value_or(now)) < kLinkSilentMs) continue;
        if (lost(site, now)) silent.push_back(site);
    }
    return silent;
}

std::vector<SiteName> LinkStateTable::orphans(Tick now) {
    std::vector<SiteName> found;
    for (auto& [site, state] : links_) {
        if (!state.kept || state.owned || state.kind != LinkKind::Lost) continue;
        if (ageAt(now, state.lostAt.value_or(now)) < kOrphanRelinkMs) continue;
        state.owned = true;
        found.push_back(site);
    }
    return found;
}

void LinkStateTable::own(const SiteName& site, bool owned) {
    links_[site].owned = owned;
}

int LinkStateTable::relinkFailed(const SiteName& site) {
    LinkState& state = links_[site];
    // The state while waiting for the next run is "lost" again, not the run's "probing".
    setKind(state, LinkKind::Lost);
    return ++state.relinkFailures;
}

bool LinkStateTable::giveUp(const SiteName& site) {
    LinkState& state = links_[site];
    state.kept = false;
    state.owned = false;
    state.endpoint = {};
    return setKind(state, LinkKind::Failed);
}

void LinkStateTable::loseAll(Tick now) {
    for (auto& [site, state] : links_) {
        state.owned = false;
        if (state.kept) lost(site, now);
    }
}

bool LinkStateTable::isKept(const SiteName& site) const {
    const auto it = links_.find(site);
    return it != links_.end() && it->second.kept;
}

std::optional<LinkState> LinkStateTable::find(const SiteName& site) const {
    const auto it = links_.find(site);
    if (it == links_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::pair<SiteName, LinkState>> LinkStateTable::all() const {
    return {links_.begin(), links_.end()};
}

std::string linkStateText(const SiteName& site, const LinkState& state, Tick now) {
    std::string text = shownText(site.view()) + " | " + linkKindText(state.kind) + " | ";
    text += state.endpoint.addressNet != 0 ? formatIpv4(state.endpoint.addressNet) + ":" +
                                                 std::to_string(state.endpoint.port)
                                           : "-";
    char number[64];
    if (state.rttMs) {
        std::snprintf(number, sizeof number, " | rtt %.1f ms | jitter %.1f ms", *state.rttMs,
                      state.jitterMs);
        text += number;
    } else {
        text += " | rtt - | jitter -";
    }
    if (state.lastHeard) {
        std::snprintf(number, sizeof number, " | heard %.1f s ago",
                      static_cast<double>(ageAt(now, *state.lastHeard)) / 1000.0);
        text += number;
    } else {
        text += " | heard -";
    }
    text += " | probes " + std::to_string(state.probes);
    return text;
}

}  // namespace brisel
