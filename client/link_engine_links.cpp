// LinkEngine: direct links between sites. connect() with its probe thread (sweeps through the
// NAT routers, then the link handed to the link loop, link_engine_keeping.cpp) or its LAN
// thread, the responder threads started by a forwarded connect request 'p', the packets 'l',
// 'm', 'i', 'z' and 'y', and disconnect().
//
// A direct link to a peer exists while the peer's link (client/peer_link.h) has a non-zero
// direct-link address; the peer's entry shows it as its peerAddress. Threads refer to their
// peer by name and look the entry and the link up under their locks whenever they need them,
// since every new client list replaces the entries.
#include <algorithm>
#include <utility>

#include "client/client_messages.h"
#include "client/link_engine.h"
#include "client/probe_sweep.h"
#include "common/wire/packet.h"

namespace brisel {

namespace {

std::intptr_t portPair(std::uint16_t publicPort, std::uint16_t peerPort) {
    return static_cast<std::intptr_t>((std::uint32_t{publicPort} << 16) | peerPort);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Helpers

std::uint32_t LinkEngine::peerAddressOf(const SiteName& peer, bool* present) const {
    const std::optional<PeerInfo> entry = findPeer(peer);
    if (present != nullptr) *present = entry.has_value();
    return entry ? entry->peerAddress : 0;
}

void LinkEngine::clearLinkAddress(const SiteName& peer) {
    const std::optional<PeerInfo> entry = findPeer(peer);
    if (!entry) return;
    withLinks([&](PeerLinkTable& links) {
        links.at(peer).direct = UdpEndpoint{0, entry->peerPort};
    });
}

std::uint32_t LinkEngine::ownPeerAddress() const {
    std::lock_guard lock(ownLock_);
    return own_.peerAddress;
}

void LinkEngine::noteLinking(const SiteName& peer) {
    const Tick until = clock().tickMs() + kLinkingWindowMs;
    withLinks([&](PeerLinkTable& links) { links.linking(peer, until); });
}

bool LinkEngine::linkedElsewhere(const SiteName& peer, UdpEndpoint source) const {
    const Tick now = clock().tickMs();
    return withLinks([&](const PeerLinkTable& links) {
        const auto held = std::find_if(searchHolds_.begin(), searchHolds_.end(),
                                       [&](const SearchHold& h) { return h.peer == peer; });
        if (held == searchHolds_.end() || ticksSince(now, held->from) >= held->forMs) {
            return false;
        }
        const PeerLink* link = links.find(peer);
        return link != nullptr && link->direct && link->direct->addressNet == source.addressNet &&
               link->direct->port != source.port;
    });
}

bool LinkEngine::mayLinkFrom(const PeerInfo& entry, UdpEndpoint source) const {
    if (held(entry.name)) return false;  // until the user chooses
    const PeerInfo own = ownRecord();
    const bool sharedLan =
        entry.gatewayTag == own.gatewayTag || entry.publicAddress == own.publicAddress;
    if (sharedLan && source.addressNet == entry.deviceAddress) return true;
    const Tick now = clock().tickMs();
    return withLinks([&](const PeerLinkTable& links) {
        if (links.siteAt(source) == entry.name) return true;
        return source.addressNet == entry.publicAddress && source.addressNet != 0 &&
               links.isLinking(entry.name, now);
    });
}

void LinkEngine::sendConnectRequest(const SiteName& peer, std::uint8_t reachMode) {
    noteLinking(peer);
    sendConnectPacket(peer, build(Opcode::ConnectRequest, reachMode, ownRecord(), peer));
}

void LinkEngine::sendConnectPacket(const SiteName& peer, const ConnectRequestPacket& packet) {
    // In a closed community the request carries a new secret for the link, drawn here and
    // sealed for the server, which seals it for the peer: this site has it at once, and the
    // server sends no 'j'.
    if (proofs_.closed()) {
        if (const std::optional<SealedSecret> sealed = proofs_.drawLinkSecret(peer)) {
            sendToServer(withRequestersSecret(packet, *sealed));
            return;
        }
    }
    sendToServer(packet);
}

bool LinkEngine::sweepUntilLinked(const SiteName& peer, std::uint32_t targetAddressNet,
                                  std::uint16_t targetPort, Bytes probe,
                                  const std::function<void()>& afterSweep) {
    // Sweeping stops when the peer has a direct-link address, and also when it has left the
    // peer list (it logged out: nobody is left to answer).
    bool gone = false;
    const SweepEnd end = runProbeSweeps(
        targetPort,
        [&](std::uint16_t port) {
            sendToPeer(peer, targetAddressNet, port, probe);
            withLinks([&](PeerLinkTable& links) { links.probeSent(peer); });
        },
        [&] {
            if (afterSweep) afterSweep();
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
    if (peer && findPeer(*peer)) {
        withLinks([&](PeerLinkTable& links) { links.at(*peer).direct = UdpEndpoint{}; });
    }
    {
        std::lock_guard lock(listLock_);
        if (PeerInfo* entry = peers_.find(ownName)) {
            entry->peerAddress = 0;
            entry->peerPort = 0;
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
    // The dialog's own command: it shows the change when it has handled it. (A site held since
    // it came back from another address links nothing until trust().)
    changeLink([&](PeerLinkTable& t) { return t.probing(peerName); });
    noteLinking(peerName);
    const PeerInfo own = ownRecord();
    if (peer.gatewayTag == own.gatewayTag || peer.publicAddress == own.publicAddress) {
        // One LAN or one NAT router: reach the peer at its LAN address.
        connectThread_ = workers_.start([this, peerName] { lanThread(peerName); });
        return;
    }
    linkEvent_.reset();
    // Both routers give every flow a port of its own, and the peer predicts: the probe thread
    // measures this site's run first and sends the request with it.
    const bool predicting = predictionApplies(peer);
    connectThread_ =
        workers_.start([this, peerName, predicting] { probeThread(peerName, predicting); });
    if (!predicting) sendConnectRequest(peerName, kReachModeProbe);
}

void LinkEngine::probeThread(SiteName peer, bool predicting) {
    if (predicting) {
        if (askPrediction(peer)) {
            startKeeping(peer, false);
            return;
        }
        if (stopFlag_.load()) return;
    }
    const bool linked = sweepsAndSearch(peer, true, [&](const std::function<void()>& afterSweep) {
        return probeRun(peer, afterSweep);
    });
    if (!linked) {
        if (stopFlag_.load()) return;
        changeLink([&](PeerLinkTable& t) { return t.failed(peer); });
        post(WM_PEER_CONNECT_FAILED);
        return;
    }
    startKeeping(peer, false);
}

bool LinkEngine::probeRun(const SiteName& peer, const std::function<void()>& afterSweep) {
    std::uint32_t targetAddress = 0;
    std::uint16_t targetPort = 0;
    if (const std::optional<PeerInfo> entry = findPeer(peer)) {
        clearLinkAddress(peer);
        targetAddress = entry->publicAddress;
        targetPort = entry->publicPort;
    }
    const BasicPacket probe = build(Opcode::Probe, 0, ownRecord());
    unsigned sweeps = 0;
    unsigned repeats = 0;
    const auto eachSweep = [&] {
        if (afterSweep) afterSweep();
        if (++sweeps % kSweepsPerRequestRepeat != 0 || repeats >= kConnectRequestRepeats) return;
        // Nothing from the peer yet: the request (one datagram) or its forward may be lost.
        if (stopFlag_.load() || peerAddressOf(peer) != 0) return;
        ++repeats;
        sendConnectRequest(peer, kReachModeProbe);
    };
    return targetAddress != 0 &&
           sweepUntilLinked(peer, targetAddress, targetPort, probe, eachSweep) &&
           !stopFlag_.load();
}

void LinkEngine::tendLinks() {
    if (stopFlag_.load()) return;
    const Tick now = clock().tickMs();
    std::vector<SiteName> silent;
    std::vector<SiteName> orphans;
    withLinks([&](PeerLinkTable& links) {
        silent = links.silentLinks(now);
        orphans = links.orphans(now);
    });
    if (!silent.empty()) post(WM_LINK_STATE);
    for (const SiteName& peer : orphans) startKeeping(peer, true);
}

void LinkEngine::linkNotice(bool restored, const SiteName& peer) {
    {
        std::lock_guard lock(linksLock_);
        (restored ? restoredLinks_ : givenUpLinks_).push_back(peer);
    }
    post(restored ? WM_LINK_RESTORED : WM_LINK_GIVEN_UP);
}

std::vector<SiteName> LinkEngine::takeRestoredLinks() {
    std::lock_guard lock(linksLock_);
    return std::exchange(restoredLinks_, {});
}

std::vector<SiteName> LinkEngine::takeGivenUpLinks() {
    std::lock_guard lock(linksLock_);
    return std::exchange(givenUpLinks_, {});
}

std::vector<LinkEngine::ReturnedSite> LinkEngine::takeReturnedSites() {
    std::lock_guard lock(linksLock_);
    return std::exchange(returnedSites_, {});
}

bool LinkEngine::held(const SiteName& site) const {
    return withLinks([&](const PeerLinkTable& links) {
        const PeerLink* link = links.find(site);
        return link != nullptr && link->heldAt.has_value();
    });
}

void LinkEngine::lanThread(SiteName peer) {
    const std::optional<PeerInfo> entry = findPeer(peer);
    if (!entry) return;
    const BasicPacket probe = build(Opcode::Probe, 0, ownRecord());
    // In a closed community a probe proves itself only under the link's secret, which the
    // server hands out with a connect request: ask for it first.
    if (proofs_.closed() && !proofs_.hasLinkSecret(peer)) sendConnectRequest(peer, kReachModeLan);
    sendToPeer(peer, entry->deviceAddress, entry->enginePort, probe);

    for (int i = 0; i < kLanAnswerWaits && ownPeerAddress() == 0; ++i) {
        if (clock().waitFor(receiveEvent_, kLanAnswerWaitMs)) return;  // stop
    }
    if (ownPeerAddress() != 0) return;

    // No answer on the LAN: ask the peer, through the server, to probe this site's LAN address.
    sendConnectRequest(peer, kReachModeLan);
    if (clock().waitFor(receiveEvent_, kLanFallbackWaitMs)) return;
    if (ownPeerAddress() != 0) return;
    // Two routers behind one public address (a carrier-grade NAT, say): not one LAN after all.
    // The public path, as between any two sites: it works where that NAT hairpins.
    if (entry->gatewayTag != ownRecord().gatewayTag) {
        sendConnectRequest(peer, kReachModeProbe);
        if (probeRun(peer)) {
            startKeeping(peer, false);
            return;
        }
        if (stopFlag_.load()) return;
    }
    changeLink([&](PeerLinkTable& t) { return t.failed(peer); });
    post(WM_LAN_CONNECT_FAILED);
}

void LinkEngine::onConnectRequest(const Inbound& in) {
    const std::uint8_t reachMode = in.aux;
    const std::optional<PeerInfo> requester = readPeerInfo(in.datagram);
    if (!requester) return;
    {
        std::lock_guard lock(listLock_);
        PeerInfo* entry = peers_.find(requester->name);
        if (entry == nullptr) return;
        // The request carries the requester's feature word as it is now (the list has the one
        // of its login, before it judged its router).
        entry->features = requester->features;
    }
    // A site that came back from another address is not answered until the user chooses.
    if (held(requester->name)) return;
    // In a closed community the request carries the link's secret, sealed for this site: a
    // request without one links nothing.
    if (proofs_.closed()) {
        const std::optional<Bytes> sealed = readSealedSecret(in.datagram);
        if (!sealed || !proofs_.takeLinkSecret(requester->name, *sealed)) return;
    }
    // A request that carries a prediction (client/port_prediction.h), outside a closed
    // community: an answer to this site's own goes to the connect waiting for it and starts
    // nothing else; a run offered with a request goes to the responder.
    std::optional<PortRun> offer;
    if (!proofs_.closed() && reachMode == kReachModeProbe) {
        if (const std::optional<PredictionNote> note = readPredictionNote(in.datagram)) {
            if (note->answer) {
                takePredictionAnswer(requester->name, *note);
                return;
            }
            offer = note->run;
        }
    }
    // The same offer again (its sender repeats it until answered) is the request answered
    // already, also when the link it made is up by then: it neither takes the link down nor
    // starts another responder.
    if (offer && !answeredOffer(requester->name, requester->enginePort, *offer)) return;
    noteLinking(requester->name);
    // The same request again while no link is up (its sender repeats it until answered; the
    // same engine port and reach mode): the responder running for it goes on. A request from a new engine
    // port (a retry after a new login), or from a site linked here (its link is gone), is new.
    const Answering asked{requester->name, requester->enginePort, reachMode};
    const bool answering = withLinks([&](const PeerLinkTable& links) {
        const PeerLink* link = links.find(requester->name);
        if (link != nullptr && link->directAddress() != 0) return false;
        return std::find(answering_.begin(), answering_.end(), asked) != answering_.end();
    });
    if (answering) return;
    // A site that asks for a link has none: a link this site still holds to it is gone (its
    // router restarted, say), and the responder probes towards it again.
    const bool hadLink = reachMode == kReachModeProbe && withLinks([&](PeerLinkTable& links) {
                             PeerLink* link = links.find(requester->name);
                             if (link == nullptr || link->directAddress() == 0) return false;
                             link->direct = UdpEndpoint{};
                             return true;
                         });
    if (hadLink) {
        const Tick now = clock().tickMs();
        updateLink([&](PeerLinkTable& t) { return t.lost(requester->name, now); });
    }
    // Only this thread starts responders, so the count cannot pass the limit between the test
    // and the start.
    if (responders_.load() >= kMaxResponders) return;
    responders_.fetch_add(1);
    const SiteName name = requester->name;
    const auto answered = [this, asked](bool on) {
        withLinks([&](const PeerLinkTable&) {
            if (on) {
                answering_.push_back(asked);
            } else if (const auto it = std::find(answering_.begin(), answering_.end(), asked);
                       it != answering_.end()) {
                answering_.erase(it);
            }
        });
    };
    answered(true);
    const auto started = workers_.start([this, name, reachMode, answered, offer] {
        responderThread(name, reachMode, offer);
        answered(false);
        responders_.fetch_sub(1);
    });
    if (!started) {
        answered(false);
        responders_.fetch_sub(1);
    }
}

void LinkEngine::responderThread(SiteName requester, std::uint8_t reachMode,
                                 std::optional<PortRun> offer) {
    const BasicPacket probe = build(Opcode::Probe, 0, ownRecord());
    const std::optional<PeerInfo> entry = findPeer(requester);
    if (!entry) return;
    if (reachMode != kReachModeProbe) {
        sendToPeer(requester, entry->deviceAddress, entry->enginePort, probe);
        return;
    }
    if (entry->peerAddress != 0) return;
    // The requester predicts: answer with this site's run and probe the requester's ports
    // first; the sweeps and the search follow when nothing met.
    if (offer) {
        if (answerPrediction(requester, *offer) || stopFlag_.load()) return;
    }
    // Nothing is reported when the sweeps run out: the requester reports its own failure.
    sweepsAndSearch(requester, false, [&](const std::function<void()>& afterSweep) {
        return sweepUntilLinked(requester, entry->publicAddress, entry->publicPort, probe,
                                afterSweep);
    });
}

// ---------------------------------------------------------------------------------------------
// Packets from peers

void LinkEngine::onProbe(const Inbound& in) {
    const std::uint32_t sourceAddressNet = in.sourceAddressNet;
    const std::uint16_t sourcePort = in.sourcePort;
    const std::optional<PeerInfo> sender = readPeerInfo(in.datagram);
    if (!sender) return;
    // This site's own probe, come back (a NAT that reflects it): no link to oneself.
    if (sender->name == ownRecord().name) return;
    std::optional<PeerInfo> found = findPeer(sender->name);
    if (!found) return;
    PeerInfo entryCopy = *found;
    const UdpEndpoint source{sourceAddressNet, sourcePort};
    // Anyone else gets no answer: a probe of a site this site is not linking to, or from
    // elsewhere than that site's address, links nothing.
    if (!mayLinkFrom(entryCopy, source)) return;
    // While a search towards the peer runs (and a moment after), a link that is up keeps its
    // endpoint: a probe from another port of the peer's address (a second mapping of its
    // router that met as well) is neither taken nor answered, so both sides stay on the first.
    if (linkedElsewhere(entryCopy.name, source)) return;
    const bool learned =
        entryCopy.peerPort != sourcePort || entryCopy.peerAddress != sourceAddressNet;
    // One write to the link: where the peer is, and that the link is up.
    markLinked(entryCopy, source);
    entryCopy.peerAddress = sourceAddressNet;
    entryCopy.peerPort = sourcePort;
    if (learned) {
        post(WM_PEER_ADDRESS, static_cast<std::intptr_t>(sourceAddressNet),
             portPair(entryCopy.publicPort, sourcePort));
    }
    const ProbeAnswerPacket answer = build(Opcode::ProbeAnswer, 0, ownRecord(), entryCopy);
    sendToPeer(entryCopy.name, sourceAddressNet, sourcePort, answer);
    post(WM_PEER_CONNECTED);
}

void LinkEngine::onProbeAnswer(const Inbound& in) {
    const std::uint32_t sourceAddressNet = in.sourceAddressNet;
    const std::uint16_t sourcePort = in.sourcePort;
    const std::optional<PeerInfo> sender = readPeerInfo(in.datagram);
    const std::optional<PeerInfo> seenAs = readSecondPeerInfo(in.datagram);
    if (!sender || !seenAs) return;  // an 'm' is 236 bytes

    const SiteName ownName = ownRecord().name;
    if (sender->name == ownName) return;  // no link to oneself
    const std::optional<PeerInfo> found = findPeer(sender->name);
    if (!found) return;
    if (!mayLinkFrom(*found, UdpEndpoint{sourceAddressNet, sourcePort})) return;
    if (linkedElsewhere(found->name, UdpEndpoint{sourceAddressNet, sourcePort})) return;
    // The record at 120 is this site's own record as the sender sees it; one that names another
    // site is not taken for it.
    const bool aboutThisSite = seenAs->name == ownName;
    if (aboutThisSite) noteNat([&](NatObservations& n) { n.peerSaw(sender->name, *seenAs); });
    PeerInfo entryCopy = *found;
    const bool changed =
        entryCopy.peerAddress != sourceAddressNet || entryCopy.peerPort != sourcePort;
    entryCopy.peerAddress = sourceAddressNet;
    entryCopy.peerPort = sourcePort;
    std::uint16_t ownPeerPort = 0;
    if (changed && aboutThisSite) {
        {
            std::lock_guard lock(listLock_);
            if (PeerInfo* ownEntry = peers_.find(ownName)) {
                ownEntry->peerAddress = seenAs->peerAddress;
                ownEntry->peerPort = seenAs->peerPort;
            }
        }
        std::lock_guard lock(ownLock_);
        own_ = *seenAs;
        ownPeerPort = own_.peerPort;
    }
    // One write to the link: where the peer is, and that the link is up.
    markLinked(entryCopy, UdpEndpoint{sourceAddressNet, sourcePort});

    const BasicPacket report = build(Opcode::AddressReport, 0, entryCopy);
    sendToPeer(entryCopy.name, entryCopy.peerAddress, entryCopy.peerPort, report);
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

void LinkEngine::markLinked(const PeerInfo& entry, UdpEndpoint source) {
    // On a shared LAN (one gateway, or one public address) the peer answers from its device's
    // own address; from anywhere else the link crosses the routers.
    const PeerInfo own = ownRecord();
    const bool sharedLan =
        entry.gatewayTag == own.gatewayTag || entry.publicAddress == own.publicAddress;
    const bool lan = sharedLan && source.addressNet == entry.deviceAddress;
    const Tick now = clock().tickMs();
    // 1030 follows and announces it.
    changeLink([&](PeerLinkTable& t) {
        PeerLink& link = t.at(entry.name);
        link.direct = source;
        link.linkedFrom = entry.publicAddress;
        return t.linked(entry.name, source, lan, now);
    });
}

void LinkEngine::onLinkKeepAlive(const Inbound& in) {
    // Every keep-alive is answered (the answer only keeps the mappings open), but only the
    // linked site named in it, from its link's endpoint, gets this site's whole record and is
    // heard; anyone else gets the name alone.
    const std::optional<PeerInfo> sender = readPeerInfo(in.datagram);
    const std::optional<SiteName> site = withLinks([&](const PeerLinkTable& links) {
        return links.siteAt({in.sourceAddressNet, in.sourcePort});
    });
    const bool fromItsLink = sender && site && *site == sender->name;
    PeerInfo record = ownRecord();
    if (!fromItsLink) {
        PeerInfo nameOnly;
        nameOnly.name = record.name;
        record = nameOnly;
    }
    const BasicPacket answer = build(Opcode::LinkKeepAliveAnswer, 0, record);
    if (fromItsLink) {
        sendToPeer(sender->name, in.sourceAddressNet, in.sourcePort, answer);
    } else {
        send(in.sourceAddressNet, in.sourcePort, answer);
    }
    if (fromItsLink) {
        const Tick now = clock().tickMs();
        withLinks([&](PeerLinkTable& links) { links.heard(sender->name, now); });
    }
}

void LinkEngine::onLinkKeepAliveAnswer(const Inbound& in) {
    // The answering site: the entry whose direct link is the datagram's source.
    const std::optional<SiteName> site = withLinks([&](const PeerLinkTable& links) {
        return links.siteAt({in.sourceAddressNet, in.sourcePort});
    });
    if (!site) return;
    const Tick now = clock().tickMs();
    updateLink([&](PeerLinkTable& t) { return t.answered(*site, now); });
}

void LinkEngine::onDisconnect(const Inbound& in) {
    const std::optional<PeerInfo> sender = readPeerInfo(in.datagram);
    if (!sender) return;
    linkEvent_.set();
    changeLink([&](PeerLinkTable& t) { return t.down(sender->name); });  // 1040 says so
    wakeLinks();
    clearDirectLink(sender->name);
    sendMessage(WM_PEER_DISCONNECTED);
}

// ---------------------------------------------------------------------------------------------
// disconnect

void LinkEngine::disconnect(const SiteName& peerName) {
    if (sender_ == nullptr) return;
    std::optional<PeerInfo> peer = findPeer(peerName);
    if (!peer || peer->peerAddress == 0) return;

    linkEvent_.set();  // the link keep-alive ends
    // The dialog's own command: it shows the change when it has handled it.
    changeLink([&](PeerLinkTable& t) { return t.down(peerName); });
    wakeLinks();
    if (connectThread_) WorkerThreads::waitFor(*connectThread_, clock(), kDisconnectWaitMs);

    // The address may have moved meanwhile (a new probe); a new list may have forgotten it.
    std::uint32_t address = peer->peerAddress;
    std::uint16_t port = peer->peerPort;
    if (const std::optional<PeerInfo> now = findPeer(peerName); now && now->peerAddress != 0) {
        address = now->peerAddress;
        port = now->peerPort;
    }
    const BasicPacket packet = build(Opcode::Disconnect, 0, ownRecord());
    sendToPeer(peerName, address, port, packet);
    clearDirectLink(peerName);
}

}  // namespace brisel
