// LinkEngine: the port search (client/link_search.h), run after the probe sweeps found no path
// to a peer. The easy side probes from its engine port; the hard side binds its search ports on
// the PC (the device hands it every rendezvous datagram on any port, ports unchanged), probes
// from them through the device, and keeps the port that matched for the link.
#include <random>

#include "client/link_engine.h"
#include "common/wire/packet.h"

namespace brisel {

namespace {

// The listening takes what reached its ports this often (on the engine's clock), and the link
// reader looks at its end conditions this often.
constexpr std::uint32_t kSearchListenStepMs = 1;
constexpr std::chrono::milliseconds kLinkPortCheck{1000};

bool isProbeOrAnswer(Bytes datagram) {
    const std::optional<PacketHeader> header = check(datagram);
    return header && (header->opcode == Opcode::Probe || header->opcode == Opcode::ProbeAnswer);
}

}  // namespace

bool LinkEngine::searchLink(const SiteName& peer) {
    const std::optional<PeerInfo> entry = findPeer(peer);
    if (!entry || entry->publicAddress == 0) return false;
    SearchRole role = searchRole(ownRecord().features, entry->features);
    if (role == SearchRole::Hard && portSender_ == nullptr) role = SearchRole::None;
    if (role == SearchRole::None) return false;
    const Tick now = clock().tickMs();
    const bool paused = withLinks([&](PeerLinkTable& links) {
        std::optional<Tick>& inVain = links.at(peer).searchedInVainAt;
        if (searchPaused(inVain, now)) return true;
        inVain.reset();
        return false;
    });
    if (paused) return false;
    const bool linked = runSearchTowards(peer, *entry, role);
    if (!linked && !stopFlag_.load()) {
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
        bool took = false;
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            const ReceiveResult r =
                sockets[i].receiveFrom(MutableBytes(buffer), std::chrono::milliseconds{0});
            if (!r.received()) continue;
            took = true;
            if (r.truncated || r.sourceAddressNet != peerPublicAddress) continue;
            MutableBytes datagram = MutableBytes(buffer).first(r.byteCount);
            // Only what proves itself (in a closed community) matches a port.
            const std::optional<std::size_t> body =
                takeProof(datagram, UdpEndpoint{r.sourceAddressNet, r.sourcePort});
            if (!body) continue;
            datagram = datagram.first(*body);
            if (!isProbeOrAnswer(datagram)) continue;
            if (matchedIndex >= 0 && static_cast<std::size_t>(matchedIndex) != i) continue;
            if (matchedIndex < 0) {
                matchedIndex = static_cast<int>(i);
                // Every answer to this peer's endpoint leaves from the port that matched.
                const SearchedPort searched{{r.sourceAddressNet, r.sourcePort},
                                            sockets[i].localPort()};
                withLinks([&](PeerLinkTable& links) { links.at(peer).searchedPort = searched; });
            }
            std::lock_guard lock(dispatchLock_);
            dispatchDatagram(datagram, r.sourceAddressNet, r.sourcePort);
        }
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
