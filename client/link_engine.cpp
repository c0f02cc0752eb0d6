// LinkEngine: lifecycle (open, stop, destroy), login, keep-alive, logout and the helpers that
// the dispatcher (link_engine_dispatch.cpp), the direct links (link_engine_links.cpp) and the
// port search (link_engine_search.cpp) share.
#include "client/link_engine.h"

#include <system_error>
#include <utility>

#include "client/client_messages.h"
#include "common/wire/packet.h"

namespace brisel {

LinkEngine::LinkEngine() : receiveBuffer_(kEngineReceiveBufferSize) {}

LinkEngine::~LinkEngine() {
    destroy();
}

bool LinkEngine::open(const LinkEngineSite& site, std::uint32_t localAddressNet,
                      std::uint16_t port) {
    if (socket_.isOpen() || receiveThread_.joinable()) return false;
    sender_ = &site.sender;
    queue_ = &site.queue;
    clock_ = &site.clock;
    portSender_ = site.portSender;
    searches_.store(site.portSender != nullptr);
    localAddress_.store(localAddressNet);
    enginePort_.store(port);
    // stop() has joined every thread that served an earlier socket.
    stopFlag_.store(false);
    receiveEvent_.reset();
    linkEvent_.reset();
    linkLoopWake_.reset();
    UdpSocket socket;
    if (!socket.open() || !socket.bind(localAddressNet, port)) return false;
    socket_ = std::move(socket);
    boundPort_.store(socket_.localPort());
    if (port == 0) enginePort_.store(boundPort_.load());
    try {
        receiveThread_ = std::thread([this] { receiveLoop(); });
    } catch (const std::system_error&) {
        socket_.close();
        boundPort_.store(0);
        return false;
    }
    try {
        linkLoopThread_ = std::thread([this] { linkLoop(); });
    } catch (const std::system_error&) {
        stopFlag_.store(true);
        receiveEvent_.set();
        receiveThread_.join();
        socket_.close();
        boundPort_.store(0);
        return false;
    }
    return true;
}

bool LinkEngine::isOpen() const {
    return boundPort_.load() != 0;
}

void LinkEngine::login(const LoginDevice& device, UdpEndpoint server) {
    if (sender_ == nullptr || loggedIn_.load()) return;
    serverAddress_.store(server.addressNet);
    serverPort_.store(server.port);
    {
        std::lock_guard lock(ownLock_);
        own_.name = SiteName(device.name);
        own_.txChannelCount = device.txChannelCount;
        own_.rxChannelCount = device.rxChannelCount;
        own_.gatewayTag = gatewayTagOf(device.gatewayMac);
        own_.deviceAddress = device.addressNet;
        own_.enginePort = enginePort_.load();
    }
    // A link event left set by an earlier login or link must not end this login's waits.
    linkEvent_.reset();
    workers_.start([this] { loginThread(); });
}

void LinkEngine::loginThread() {
    const BasicPacket packet = build(Opcode::Login, 0, ownRecord());
    for (int attempt = 0; attempt < kLoginTries; ++attempt) {
        sendToServer(packet);
        if (clock().waitFor(linkEvent_, kLoginRetryMs)) return;
    }
    if (stopFlag_.load()) return;
    post(WM_LOGIN_FAILED);
}

void LinkEngine::keepAliveThread() {
    for (;;) {
        const BasicPacket packet = build(Opcode::KeepAlive, 0, ownRecord());
        sendToServer(packet);
        if (clock().waitFor(keepAliveStopEvent_, kKeepAliveMs)) return;
        tendLinks();
    }
}

void LinkEngine::logout() {
    std::thread keepAlive;
    {
        std::lock_guard lock(sessionLock_);
        if (!loggedIn_.load()) return;
        loggedIn_.store(false);
        keepAlive = std::move(keepAliveThread_);
    }
    if (keepAlive.joinable()) {
        keepAliveStopEvent_.set();
        keepAlive.join();
        keepAliveStopEvent_.reset();  // a signal the thread did not take must not end the next
    }
    const BasicPacket packet = build(Opcode::Logout, 0, ownRecord());
    sendToServer(packet);
}

void LinkEngine::requestPeerList() {
    if (!loggedIn_.load()) return;
    sendToServer(build(Opcode::Login, 0, ownRecord()));
}

void LinkEngine::stop() {
    // Wake everything: the receive thread (also out of a sent message the dialog has not
    // started on), the login thread and the link keep-alive (link event), the LAN thread's waits
    // and every probe sweep (stop flag).
    stopFlag_.store(true);
    receiveEvent_.set();
    linkEvent_.set();
    linkLoopWake_.set();
    // The receive thread goes first, so that no late 'g' can log in again or start a thread;
    // then the link loop, so that it starts no probing run.
    if (receiveThread_.joinable()) receiveThread_.join();
    if (linkLoopThread_.joinable()) linkLoopThread_.join();
    logout();
    workers_.joinAll();
    connectThread_.reset();
    socket_.close();
    boundPort_.store(0);
    // No direct link outlives the engine socket: the next open() has another port, and another
    // NAT mapping. Kept links are lost; after the next login they are made again.
    {
        std::lock_guard lock(listLock_);
        for (PeerInfo& entry : peers_) {
            entry.peerAddress = 0;
            entry.peerPort = 0;
        }
    }
    {
        std::lock_guard lock(ownLock_);
        own_.peerAddress = 0;
        own_.peerPort = 0;
    }
    const Tick now = clock().tickMs();
    withLinks([&](PeerLinkTable& links) {
        links.forEach([](const SiteName&, PeerLink& link) {
            link.direct.reset();
            link.searchedPort.reset();
            link.timer = LinkTimer{};
        });
        links.loseAll(now);
    });
}

void LinkEngine::destroy() {
    stop();
    {
        std::lock_guard lock(listLock_);
        peers_.clear();
        currentPeer_.reset();
    }
    std::lock_guard lock(linksLock_);
    links_ = PeerLinkTable{};
    restoredLinks_.clear();
    givenUpLinks_.clear();
}

PeerInfo LinkEngine::ownRecord() const {
    std::lock_guard lock(ownLock_);
    PeerInfo record = own_;
    record.features = static_cast<std::uint16_t>(
        (searches_.load() ? features_.load() | kFeaturePredicts : std::uint16_t{0}) |
        kFeatureRepeatedStops);
    return record;
}

void LinkEngine::fillFromLink(PeerInfo& entry) const {
    std::lock_guard lock(linksLock_);
    const PeerLink* link = links_.find(entry.name);
    if (link == nullptr || !link->direct) return;
    entry.peerAddress = link->direct->addressNet;
    entry.peerPort = link->direct->port;
}

PeerTable LinkEngine::filledPeerTable() const {
    PeerTable table;
    {
        std::lock_guard lock(listLock_);
        table = peers_;
    }
    std::lock_guard lock(linksLock_);
    for (PeerInfo& entry : table) {
        const PeerLink* link = links_.find(entry.name);
        if (link == nullptr || !link->direct) continue;
        entry.peerAddress = link->direct->addressNet;
        entry.peerPort = link->direct->port;
    }
    return table;
}

std::vector<PeerInfo> LinkEngine::peerList() const {
    const PeerTable table = filledPeerTable();
    return {table.begin(), table.end()};
}

std::optional<PeerInfo> LinkEngine::findPeer(const SiteName& name) const {
    std::optional<PeerInfo> entry;
    {
        std::lock_guard lock(listLock_);
        const PeerInfo* found = peers_.find(name);
        if (found == nullptr) return std::nullopt;
        entry = *found;
    }
    fillFromLink(*entry);
    return entry;
}

std::optional<SiteName> LinkEngine::currentPeer() const {
    std::lock_guard lock(listLock_);
    return currentPeer_;
}

std::vector<std::pair<SiteName, LinkState>> LinkEngine::linkStates() const {
    return withLinks([](const PeerLinkTable& links) { return links.states(); });
}

std::optional<LinkHistory> LinkEngine::linkHistory(const SiteName& site) const {
    return withLinks([&](const PeerLinkTable& links) { return links.history(site); });
}

bool LinkEngine::linked(const SiteName& site) const {
    return withLinks([&](const PeerLinkTable& links) {
        const PeerLink* link = links.find(site);
        return link != nullptr && link->linked();
    });
}

bool LinkEngine::anyLinked() const {
    return withLinks([](const PeerLinkTable& links) { return links.anyLinked(); });
}

NatObservations LinkEngine::natObservations() const {
    std::lock_guard lock(natLock_);
    return nat_;
}

Tick LinkEngine::tickMs() const {
    return clock().tickMs();
}

UdpEndpoint LinkEngine::server() const {
    return {serverAddress_.load(), serverPort_.load()};
}

bool LinkEngine::recordRouteFields(const CRouteInfo& route) {
    std::lock_guard lock(listLock_);
    PeerInfo* site = peers_.find(route.rxName);
    if (site == nullptr) return false;
    site->routeRxChannels = route.rxChannels;
    site->routeTxChannels = route.txChannels;
    site->routeTxName = route.txName;
    return true;
}

bool LinkEngine::clearRouteFields(const SiteName& rxName) {
    std::lock_guard lock(listLock_);
    PeerInfo* site = peers_.find(rxName);
    if (site == nullptr) return false;
    site->routeRxChannels = {};
    site->routeTxChannels = {};
    site->routeTxName = SiteName();
    return true;
}

// Packets of the dialog -----------------------------------------------------------------------

void LinkEngine::sendRoutePacket(Opcode opcode, const PeerInfo& own, const CRouteInfo& route,
                                 std::optional<UdpEndpoint> peer) {
    const RoutePacket packet = build(opcode, 0, own, route);
    if (peer) {
        const SiteName& other = route.txName == own.name ? route.rxName : route.txName;
        sendToPeer(other, peer->addressNet, peer->port, packet);
    } else {
        sendToServer(packet);
    }
}

void LinkEngine::sendRelayRelease(const PeerInfo& own, std::uint16_t relayPort) {
    sendToServer(build(Opcode::RelayRelease, 0, own, relayPort));
}

void LinkEngine::sendRelayOpening(const PeerInfo& own, std::uint16_t relayPort) {
    send(serverAddress_.load(), relayPort,
         proofs_.toServer(build(Opcode::RelayOpening, 0, own)).view());
}

// Sending and reporting -------------------------------------------------------------------------

void LinkEngine::send(std::uint32_t addressNet, std::uint16_t port, Bytes packet) {
    if (sender_ == nullptr) return;
    const std::uint16_t from = withLinks(
        [&](const PeerLinkTable& links) { return links.searchedPortToward({addressNet, port}); });
    // A link that the port search made runs on the port that matched.
    if (from != 0 && portSender_ != nullptr) {
        portSender_->sendFrom(from, addressNet, port, packet);
        return;
    }
    sender_->sendTo(addressNet, port, packet);
}

std::uint16_t LinkEngine::localPortToward(UdpEndpoint peer, std::uint16_t otherwise) const {
    const std::uint16_t from =
        withLinks([&](const PeerLinkTable& links) { return links.searchedPortToward(peer); });
    return from != 0 ? from : otherwise;
}

void LinkEngine::sendToServer(Bytes packet) {
    send(serverAddress_.load(), serverPort_.load(), proofs_.toServer(packet).view());
}

void LinkEngine::sendToPeer(const SiteName& peer, std::uint32_t addressNet, std::uint16_t port,
                            Bytes packet) {
    send(addressNet, port, proofs_.toPeer(peer, packet).view());
}

void LinkEngine::setSiteKey(const std::optional<SiteKey>& key) {
    proofs_.setKey(key);
}

void LinkEngine::post(std::uint32_t id, std::intptr_t wParam, std::intptr_t lParam) {
    if (queue_ == nullptr) return;
    queue_->post(id, wParam, lParam);
}

void LinkEngine::sendMessage(std::uint32_t id, std::intptr_t wParam, std::intptr_t lParam) {
    if (queue_ == nullptr) return;
    // The receive event withdraws the message when stop() comes before the dialog has started
    // on it: stop(), on the dialog's thread, never waits for a thread that waits for it.
    queue_->send(id, wParam, lParam, &receiveEvent_);
}

Clock& LinkEngine::clock() const {
    return clock_ != nullptr ? *clock_ : systemClock();
}

}  // namespace brisel
