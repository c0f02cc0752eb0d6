// LinkEngine: the link loop, one thread that keeps every direct link this site made. Each kept
// link's timer (client/peer_link.h) says where its keeping stands; the loop steps the links
// whose timer is due, and any link when it is woken (a new list, a disconnect, a probing run
// that ended), then waits on the engine's clock for the earliest timer. Sends and messages go
// out with no lock held. The probing runs that make a lost link again run on short-lived
// workers, so that no link's keep-alive waits for another link's sweeps.
#include <algorithm>

#include "client/client_messages.h"
#include "client/link_engine.h"
#include "common/wire/packet.h"

namespace brisel {

namespace {

// A timer that starts over, in the same keeping of the link.
LinkTimer freshTimer(std::uint32_t keeping) {
    LinkTimer timer;
    timer.keeping = keeping;
    return timer;
}

// Whether `due` has come at `now` (ticks wrap).
bool reached(Tick now, Tick due) {
    return ticksSince(now, due) < 0x80000000u;
}

}  // namespace

void LinkEngine::wakeLinks() {
    linkLoopWake_.set();
}

void LinkEngine::startKeeping(const SiteName& peer, bool lostAlready) {
    const Tick now = clock().tickMs();
    withLinks([&](PeerLinkTable& links) {
        links.own(peer, true);
        LinkTimer& timer = links.at(peer).timer;
        timer = freshTimer(timer.keeping + 1);
        // Let the other side's sweep settle; then the routes with the peer may go out. A link
        // lost already goes on with its probing runs.
        timer.phase = lostAlready ? KeepPhase::Away : KeepPhase::Settling;
        timer.due = lostAlready ? now : now + kLinkSettleMs;
    });
    wakeLinks();
}

void LinkEngine::linkLoop() {
    while (!stopFlag_.load()) {
        std::vector<SiteName> kept;
        withLinks([&](PeerLinkTable& links) {
            links.forEach([&](const SiteName& site, PeerLink& link) {
                if (link.timer.phase != KeepPhase::None) kept.push_back(site);
            });
        });
        std::optional<Tick> next;
        Tick now = clock().tickMs();
        for (const SiteName& site : kept) {
            if (stopFlag_.load()) return;
            const std::optional<Tick> due = stepLink(site, now);
            if (due && (!next || ticksSince(*due, now) < ticksSince(*next, now))) next = due;
        }
        if (stopFlag_.load()) return;
        if (!next) {
            linkLoopWake_.wait();  // no timer runs: only a wake can change anything
            continue;
        }
        now = clock().tickMs();
        if (reached(now, *next)) continue;
        clock().waitFor(linkLoopWake_, ticksSince(*next, now));
    }
}

std::optional<Tick> LinkEngine::stepLink(const SiteName& peer, Tick now) {
    LinkTimer timer;
    bool kept = false;
    LinkKind kind = LinkKind::None;
    withLinks([&](PeerLinkTable& links) {
        PeerLink& link = links.at(peer);
        timer = link.timer;
        kept = link.state.kept;
        kind = link.state.kind;
    });
    const auto setTimer = [&](const LinkTimer& t) {
        withLinks([&](PeerLinkTable& links) {
            LinkTimer& now = links.at(peer).timer;
            if (now.keeping == t.keeping) now = t;
        });
    };
    // A change of the link's state made by this step, only while the link is still in the
    // keeping the step began in: a disconnect, a forget or a new hand-over meanwhile wins.
    const auto updateKept = [&](auto&& change) {
        bool applied = false;
        updateLink([&](PeerLinkTable& t) {
            if (t.at(peer).timer.keeping != timer.keeping) return false;
            applied = true;
            return change(t);
        });
        return applied;
    };
    // The settle wait runs out before the keeping looks whether the link is kept (a link that
    // the run found on the LAN after all is not kept), unless the link was taken down or given
    // up meanwhile.
    if (!kept && timer.phase == KeepPhase::Settling && !reached(now, timer.due) &&
        kind != LinkKind::None && kind != LinkKind::Failed) {
        return timer.due;
    }
    if (!kept) {
        // Taken down (disconnect, 'y') or given up: no longer kept here.
        withLinks([&](PeerLinkTable& links) {
            LinkTimer& now = links.at(peer).timer;
            if (now.keeping != timer.keeping) return;  // handed over again meanwhile
            now = freshTimer(now.keeping);
            links.own(peer, false);
        });
        return std::nullopt;
    }

    switch (timer.phase) {
        case KeepPhase::None:
            return std::nullopt;
        case KeepPhase::Settling:
            if (!reached(now, timer.due)) return timer.due;
            linkNotice(true, peer);
            // Keep both NAT mappings open, and watch for answers: the keep-alive goes now and
            // every kLinkKeepAliveMs.
            timer.phase = KeepPhase::KeepingAlive;
            timer.keepAlive = build(Opcode::LinkKeepAlive, 0, ownRecord());
            timer.due = now;
            setTimer(timer);
            [[fallthrough]];
        case KeepPhase::KeepingAlive: {
            const std::optional<PeerInfo> entry = findPeer(peer);
            if (!entry || entry->peerAddress == 0) {
                // A new client list moved the peer (its router gave it a new public port) or
                // dropped it: the link is gone.
                if (!updateKept([&](PeerLinkTable& t) { return t.lost(peer, now); })) return now;
                return relink(peer, now, timer.keeping);
            }
            if (!reached(now, timer.due)) return timer.due;
            // Two periods without an answer: the link is lost. Stamped before it goes, so that
            // its answer always finds the stamp (a round-trip sample).
            bool lostNow = false;
            const bool ours = updateKept([&](PeerLinkTable& t) {
                lostNow = t.keepAliveSent(peer, now, kLinkKeepAliveMs);
                return lostNow;
            });
            if (!ours) return now;
            if (timer.keepAlive) {
                sendToPeer(peer, entry->peerAddress, entry->peerPort, *timer.keepAlive);
            }
            if (lostNow) return relink(peer, now, timer.keeping);
            timer.due = now + kLinkKeepAliveMs;
            setTimer(timer);
            return timer.due;
        }
        case KeepPhase::Waiting: {
            if (!reached(now, timer.due)) return timer.due;
            bool present = false;
            peerAddressOf(peer, &present);
            if (!present || !loggedIn_.load() || held(peer)) {
                // Not in the server's list now (the site or its line is away): wait for the list
                // that brings it back (it wakes the loop). A site back from another address
                // waits so until the user trusts it (that wakes the loop too).
                timer.phase = KeepPhase::Away;
                timer.due = now + kLinkKeepAliveMs;
                setTimer(timer);
                return timer.due;
            }
            // Make the link again through the server, as a connect does; not when the site was
            // held or the link forgotten since the look above (the next step sees to it).
            if (!updateKept([&](PeerLinkTable& t) {
                    return !t.at(peer).heldAt && t.probing(peer);
                })) {
                return now;
            }
            sendConnectRequest(peer, kReachModeProbe);
            timer.phase = KeepPhase::Probing;
            timer.runLinked.reset();
            setTimer(timer);
            const auto started = workers_.start([this, peer] {
                const bool linked = probeRun(peer);
                withLinks([&](PeerLinkTable& links) {
                    LinkTimer& t = links.at(peer).timer;
                    if (t.phase == KeepPhase::Probing) t.runLinked = linked;
                });
                wakeLinks();
            });
            if (!started) {
                timer.runLinked = false;
                setTimer(timer);
                return now;
            }
            return std::nullopt;
        }
        case KeepPhase::Away:
            if (!reached(now, timer.due)) return timer.due;
            return relink(peer, now, timer.keeping);
        case KeepPhase::Probing:
            if (!timer.runLinked) return std::nullopt;  // the run goes on
            if (*timer.runLinked) {
                timer = freshTimer(timer.keeping);
                timer.phase = KeepPhase::Settling;
                timer.due = now + kLinkSettleMs;
                setTimer(timer);
                return timer.due;
            }
            if (stopFlag_.load()) return std::nullopt;
            if (!updateKept([&](PeerLinkTable& t) {
                    t.relinkFailed(peer);
                    return true;
                })) {
                return now;
            }
            return relink(peer, now, timer.keeping);
    }
    return std::nullopt;
}

void LinkEngine::trust(const SiteName& site) {
    const std::optional<PeerInfo> entry = findPeer(site);
    const Tick now = clock().tickMs();
    const bool wasHeld = withLinks([&](PeerLinkTable& links) {
        PeerLink* link = links.find(site);
        if (link == nullptr || !link->heldAt) return false;
        link->linkedFrom = entry ? entry->publicAddress : *link->heldAt;
        link->heldAt.reset();
        // A kept link waiting for the site goes on with its probing runs at once.
        if (link->timer.phase == KeepPhase::Away) link->timer.due = now;
        return true;
    });
    if (wasHeld) wakeLinks();
}

void LinkEngine::forget(const SiteName& site) {
    bool wasHeld = false;
    updateLink([&](PeerLinkTable& t) {
        PeerLink* link = t.find(site);
        if (link == nullptr || !link->heldAt) return false;
        wasHeld = true;
        link->heldAt.reset();
        link->linkedFrom = 0;
        link->direct.reset();
        link->timer = freshTimer(link->timer.keeping + 1);
        t.own(site, false);
        return t.giveUp(site);
    });
    if (wasHeld) wakeLinks();
}

std::optional<Tick> LinkEngine::relink(const SiteName& peer, Tick now, std::uint32_t keeping) {
    const int failures = withLinks([&](const PeerLinkTable& links) {
        const std::optional<LinkState> state = links.state(peer);
        return state ? state->relinkFailures : 0;
    });
    if (failures >= kRelinkTries) {
        bool ours = false;
        changeLink([&](PeerLinkTable& t) {
            LinkTimer& timer = t.at(peer).timer;
            if (timer.keeping != keeping) return false;
            ours = true;
            timer = freshTimer(timer.keeping);
            return t.giveUp(peer);  // 1047 says so
        });
        if (ours) linkNotice(false, peer);
        return std::nullopt;
    }
    const bool ours = withLinks([&](PeerLinkTable& links) {
        LinkTimer& timer = links.at(peer).timer;
        if (timer.keeping != keeping) return false;
        timer = freshTimer(timer.keeping);
        timer.phase = KeepPhase::Waiting;
        timer.due = now + relinkWaitMs(failures);
        return true;
    });
    if (!ours) return now;  // the next step sees the keeping that won
    const Tick due = now + relinkWaitMs(failures);
    // The first run goes at once.
    if (reached(now, due)) return stepLink(peer, now);
    return due;
}

}  // namespace brisel
