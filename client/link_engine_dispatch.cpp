// LinkEngine: the receive thread and the datagram dispatcher with its sender checks, the login
// answer 'g', the client list 'h' and the route packets handed to the dialog.
#include <algorithm>

#include "client/client_messages.h"
#include "client/link_engine.h"
#include "common/packet.h"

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

bool LinkEngine::isPeerAddress(std::uint32_t addressNet) const {
    std::lock_guard lock(listLock_);
    return std::any_of(peers_.begin(), peers_.end(),
                       [addressNet](const PeerInfo& e) { return e.peerAddress == addressNet; });
}

void LinkEngine::handleDatagram(MutableBytes datagram, std::uint32_t sourceAddressNet,
                                std::uint16_t sourcePort) {
    const std::optional<PacketHeader> header = check(datagram);
    if (!header) return;
    datagram[kPeerInfoOffset + SiteName::kMaxLength] = 0;  // the name is at most 31 characters

    const auto opcode = static_cast<char>(header->opcode);
    const std::uint32_t server = serverAddress_.load();
    const bool fromServer = sourceAddressNet == server && sourcePort == serverPort_.load();
    switch (opcode) {
        case 'g':
        case 'h':
        case 'p':
        case 'u':
        case 'v':
            if (!fromServer) return;
            break;
        case 'i':
        case 'q':
        case 's':
        case 't':
        case 'y':
            if (sourceAddressNet != server && !isPeerAddress(sourceAddressNet)) return;
            break;
        case 'l':
        case 'm':
        case 'z':
            break;
        default:
            return;  // every other code, '{' included, is ignored
    }

    const Bytes bytes(datagram);
    switch (opcode) {
        case 'g':
            onLoginAnswered(bytes);
            break;
        case 'h':
            onClientList(bytes, header->aux);
            break;
        case 'q':
        case 's':
        case 't':
        case 'u':
        case 'v':
            onRoutePacket(bytes, opcode);
            break;
        case 'p':
            onConnectRequest(bytes, header->aux);
            break;
        case 'l':
            onProbe(bytes, sourceAddressNet, sourcePort);
            break;
        case 'm':
            onProbeAnswer(bytes, sourceAddressNet, sourcePort);
            break;
        case 'i':
            onAddressReport(bytes);
            break;
        case 'z':
            onLinkKeepAlive(sourceAddressNet, sourcePort);
            break;
        case 'y':
            onDisconnect(bytes);
            break;
        default:
            break;
    }
}

void LinkEngine::onLoginAnswered(Bytes datagram) {
    if (loggedIn_.load()) return;
    const std::optional<PeerInfo> registered = readPeerInfo(datagram);
    if (!registered) return;
    {
        std::lock_guard lock(ownLock_);
        own_ = *registered;
    }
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

void LinkEngine::onClientList(Bytes datagram, std::uint8_t aux) {
    {
        std::lock_guard lock(listLock_);
        peers_.clear();
        for (std::size_t i = 0; i < aux; ++i) {
            std::optional<PeerInfo> entry = readClientListEntry(datagram, i);
            if (!entry) break;  // entry i does not lie wholly inside the datagram
            entry->peerAddress = 0;
            peers_.add(*entry);  // a repeated name is skipped
        }
    }
    post(WM_PEER_LIST_UPDATED);
}

void LinkEngine::onRoutePacket(Bytes datagram, char opcode) {
    const std::optional<CRouteInfo> route = readRouteInfo(datagram);
    if (!route) return;  // shorter than 228 bytes
    // The route buffer belongs to this thread, which handles one datagram at a time: it is not
    // touched again until the dialog has handled the message (or the message was withdrawn).
    routeBuffer_ = *route;
    const auto buffer = reinterpret_cast<std::intptr_t>(&routeBuffer_);
    switch (opcode) {
        case 'q':
            sendMessage(
                routeBuffer_.role == kRouteRoleTransmitter ? WM_ROUTE_TRANSMIT : WM_ROUTE_RECEIVE,
                'q', buffer);
            break;
        case 's':
        case 't':
            sendMessage(WM_ROUTE_STOP, opcode, buffer);
            break;
        case 'u':
            if (routeBuffer_.rxPort != 0) {
                sendMessage(WM_RELAY_TRANSMIT, 'u', buffer);
            } else {
                sendMessage(WM_RELAY_REFUSED);
            }
            break;
        case 'v':
            if (routeBuffer_.txPort != 0) {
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
