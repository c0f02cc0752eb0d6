// LinkEngine: lifecycle (open, stop, destroy), login, keep-alive, logout and the helpers that
// the dispatcher (link_engine_dispatch.cpp) and the peer links (peer_links.cpp) share.
#include "client/link_engine.h"

#include <system_error>
#include <utility>

#include "client/client_messages.h"
#include "common/packet.h"

namespace brisel {

LinkEngine::LinkEngine() : receiveBuffer_(kEngineReceiveBufferSize) {}

LinkEngine::~LinkEngine() {
    destroy();
}

bool LinkEngine::open(LinkEngineOwner& owner, std::uint32_t localAddressNet, std::uint16_t port) {
    if (socket_.isOpen() || receiveThread_.joinable()) return false;
    owner_.store(&owner);
    // stop() has joined every thread that served an earlier socket.
    stopFlag_.store(false);
    receiveEvent_.reset();
    linkEvent_.reset();
    UdpSocket socket;
    if (!socket.open() || !socket.bind(localAddressNet, port)) return false;
    socket_ = std::move(socket);
    boundPort_.store(socket_.localPort());
    try {
        receiveThread_ = std::thread([this] { receiveLoop(); });
    } catch (const std::system_error&) {
        socket_.close();
        boundPort_.store(0);
        return false;
    }
    return true;
}

bool LinkEngine::isOpen() const {
    return boundPort_.load() != 0;
}

void LinkEngine::login(const LoginDevice& device, std::uint32_t serverAddressNet,
                       std::uint16_t serverPort) {
    LinkEngineOwner* owner = owner_.load();
    if (owner == nullptr || loggedIn_.load()) return;
    serverAddress_.store(serverAddressNet);
    serverPort_.store(serverPort);
    const MacAddress gateway = owner->gatewayMac();
    const std::uint16_t enginePort = owner->enginePort();
    {
        std::lock_guard lock(ownLock_);
        own_.name = SiteName(device.name);
        own_.txChannelCount = device.txChannelCount;
        own_.rxChannelCount = device.rxChannelCount;
        own_.gatewayTag = gatewayTagOf(gateway);
        own_.deviceAddress = device.addressNet;
        own_.enginePort = enginePort;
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

void LinkEngine::stop() {
    // Wake everything: the receive thread (also out of a sent message the dialog has not
    // started on), the login thread and the link keep-alive (link event), the LAN thread's waits
    // and every probe sweep (stop flag).
    stopFlag_.store(true);
    receiveEvent_.set();
    linkEvent_.set();
    // The receive thread goes first, so that no late 'g' can log in again or start a thread.
    if (receiveThread_.joinable()) receiveThread_.join();
    logout();
    workers_.joinAll();
    connectThread_.reset();
    socket_.close();
    boundPort_.store(0);
}

void LinkEngine::destroy() {
    stop();
    std::lock_guard lock(listLock_);
    peers_.clear();
    currentPeer_.reset();
}

PeerInfo LinkEngine::ownRecord() const {
    std::lock_guard lock(ownLock_);
    return own_;
}

std::vector<PeerInfo> LinkEngine::peerList() const {
    std::lock_guard lock(listLock_);
    return {peers_.begin(), peers_.end()};
}

std::optional<PeerInfo> LinkEngine::findPeer(const SiteName& name) const {
    std::lock_guard lock(listLock_);
    const PeerInfo* entry = peers_.find(name);
    if (entry == nullptr) return std::nullopt;
    return *entry;
}

std::optional<SiteName> LinkEngine::currentPeer() const {
    std::lock_guard lock(listLock_);
    return currentPeer_;
}

void LinkEngine::send(std::uint32_t addressNet, std::uint16_t port, Bytes packet) {
    LinkEngineOwner* owner = owner_.load();
    if (owner == nullptr) return;
    owner->SendThroughDevice(addressNet, port, packet.data(), packet.size());
}

void LinkEngine::sendToServer(Bytes packet) {
    send(serverAddress_.load(), serverPort_.load(), packet);
}

void LinkEngine::post(std::uint32_t id, std::intptr_t wParam, std::intptr_t lParam) {
    LinkEngineOwner* owner = owner_.load();
    if (owner == nullptr) return;
    owner->messageQueue().post(id, wParam, lParam);
}

void LinkEngine::sendMessage(std::uint32_t id, std::intptr_t wParam, std::intptr_t lParam) {
    LinkEngineOwner* owner = owner_.load();
    if (owner == nullptr) return;
    // The receive event withdraws the message when stop() comes before the dialog has started
    // on it: stop(), on the dialog's thread, never waits for a thread that waits for it.
    owner->messageQueue().send(id, wParam, lParam, &receiveEvent_);
}

Clock& LinkEngine::clock() {
    LinkEngineOwner* owner = owner_.load();
    return owner != nullptr ? owner->clock() : systemClock();
}

}  // namespace brisel
