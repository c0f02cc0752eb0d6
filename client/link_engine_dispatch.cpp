// LinkEngine: the receive thread and the datagram dispatcher with its sender checks, the login
// answer 'g', the client list 'h' and the route packets handed to the dialog.
#include <algorithm>
#include <utility>

#include "client/client_messages.h"
#include "client/link_engine.h"
#include "common/platform/secure_random.h"
#include "common/wire/packet.h"

namespace brisel {

void LinkEngine::receiveLoop() {
    const MutableBytes buffer(receiveBuffer_);
    for (;;) {
        const ReceiveResult result = socket_.receiveFrom(buffer, receiveEvent_);
        if (stopFlag_.load()) return;
        switch (result.status) {
            case ReceiveStatus::Received:
                // A datagram longer than the buffer cannot be a rendezvous packet of any kind
                // (the buffer holds the largest UDP payload); it is never handed on cut short.
                if (!result.truncated) {
                    std::lock_guard lock(dispatchLock_);
                    handleDatagram(buffer.first(result.byteCount), result.sourceAddressNet,
                                   result.sourcePort);
                }
                break;
            case ReceiveStatus::WaitFailed:
                // Do not spin on a socket that cannot be waited on; a stop still ends this.
                receiveEvent_.waitFor(10);
                break;
            default:  // a failed receive is skipped
                break;
        }
    }
}

// The handler of each kind the client acts on. Who may send it and the least length it needs
// are its row of the opcode rules: a datagram that fails either is dropped. Every code without
// a row (the server's kinds among them) is ignored.
namespace {
constexpr const OpcodeRule* clientRule(Opcode opcode) {
    return &ruleOf(opcode, Receiver::Client);
}
}  // namespace

constinit const LinkEngine::DispatchRow LinkEngine::kDispatch[] = {
    {clientRule(Opcode::LoginAccepted), &LinkEngine::onLoginAnswered},
    {clientRule(Opcode::ClientList), &LinkEngine::onClientList},
    {clientRule(Opcode::ConnectRequest), &LinkEngine::onConnectRequest},
    {clientRule(Opcode::RelayAnswerTransmitter), &LinkEngine::onRoutePacket},
    {clientRule(Opcode::RelayAnswerReceiver), &LinkEngine::onRoutePacket},
    {clientRule(Opcode::RouteRequest), &LinkEngine::onRoutePacket},
    {clientRule(Opcode::StopReceiving), &LinkEngine::onRoutePacket},
    {clientRule(Opcode::StopTransmitting), &LinkEngine::onRoutePacket},
    {clientRule(Opcode::AddressReport), &LinkEngine::onAddressReport},
    {clientRule(Opcode::Disconnect), &LinkEngine::onDisconnect},
    {clientRule(Opcode::Probe), &LinkEngine::onProbe},
    {clientRule(Opcode::ProbeAnswer), &LinkEngine::onProbeAnswer},
    {clientRule(Opcode::LinkKeepAlive), &LinkEngine::onLinkKeepAlive},
    {clientRule(Opcode::LinkKeepAliveAnswer), &LinkEngine::onLinkKeepAliveAnswer},
    {clientRule(Opcode::LoginRefused), &LinkEngine::onLoginRefused},
    {clientRule(Opcode::LinkSecret), &LinkEngine::onLinkSecret},
};

bool LinkEngine::senderAllowed(SenderRule rule, std::uint32_t addressNet, std::uint16_t port,
                               const std::optional<SiteName>& linkedSite) const {
    switch (rule) {
        case SenderRule::Server:
            return addressNet == serverAddress_.load() && port == serverPort_.load();
        case SenderRule::ServerOrPeer:
            return linkedSite.has_value() || addressNet == serverAddress_.load();
        case SenderRule::Peer:
            return linkedSite.has_value();
        case SenderRule::Anyone:
            return true;
        case SenderRule::RegisteredSite:  // the server's rules: no client row has them
        case SenderRule::RegisteredSiteOrNewName:
        case SenderRule::SlotReceiver:
            return false;
    }
    return false;
}

bool LinkEngine::namesItsSender(const Inbound& in) const {
    if (!in.linkedSite) return true;  // not a linked site's: its rule judged it
    const std::optional<PeerInfo> record = readPeerInfo(in.datagram);
    if (!record) return false;
    // An address report carries this site's own record as the sending peer sees it.
    if (in.opcode == Opcode::AddressReport) return record->name == ownRecord().name;
    return record->name == *in.linkedSite;
}

bool LinkEngine::routeFromItsSender(const Inbound& in, const CRouteInfo& route) const {
    if (!in.linkedSite) return false;  // only linked sites send route requests
    const SiteName own = ownRecord().name;
    const bool endsHere = (route.txName == own && route.rxName == *in.linkedSite) ||
                          (route.rxName == own && route.txName == *in.linkedSite);
    // The sender's end: where this site's device sends when it transmits, the source it takes
    // when it receives. It is the sender's address, at whichever port the sender heard itself
    // last (a lost address report leaves it at its public port).
    const std::uint32_t senderAt =
        route.role == kRouteRoleTransmitter ? route.rxAddress : route.txAddress;
    return endsHere && senderAt == in.sourceAddressNet;
}

std::optional<std::size_t> LinkEngine::takeProof(Bytes datagram, UdpEndpoint source) {
    if (!proofs_.hasKey()) return datagram.size();
    const std::uint64_t now = realTimeUs();
    if (source.addressNet == serverAddress_.load() && source.port == serverPort_.load()) {
        // A refused login's 'n' comes without a proof: it only says why, while logging in.
        const bool refusal = datagram.size() > kOpcodeOffset &&
                             datagram[kOpcodeOffset] ==
                                 static_cast<std::uint8_t>(Opcode::LoginRefused) &&
                             !loggedIn_.load();
        const SiteProofs::Taken taken = proofs_.fromServer(datagram, refusal, now);
        if (taken.verdict == SiteProofs::Verdict::Refused) return std::nullopt;
        return taken.bodyLength;
    }
    if (!proofs_.closed()) return datagram.size();
    // A peer's: under a current secret of the site it names or of the site linked at its
    // source (an address report names this site).
    std::vector<SiteName> sites;
    if (datagram.size() >= kMinPacketLength) {
        if (const std::optional<SiteName> named =
                SiteName::decode(datagram.subspan(kPeerInfoOffset, SiteName::kFieldSize))) {
            sites.push_back(*named);
        }
    }
    if (const std::optional<SiteName> linked =
            withLinks([&](const PeerLinkTable& links) { return links.siteAt(source); })) {
        sites.push_back(*linked);
    }
    const SiteProofs::Taken taken = proofs_.fromPeer(sites, datagram, now);
    if (taken.verdict == SiteProofs::Verdict::Refused) return std::nullopt;
    return taken.bodyLength;
}

void LinkEngine::handleDatagram(MutableBytes datagram, std::uint32_t sourceAddressNet,
                                std::uint16_t sourcePort) {
    const std::optional<std::size_t> body =
        takeProof(datagram, UdpEndpoint{sourceAddressNet, sourcePort});
    if (!body) return;
    dispatchDatagram(datagram.first(*body), sourceAddressNet, sourcePort);
}

void LinkEngine::dispatchDatagram(MutableBytes datagram, std::uint32_t sourceAddressNet,
                                  std::uint16_t sourcePort) {
    const std::optional<PacketHeader> header = check(datagram);
    if (!header) return;
    datagram[kNameLastByteOffset] = 0;  // the name is at most 31 characters

    const auto row =
        std::find_if(std::begin(kDispatch), std::end(kDispatch),
                     [&](const DispatchRow& r) { return r.rule->opcode == header->opcode; });
    if (row == std::end(kDispatch)) return;
    const UdpEndpoint source{sourceAddressNet, sourcePort};
    const std::optional<SiteName> linkedSite =
        withLinks([&](const PeerLinkTable& links) { return links.siteAt(source); });
    if (!senderAllowed(row->rule->sender, sourceAddressNet, sourcePort, linkedSite)) return;
    if (datagram.size() < row->rule->leastLength()) return;
    Inbound in{Bytes(datagram), header->opcode, header->aux, sourceAddressNet, sourcePort,
               std::nullopt};
    // A linked site speaks only for itself: what it sends from its link names it.
    const SenderRule rule = row->rule->sender;
    if (rule == SenderRule::Peer || rule == SenderRule::ServerOrPeer) {
        in.linkedSite = linkedSite;
        if (!namesItsSender(in)) return;
    }
    (this->*row->handler)(in);
}

void LinkEngine::onLoginRefused(const Inbound& in) {
    // While logged in, only a proven one counts (a closed community's server tells a revoked
    // member so); an unproven one from the server's endpoint is dropped before this.
    if (loggedIn_.load() && !proofs_.closed()) return;
    loginRefusal_.store(in.aux);
    post(WM_LOGIN_REFUSED, in.aux);
}

void LinkEngine::onLinkSecret(const Inbound& in) {
    // The requester's secret of a link it asked for: the 'j' names the target.
    if (!proofs_.closed()) return;
    const std::optional<PeerInfo> target = readPeerInfo(in.datagram);
    const std::optional<Bytes> sealed = readSealedSecret(in.datagram);
    if (!target || !sealed) return;
    proofs_.takeLinkSecret(target->name, *sealed);
}

void LinkEngine::onLoginAnswered(const Inbound& in) {
    const std::optional<PeerInfo> registered = readPeerInfo(in.datagram);
    if (!registered) return;
    if (loggedIn_.load()) {
        onRegisteredAgain(*registered);
        return;
    }
    {
        std::lock_guard lock(ownLock_);
        own_ = *registered;
    }
    noteNat([&](NatObservations& n) { n.serverSaw(*registered, enginePort_.load()); });
    {
        std::lock_guard lock(sessionLock_);
        if (loggedIn_.load() || stopFlag_.load()) return;
        try {
            keepAliveThread_ = std::thread([this] { keepAliveThread(); });
        } catch (const std::system_error&) {
            return;  // not logged in: the login thread's tries go on
        }
        loggedIn_.store(true);
        linkEvent_.set();
    }
    post(WM_LOGIN_ADDRESS, static_cast<std::intptr_t>(registered->publicAddress),
         registered->publicPort);
}

void LinkEngine::onRegisteredAgain(const PeerInfo& registered) {
    // A 'g' while logged in: the server registered this site again (it answered a retry, or the
    // site came back with its keep-alive after the server had dropped it or restarted). The
    // address it answers is where the internet sees the site now; the rest stays.
    {
        std::lock_guard lock(ownLock_);
        if (own_.publicAddress == registered.publicAddress &&
            own_.publicPort == registered.publicPort) {
            return;
        }
        own_.publicAddress = registered.publicAddress;
        own_.publicPort = registered.publicPort;
    }
    noteNat([&](NatObservations& n) { n.serverSaw(registered, enginePort_.load()); });
    post(WM_LOGIN_ADDRESS, static_cast<std::intptr_t>(registered.publicAddress),
         registered.publicPort);
}

void LinkEngine::onClientList(const Inbound& in) {
    // The datagram's length says how many entries it holds: the count byte keeps only the low
    // 8 bits of the count (256 sites give 0, 300 give 44).
    const Bytes datagram = in.datagram;
    const std::size_t entries = clientListEntryCount(datagram);
    // The sites still where the server saw them before (same public address and port).
    std::vector<SiteName> stayed;
    {
        std::lock_guard lock(listLock_);
        PeerTable previous = std::move(peers_);
        peers_.clear();
        for (std::size_t i = 0; i < entries; ++i) {
            std::optional<PeerInfo> entry = readClientListEntry(datagram, i);
            if (!entry) break;
            entry->peerAddress = 0;
            if (const PeerInfo* before = previous.find(entry->name)) {
                if (before->publicAddress == entry->publicAddress &&
                    before->publicPort == entry->publicPort) {
                    stayed.push_back(entry->name);
                }
                // The route that ends at a site, as this client knows it, outlives the list
                // too: Clear Route needs it (the server's record carries none).
                if (entry->routeTxName.empty() && !before->routeTxName.empty()) {
                    entry->routeRxChannels = before->routeRxChannels;
                    entry->routeTxChannels = before->routeTxChannels;
                    entry->routeTxName = before->routeTxName;
                }
            }
            peers_.add(*entry);  // a repeated name is skipped
        }
    }
    // A direct link outlives the list as long as its site is still where the server saw it: a
    // list sent for another site's login or logout does not take the links down. A site that
    // moved (its router gave it a new public port) or left loses its link; every other link's
    // entry stands as the server listed it.
    const auto stays = [&](const SiteName& name) {
        return std::find(stayed.begin(), stayed.end(), name) != stayed.end();
    };
    const Tick now = clock().tickMs();
    bool changed = false;
    // A site this site had a link with, listed at another public address than the link's (not
    // only another port): its link is held until the user chooses.
    std::vector<std::pair<SiteName, std::uint32_t>> listedAt;
    {
        std::lock_guard lock(listLock_);
        for (const PeerInfo& entry : peers_) listedAt.emplace_back(entry.name, entry.publicAddress);
    }
    bool cameBack = false;
    // In a closed community the server proved every name: a site back from another address
    // is the site (its link is made again by itself), and a site that left the list takes its
    // link secrets along.
    const bool provenNames = proofs_.closed();
    if (provenNames) {
        std::vector<SiteName> listed;
        for (const auto& entry : listedAt) listed.push_back(entry.first);
        proofs_.keepLinksOf(listed);
        listedAt.clear();
    }
    withLinks([&](PeerLinkTable& links) {
        for (const auto& [name, address] : listedAt) {
            PeerLink* link = links.find(name);
            if (link == nullptr || link->linkedFrom == 0 || link->heldAt) continue;
            if (address == 0 || address == link->linkedFrom) continue;
            link->heldAt = address;
            returnedSites_.push_back({name, address, link->linkedFrom});
            cameBack = true;
        }
    });
    withLinks([&](PeerLinkTable& links) {
        std::vector<SiteName> moved;
        links.forEach([&](const SiteName& name, PeerLink& link) {
            if (link.directAddress() != 0 && stays(name)) return;
            if (link.directAddress() != 0) moved.push_back(name);
            link.direct.reset();
        });
        for (const SiteName& name : moved) {
            if (links.isKept(name)) changed = links.lost(name, now) || changed;
        }
    });
    // Wake the keeping of kept links: a moved or returning site is probed again at once.
    wakeLinks();
    post(WM_PEER_LIST_UPDATED);
    if (changed) post(WM_LINK_STATE);
    if (cameBack) post(WM_SITE_CAME_BACK);
    tendLinks();
}

void LinkEngine::onRoutePacket(const Inbound& in) {
    const auto opcode = static_cast<char>(in.opcode);
    const std::optional<CRouteInfo> route = readRouteInfo(in.datagram);
    if (!route) return;  // shorter than 228 bytes
    // The route buffer belongs to this thread, which handles one datagram at a time: it is not
    // touched again until the dialog has handled the message (or the message was withdrawn).
    routeBuffer_ = *route;
    const auto buffer = reinterpret_cast<std::intptr_t>(&routeBuffer_);
    switch (opcode) {
        case 'q':
            if (!routeFromItsSender(in, *route)) return;
            sendMessage(
                routeBuffer_.role == kRouteRoleTransmitter ? WM_ROUTE_TRANSMIT : WM_ROUTE_RECEIVE,
                'q', buffer);
            break;
        case 's':
        case 't': {
            // The server's repeat of a stop 's' (it sends those only to sites whose feature word
            // asks for them) is marked for the dialog, which applies it only while it still
            // receives a relayed route.
            const bool repeat = opcode == 's' && in.aux == kRepeatedStop &&
                                senderAllowed(SenderRule::Server, in.sourceAddressNet,
                                              in.sourcePort, std::nullopt);
            sendMessage(WM_ROUTE_STOP, repeat ? kRepeatedStopMessage : opcode, buffer);
            break;
        }
        case 'u':
            if (routeBuffer_.rxPort != 0) {
                const UdpEndpoint relay{serverAddress_.load(), routeBuffer_.rxPort};
                changeLink([&](PeerLinkTable& t) { return t.relayed(route->rxName, relay); });
                sendMessage(WM_RELAY_TRANSMIT, 'u', buffer);
            } else {
                sendMessage(WM_RELAY_REFUSED);
            }
            break;
        case 'v':
            if (routeBuffer_.txPort != 0) {
                const UdpEndpoint relay{serverAddress_.load(), routeBuffer_.txPort};
                changeLink([&](PeerLinkTable& t) { return t.relayed(route->txName, relay); });
                sendMessage(WM_RELAY_RECEIVE, 'v', buffer);
            } else {
                sendMessage(WM_RELAY_REFUSED);
            }
            break;
        default:
            break;
    }
}

}  // namespace brisel
