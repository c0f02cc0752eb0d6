// LinkEngine: the port search (client/link_search.h), run after the probe sweeps found no path
// to a peer. The easy side probes from its engine port; the hard side binds its search ports on
// the PC (the device hands it every rendezvous datagram on any port, ports unchanged), probes
// from them through the device, and keeps the port that matched for the link.
#include <functional>
#include <random>

#include "client/link_engine.h"
#include "common/wire/packet.h"

namespace brisel {

namespace {

// The listening takes what reached its ports this often (on the engine's clock), and the link
// reader looks at its end conditions this often.
constexpr std::uint32_t kSearchListenStepMs = 1;
constexpr std::chrono::milliseconds kLinkPortCheck{1000};
// How a search beside the sweeps ended.
constexpr int kNoSearch = 0;
constexpr int kSearchLinked = 1;
constexpr int kSearchInVain = 2;
constexpr std::chrono::milliseconds kSearchSettle{300};
// After a search the first link's endpoint holds this long against a late second mapping.
constexpr std::uint32_t kSearchHoldAfterMs = 2000;
constexpr std::uint32_t kRequestRepeatMs = 1000;

SearchDatagram searchDatagram(Bytes datagram) {
    const std::optional<PacketHeader> header = check(datagram);
    if (!header) return SearchDatagram::Other;
    if (header->opcode == Opcode::Probe) return SearchDatagram::Probe;
    if (header->opcode == Opcode::ProbeAnswer) return SearchDatagram::Answer;
    return SearchDatagram::Other;
}

}  // namespace

void LinkEngine::holdSearch(const SiteName& peer, std::uint32_t forMs) {
    const Tick now = clock().tickMs();
    withLinks([&](PeerLinkTable&) {
        std::erase_if(searchHolds_, [&](const SearchHold& h) {
            return h.peer == peer || ticksSince(now, h.from) >= h.forMs;
        });
        searchHolds_.push_back({peer, now, forMs});
    });
}

SearchRole LinkEngine::searchRoleToward(const SiteName& peer) const {
    const std::optional<PeerInfo> entry = findPeer(peer);
    if (!entry || entry->publicAddress == 0) return SearchRole::None;
    const SearchRole role = searchRole(ownRecord().features, entry->features);
    if (role == SearchRole::Hard && portSender_ == nullptr) return SearchRole::None;
    return role;
}

bool LinkEngine::hardSideSearch(const SiteName& peer, bool asked) {
    clearLinkAddress(peer);  // the search ends at the first link; an old one is no match
    // The request is one datagram: while nothing has come of the search, it goes again.
    // Set when the search has ended (also at a stop, which ends it).
    const auto ended = std::make_shared<Event>(Event::Reset::Manual);
    std::optional<WorkerThreads::Handle> asker;
    if (asked) {
        asker = workers_.start([this, peer, ended] {
            for (unsigned i = 0; i < kConnectRequestRepeats; ++i) {
                if (clock().waitFor(*ended, kRequestRepeatMs)) return;
                if (stopFlag_.load() || peerAddressOf(peer) != 0) return;
                sendConnectRequest(peer, kReachModeProbe);
            }
        });
    }
    const bool linked = searchLink(peer);
    ended->set();
    if (asker) WorkerThreads::waitFor(*asker, clock(), kRequestRepeatMs + 1000);
    return linked && !stopFlag_.load();
}

bool LinkEngine::sweepsAndSearch(const SiteName& peer, bool asked,
                                 const std::function<bool(const std::function<void()>&)>& sweeps) {
    if (const std::optional<PeerInfo> entry = findPeer(peer);
        entry && entry->publicAddress == ownRecord().publicAddress) {
        // One public address (a carrier NAT in front of both): the probes meet only through
        // its hairpin, the sweeps first and the search after them, as between any two sites
        // before.
        if (sweeps({})) return true;
        if (stopFlag_.load()) return false;
        return searchLink(peer);
    }
    if (searchRoleToward(peer) == SearchRole::Hard) {
        // This site's router gives every destination a port of its own: the search's probes,
        // one from each of its ports to the peer's port, are this side's sweep. (Sweeps from
        // the engine port beside them would open a second path, and the two sites could each
        // keep another.) The sweeps follow only when the search found nothing.
        if (hardSideSearch(peer, asked)) return true;
        if (stopFlag_.load()) return false;
        return sweeps({});
    }
    // The search runs beside the sweeps as soon as the two sites' words give this site a role:
    // at once when they do before the first probe, else once the first sweep is through (the
    // peer's word may have come meanwhile, in its connect request). The first to link ends
    // both: each stops when the peer has a direct-link address.
    const auto outcome = std::make_shared<std::atomic<int>>(kNoSearch);
    std::optional<WorkerThreads::Handle> worker;
    const auto startSearch = [&] {
        if (worker || stopFlag_.load() || peerAddressOf(peer) != 0) return;
        if (searchRoleToward(peer) == SearchRole::None) return;
        worker = workers_.start([this, peer, outcome] {
            outcome->store(searchLink(peer) ? kSearchLinked : kSearchInVain);
        });
    };
    startSearch();
    bool first = true;
    bool linked = sweeps([&] {
        if (first) startSearch();
        first = false;
    });
    if (worker) {
        // The search ends within its length (and at a stop).
        const auto bound = static_cast<std::uint32_t>(
            (searchLength() + std::chrono::seconds(10)) / std::chrono::milliseconds(1));
        WorkerThreads::waitFor(*worker, clock(), bound);
    }
    if (stopFlag_.load()) return false;
    if (linked || peerAddressOf(peer) != 0) return true;
    // No role before the sweeps ended: one may have come since (a late word), as before.
    if (!worker) return searchLink(peer);
    return outcome->load() == kSearchLinked && peerAddressOf(peer) != 0;
}

bool LinkEngine::searchLink(const SiteName& peer) {
    const std::optional<PeerInfo> entry = findPeer(peer);
    if (!entry || entry->publicAddress == 0) return false;
    const SearchRole role = searchRoleToward(peer);
    if (role == SearchRole::None) return false;
    const Tick now = clock().tickMs();
    const bool paused = withLinks([&](PeerLinkTable& links) {
        std::optional<Tick>& inVain = links.at(peer).searchedInVainAt;
        if (searchPaused(inVain, now)) return true;
        inVain.reset();
        return false;
    });
    if (paused) return false;
    holdSearch(peer, static_cast<std::uint32_t>(
                         (searchLength() + std::chrono::seconds(5)) / std::chrono::milliseconds(1)));
    const bool linked = runSearchTowards(peer, *entry, role);
    holdSearch(peer, kSearchHoldAfterMs);
    // The sweeps beside it may have linked: that is no search in vain.
    if (!linked && !stopFlag_.load() && peerAddressOf(peer) == 0) {
        const Tick end = clock().tickMs();
        withLinks([&](PeerLinkTable& links) { links.at(peer).searchedInVainAt = end; });
    }
    return linked;
}

bool LinkEngine::runSearchTowards(const SiteName& peer, const PeerInfo& target, SearchRole role) {
    const PeerInfo* const entry = &target;

    std::mt19937 rng{std::random_device{}()};
    // Shared with the listener, which may outlive a wait for it by a step.
    struct Listening {
        std::vector<UdpSocket> sockets;
        std::atomic<bool> done{false};
        Event wake{Event::Reset::Manual};  // set with done
        std::atomic<int> matchedIndex{-1};
    };
    const auto listening = std::make_shared<Listening>();
    std::vector<UdpSocket>& sockets = listening->sockets;
    const std::uint32_t localAddress = localAddress_.load();
    const SearchPlan plan = planSearch(
        role, [&] { return static_cast<std::uint32_t>(rng()); },
        [&](std::uint16_t port) {
            UdpSocket socket;
            if (!socket.open() || !socket.bind(localAddress, port)) return false;
            sockets.push_back(std::move(socket));
            return true;
        });
    const auto matched = [&] { return peerAddressOf(peer) != 0; };
    const auto wait = [&](std::chrono::milliseconds ms) {
        return clock().waitFor(receiveEvent_, static_cast<std::uint32_t>(ms.count()));
    };
    const BasicPacket probe = build(Opcode::Probe, 0, ownRecord());
    const auto counted = [&] { withLinks([&](PeerLinkTable& links) { links.probeSent(peer); }); };

    if (role == SearchRole::Easy) {
        const SearchEnd end = runSearch(
            plan,
            [&](std::uint16_t port) {
                sendToPeer(peer, entry->publicAddress, port, probe);
                counted();
            },
            matched, stopFlag_, wait);
        return end == SearchEnd::Matched && !stopFlag_.load();
    }

    // Hard: listen on every search port while the probes go out from them.
    const std::uint32_t peerPublic = entry->publicAddress;
    const auto listener = workers_.start([this, listening, peer, peerPublic] {
        listening->matchedIndex.store(searchListen(peer, listening->sockets, peerPublic,
                                                   listening->done, listening->wake));
    });
    if (!listener) return false;
    const SearchEnd end = runSearch(
        plan,
        [&](std::uint16_t port) {
            portSender_->sendFrom(port, entry->publicAddress, entry->publicPort,
                                  proofs_.toPeer(peer, probe).view());
            counted();
        },
        matched, stopFlag_, wait);
    // The peer's answer to another probe that met at once may still be on its way, and moves
    // the match to the port the peer's link holds.
    if (end == SearchEnd::Matched) wait(kSearchSettle);
    listening->done.store(true);
    listening->wake.set();
    WorkerThreads::waitFor(*listener, clock(), 2000);
    const int matchedIndex = listening->matchedIndex.load();
    if (end != SearchEnd::Matched || stopFlag_.load() || matchedIndex < 0) return false;

    // The link runs on the matched port: keep its socket for as long as the link runs.
    const std::optional<PeerInfo> linked = findPeer(peer);
    if (!linked || linked->peerAddress == 0) return false;
    const UdpEndpoint at{linked->peerAddress, linked->peerPort};
    UdpSocket kept = std::move(sockets[static_cast<std::size_t>(matchedIndex)]);
    auto socketHolder = std::make_shared<UdpSocket>(std::move(kept));
    const auto reader = workers_.start([this, socketHolder, peer, at] {
        linkPortReader(std::move(*socketHolder), peer, at);
    });
    return reader.has_value();
}

int LinkEngine::searchListen(const SiteName& peer, std::vector<UdpSocket>& sockets,
                             std::uint32_t peerPublicAddress, const std::atomic<bool>& done,
                             Event& wake) {
    std::vector<std::uint8_t> buffer(kEngineReceiveBufferSize);
    int matchedIndex = -1;
    // Bounded by the search's length (and a stop), whatever arrives; every wait is one of the
    // engine's clock.
    const Tick start = clock().tickMs();
    const auto limit = static_cast<std::uint32_t>(
        (searchLength() + std::chrono::seconds(5)) / std::chrono::milliseconds(1));
    while (!done.load() && !stopFlag_.load() && ticksSince(clock().tickMs(), start) < limit) {
        const bool took =
            takeWaitingAt(sockets, buffer, [&](std::size_t i, const ReceiveResult& r) {
                if (r.truncated || r.sourceAddressNet != peerPublicAddress) return;
                MutableBytes datagram = MutableBytes(buffer).first(r.byteCount);
                // Only what proves itself (in a closed community) counts at a search port.
                const std::optional<std::size_t> body =
                    takeProof(datagram, UdpEndpoint{r.sourceAddressNet, r.sourcePort});
                if (!body) return;
                datagram = datagram.first(*body);
                const std::optional<std::size_t> matched =
                    matchedIndex < 0
                        ? std::nullopt
                        : std::optional<std::size_t>(static_cast<std::size_t>(matchedIndex));
                const SearchCatch caught = searchCatch(matched, i, searchDatagram(datagram));
                if (caught == SearchCatch::Ignore) return;
                if (caught == SearchCatch::Match) {
                    matchedIndex = static_cast<int>(i);
                    // Every answer to this peer's endpoint leaves from the port that matched.
                    const SearchedPort searched{{r.sourceAddressNet, r.sourcePort},
                                                sockets[i].localPort()};
                    withLinks(
                        [&](PeerLinkTable& links) { links.at(peer).searchedPort = searched; });
                }
                std::lock_guard lock(dispatchLock_);
                dispatchDatagram(datagram, r.sourceAddressNet, r.sourcePort);
            });
        // Nothing waited at any port: look again one step later (done ends the wait).
        if (!took) clock().waitFor(wake, kSearchListenStepMs);
    }
    return matchedIndex;
}

void LinkEngine::linkPortReader(UdpSocket socket, SiteName peer, UdpEndpoint at) {
    std::vector<std::uint8_t> buffer(kEngineReceiveBufferSize);
    for (;;) {
        const std::optional<PeerInfo> entry = findPeer(peer);
        if (stopFlag_.load() || !entry || entry->peerAddress != at.addressNet ||
            entry->peerPort != at.port) {
            break;
        }
        const ReceiveResult r = socket.receiveFrom(MutableBytes(buffer), receiveEvent_,
                                                   kLinkPortCheck);
        if (stopFlag_.load()) break;
        if (!r.received() || r.truncated || r.sourceAddressNet != at.addressNet) continue;
        std::lock_guard lock(dispatchLock_);
        handleDatagram(MutableBytes(buffer).first(r.byteCount), r.sourceAddressNet,
                       r.sourcePort);
    }
    withLinks([&](PeerLinkTable& links) {
        PeerLink* link = links.find(peer);
        if (link != nullptr && link->searchedPort && link->searchedPort->peer == at) {
            link->searchedPort.reset();
        }
    });
}

}  // namespace brisel
