// LinkEngine: direct links between sites. connect() with its probe thread (sweeps through the
// NAT routers, then the link keep-alive) or its LAN thread, the responder threads started by a
// forwarded connect request 'p', the packets 'l', 'm', 'i', 'z' and 'y', and disconnect().
//
// A direct link to a peer exists while the peer's entry has a non-zero peerAddress. Threads
// refer to their peer by name and look the entry up under the list lock whenever they need it,
// since every new client list replaces the entries.
#include <utility>

#include "client/client_messages.h"
#include "client/link_engine.h"
#include "client/probe_sweep.h"
#include "common/packet.h"

namespace brisel {

namespace {

std::intptr_t portPair(std::uint16_t publicPort, std::uint16_t peerPort) {
    return static_cast<std::intptr_t>((std::uint32_t{publicPort} << 16) | peerPort);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Helpers

std::uint32_t LinkEngine::peerAddressOf(const SiteName& peer, bool* present) const {
    std::lock_guard lock(listLock_);
    const PeerInfo* entry = peers_.find(peer);
    if (present != nullptr) *present = entry != nullptr;
    return entry != nullptr ? entry->peerAddress : 0;
}

std::uint32_t LinkEngine::ownPeerAddress() const {
    std::lock_guard lock(ownLock_);
    return own_.peerAddress;
}

void LinkEngine::sendConnectRequest(const SiteName& peer, std::uint8_t reachMode) {
    const ConnectRequestPacket packet = build(Opcode::ConnectRequest, reachMode, ownRecord(), peer);
    sendToServer(packet);
}

bool LinkEngine::sweepUntilLinked(const SiteName& peer, std::uint32_t targetAddressNet,
                                  std::uint16_t targetPort, Bytes probe) {
    // Sweeping stops when the peer has a direct-link address, and also when it has left the
    // peer list (it logged out: nobody is left to answer).
    bool gone = false;
    const SweepEnd end = runProbeSweeps(
        targetPort,
        [&](std::uint16_t port) {
            send(targetAddressNet, port, probe);
            std::lock_guard lock(statesLock_);
            states_.probeSent(peer);
        },
        [&] {
            bool present = false;
            const bool linked = peerAddressOf(peer, &present) != 0;
            gone = !present;
            return linked || gone;
        },
        stopFlag_);
    return end == SweepEnd::Answered && !gone;
}

void LinkEngine::clearDirectLink(const std::optional<SiteName>& peer) {
    const SiteName ownName = ownRecord().name;
    {
        std::lock_guard lock(listLock_);
        for (const SiteName* name : {peer ? &*peer : nullptr, &ownName}) {
            if (name == nullptr) continue;
            if (PeerInfo* entry = peers_.find(*name)) {
                entry->peerAddress = 0;
                entry->peerPort = 0;
            }
        }
    }
    std::lock_guard lock(ownLock_);
    own_.peerAddress = 0;
    own_.peerPort = 0;
}

// ---------------------------------------------------------------------------------------------
// connect and its threads

void LinkEngine::connect(const SiteName& peerName) {
    if (sender_ == nullptr) return;
    PeerInfo peer;
    {
        std::lock_guard lock(listLock_);
        const PeerInfo* entry = peers_.find(peerName);
        if (entry == nullptr) {
            currentPeer_.reset();
            return;
        }
        currentPeer_ = peerName;
        peer = *entry;
    }
    updateLink([&](LinkStateTable& t) { return t.probing(peerName); });
    const PeerInfo own = ownRecord();
    if (peer.gatewayTag == own.gatewayTag || peer.publicAddress == own.publicAddress) {
        // One LAN or one NAT router: reach the peer at its LAN address.
        connectThread_ = workers_.start([this, peerName] { lanThread(peerName); });
        return;
    }
    linkEvent_.reset();
    connectThread_ = workers_.start([this, peerName] { probeThread(peerName); });
    sendConnectRequest(peerName, kReachModeProbe);
}

void LinkEngine::probeThread(SiteName peer) {
    std::uint32_t targetAddress = 0;
    std::uint16_t targetPort = 0;
    {
        std::lock_guard lock(listLock_);
        PeerInfo* entry = peers_.find(peer);
        if (entry != nullptr) {
            entry->peerAddress = 0;
            targetAddress = entry->publicAddress;
            targetPort = entry->publicPort;
        }
    }
    const BasicPacket probe = build(Opcode::Probe, 0, ownRecord());
    const bool linked =
        targetAddress != 0 && sweepUntilLinked(peer, targetAddress, targetPort, probe);
    if (stopFlag_.load()) return;
    if (!linked) {
        updateLink([&](LinkStateTable& t) { return t.failed(peer); });
        post(WM_PEER_CONNECT_FAILED);
        return;
    }

    // Let the other side's sweep settle, then keep both NAT mappings open until the link is
    // taken down (disconnect, 'y', stop: the link event).
    if (clock().waitFor(linkEvent_, kLinkSettleMs)) return;
    const BasicPacket keepAlive = build(Opcode::LinkKeepAlive, 0, ownRecord());
    for (;;) {
        std::uint32_t address = 0;
        std::uint16_t port = 0;
        {
            std::lock_guard lock(listLock_);
            if (const PeerInfo* entry = peers_.find(peer)) {
                address = entry->peerAddress;
                port = entry->peerPort;
            }
        }
        // A new client list forgets the link (peerAddress 0): nothing to send to then.
        if (address != 0) {
            send(address, port, keepAlive);
            // Two periods without an answer: the link is lost.
            const Tick now = clock().tickMs();
            updateLink([&](LinkStateTable& t) { return t.keepAliveSent(peer, now, kLinkKeepAliveMs); });
        }
        if (clock().waitFor(linkEvent_, kLinkKeepAliveMs)) return;
    }
}

void LinkEngine::lanThread(SiteName peer) {
    const std::optional<PeerInfo> entry = findPeer(peer);
    if (!entry) return;
    const BasicPacket probe = build(Opcode::Probe, 0, ownRecord());
    send(entry->deviceAddress, entry->enginePort, probe);

    for (int i = 0; i < kLanAnswerWaits && ownPeerAddress() == 0; ++i) {
        if (clock().waitFor(receiveEvent_, kLanAnswerWaitMs)) return;  // stop
    }
    if (ownPeerAddress() != 0) return;

    // No answer on the LAN: ask the peer, through the server, to probe this site's LAN address.
    sendConnectRequest(peer, kReachModeLan);
    if (clock().waitFor(receiveEvent_, kLanFallbackWaitMs)) return;
    if (ownPeerAddress() != 0) return;
    updateLink([&](LinkStateTable& t) { return t.failed(peer); });
    post(WM_LAN_CONNECT_FAILED);
}

void LinkEngine::onConnectRequest(const Inbound& in) {
    const std::uint8_t reachMode = in.aux;
    const std::optional<PeerInfo> requester = readPeerInfo(in.datagram);
    if (!requester) return;
    {
        std::lock_guard lock(listLock_);
        if (peers_.find(requester->name) == nullptr) return;
    }
    // Only this thread starts responders, so the count cannot pass the limit between the test
    // and the start.
    if (responders_.load() >= kMaxResponders) return;
    responders_.fetch_add(1);
    const SiteName name = requester->name;
    const auto started = workers_.start([this, name, reachMode] {
        responderThread(name, reachMode);
        responders_.fetch_sub(1);
    });
    if (!started) responders_.fetch_sub(1);
}

void LinkEngine::responderThread(SiteName requester, std::uint8_t reachMode) {
    const BasicPacket probe = build(Opcode::Probe, 0, ownRecord());
    const std::optional<PeerInfo> entry = findPeer(requester);
    if (!entry) return;
    if (reachMode != kReachModeProbe) {
        send(entry->deviceAddress, entry->enginePort, probe);
        return;
    }
    if (entry->peerAddress != 0) return;
    // Nothing is reported when the sweeps run out: the requester reports its own failure.
    sweepUntilLinked(requester, entry->publicAddress, entry->publicPort, probe);
}

// ---------------------------------------------------------------------------------------------
// Packets from peers

void LinkEngine::onProbe(const Inbound& in) {
    const std::uint32_t sourceAddressNet = in.sourceAddressNet;
    const std::uint16_t sourcePort = in.sourcePort;
    const std::optional<PeerInfo> sender = readPeerInfo(in.datagram);
    if (!sender) return;
    PeerInfo entryCopy;
    bool learned = false;
    {
        std::lock_guard lock(listLock_);
        PeerInfo* entry = peers_.find(sender->name);
        if (entry == nullptr) return;
        if (entry->peerPort != sourcePort || entry->peerAddress != sourceAddressNet) {
            entry->peerAddress = sourceAddressNet;
            entry->peerPort = sourcePort;
            learned = true;
        }
        entryCopy = *entry;
    }
    if (learned) {
        post(WM_PEER_ADDRESS, static_cast<std::intptr_t>(sourceAddressNet),
             portPair(entryCopy.publicPort, sourcePort));
    }
    const ProbeAnswerPacket answer = build(Opcode::ProbeAnswer, 0, ownRecord(), entryCopy);
    send(sourceAddressNet, sourcePort, answer);
    markLinked(entryCopy, sourceAddressNet, sourcePort);
    post(WM_PEER_CONNECTED);
}

void LinkEngine::onProbeAnswer(const Inbound& in) {
    const std::uint32_t sourceAddressNet = in.sourceAddressNet;
    const std::uint16_t sourcePort = in.sourcePort;
    const std::optional<PeerInfo> sender = readPeerInfo(in.datagram);
    const std::optional<PeerInfo> seenAs = readSecondPeerInfo(in.datagram);
    if (!sender || !seenAs) return;  // an 'm' is 236 bytes

    const SiteName ownName = ownRecord().name;
    // The record at 120 is this site's own record as the sender sees it; one that names another
    // site is not taken for it.
    const bool aboutThisSite = seenAs->name == ownName;
    PeerInfo entryCopy;
    bool changed = false;
    {
        std::lock_guard lock(listLock_);
        PeerInfo* entry = peers_.find(sender->name);
        if (entry == nullptr) return;
        if (entry->peerAddress != sourceAddressNet || entry->peerPort != sourcePort) {
            entry->peerAddress = sourceAddressNet;
            entry->peerPort = sourcePort;
            changed = true;
            if (aboutThisSite) {
                if (PeerInfo* ownEntry = peers_.find(ownName)) {
                    ownEntry->peerAddress = seenAs->peerAddress;
                    ownEntry->peerPort = seenAs->peerPort;
                }
            }
        }
        entryCopy = *entry;
    }
    std::uint16_t ownPeerPort = 0;
    if (changed && aboutThisSite) {
        std::lock_guard lock(ownLock_);
        own_ = *seenAs;
        ownPeerPort = own_.peerPort;
    }

    const BasicPacket report = build(Opcode::AddressReport, 0, entryCopy);
    send(entryCopy.peerAddress, entryCopy.peerPort, report);
    markLinked(entryCopy, sourceAddressNet, sourcePort);
    post(WM_PEER_CONNECTED);
    if (changed) {
        post(WM_PEER_ADDRESS, static_cast<std::intptr_t>(entryCopy.peerAddress),
             portPair(entryCopy.publicPort, entryCopy.peerPort));
        if (aboutThisSite) post(WM_LOGIN_ADDRESS, 0, ownPeerPort);
    }
}

void LinkEngine::onAddressReport(const Inbound& in) {
    const std::optional<PeerInfo> record = readPeerInfo(in.datagram);
    if (!record) return;
    // The record is this site's own as the sending peer sees it. A record of another site (the
    // server relays address reports of other sites) changes nothing here: its peerAddress is
    // where some other peer heard that site, not a direct link of this site.
    if (record->name != ownRecord().name) return;
    PeerInfo entryCopy;
    {
        std::lock_guard lock(listLock_);
        PeerInfo* entry = peers_.find(record->name);
        if (entry == nullptr || entry->peerPort == record->peerPort) return;
        entry->peerAddress = record->peerAddress;
        entry->peerPort = record->peerPort;
        entryCopy = *entry;
    }
    {
        std::lock_guard lock(ownLock_);
        own_ = entryCopy;
    }
    post(WM_LOGIN_ADDRESS, 0, entryCopy.peerPort);
}

void LinkEngine::markLinked(const PeerInfo& entry, std::uint32_t sourceAddressNet,
                            std::uint16_t sourcePort) {
    // On a shared LAN (one gateway, or one public address) the peer answers from its device's
    // own address; from anywhere else the link crosses the routers.
    const PeerInfo own = ownRecord();
    const bool sharedLan =
        entry.gatewayTag == own.gatewayTag || entry.publicAddress == own.publicAddress;
    const bool lan = sharedLan && sourceAddressNet == entry.deviceAddress;
    const Tick now = clock().tickMs();
    updateLink([&](LinkStateTable& t) {
        return t.linked(entry.name, UdpEndpoint{sourceAddressNet, sourcePort}, lan, now);
    });
}

void LinkEngine::onLinkKeepAlive(const Inbound& in) {
    const BasicPacket answer = build(Opcode::LinkKeepAliveAnswer, 0, ownRecord());
    send(in.sourceAddressNet, in.sourcePort, answer);
    if (const std::optional<PeerInfo> sender = readPeerInfo(in.datagram)) {
        const Tick now = clock().tickMs();
        std::lock_guard lock(statesLock_);
        states_.heard(sender->name, now);
    }
}

void LinkEngine::onLinkKeepAliveAnswer(const Inbound& in) {
    // The answering site: the entry whose direct link is the datagram's source.
    std::optional<SiteName> site;
    {
        std::lock_guard lock(listLock_);
        for (const PeerInfo& e : peers_) {
            if (e.peerAddress == in.sourceAddressNet && e.peerPort == in.sourcePort) {
                site = e.name;
                break;
            }
        }
    }
    if (!site) return;
    const Tick now = clock().tickMs();
    updateLink([&](LinkStateTable& t) { return t.answered(*site, now); });
}

void LinkEngine::onDisconnect(const Inbound& in) {
    const std::optional<PeerInfo> sender = readPeerInfo(in.datagram);
    if (!sender) return;
    linkEvent_.set();
    clearDirectLink(sender->name);
    updateLink([&](LinkStateTable& t) { return t.down(sender->name); });
    sendMessage(WM_PEER_DISCONNECTED);
}

// ---------------------------------------------------------------------------------------------
// disconnect

void LinkEngine::disconnect(const SiteName& peerName) {
    if (sender_ == nullptr) return;
    std::optional<PeerInfo> peer = findPeer(peerName);
    if (!peer || peer->peerAddress == 0) return;

    linkEvent_.set();  // the link keep-alive ends
    if (connectThread_) WorkerThreads::waitFor(*connectThread_, clock(), kDisconnectWaitMs);

    // The address may have moved meanwhile (a new probe); a new list may have forgotten it.
    std::uint32_t address = peer->peerAddress;
    std::uint16_t port = peer->peerPort;
    if (const std::optional<PeerInfo> now = findPeer(peerName); now && now->peerAddress != 0) {
        address = now->peerAddress;
        port = now->peerPort;
    }
    const BasicPacket packet = build(Opcode::Disconnect, 0, ownRecord());
    send(address, port, packet);
    clearDirectLink(peerName);
    updateLink([&](LinkStateTable& t) { return t.down(peerName); });
}

}  // namespace brisel
