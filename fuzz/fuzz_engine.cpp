// The client's engine socket: LinkEngine::handleDatagram, the dispatcher, with a sequence of
// datagrams from the server, from peers and from strangers, on an engine that is open and has
// sent its login. The engine's own threads (keep-alive, responders with their probe sweeps)
// run as they do in the client; the owner records what the engine sends through the device
// and handles the dialog's messages on a thread of its own.
//
// Input: records of [source][length high][length low][length bytes] (the last one may be cut):
// source % 8 picks the sender (0: the server at its port, 1: the server's address at another
// port, 2..5: four other addresses, 6..7: one of them at a second port); the bytes are the
// datagram.
//
// Everything the engine sends is a whole rendezvous packet of its kind's size; every route
// record handed to the dialog can be read while the dialog handles it; the peer list keeps
// unique names and never more entries than a client list holds; stop() ends every thread.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "client/client_messages.h"
#include "client/link_engine.h"
#include "common/wire/ipv4_address.h"
#include "common/wire/packet.h"
#include "common/platform/clock.h"
#include "common/platform/message_queue.h"
#include "fuzz/fuzz_check.h"

using namespace brisel;

namespace {

constexpr std::uint32_t kServer = ipv4FromOctets(198, 51, 100, 1);
constexpr std::uint16_t kServerPort = 7002;
constexpr std::array<std::uint32_t, 4> kOthers = {
    ipv4FromOctets(198, 51, 100, 2), ipv4FromOctets(203, 0, 113, 3), ipv4FromOctets(203, 0, 113, 4),
    ipv4FromOctets(192, 168, 1, 10)};

class FuzzOwner final : public DatagramSender {
public:
    FuzzOwner() {
        queue_.setHandler([this](Message& m) { return handle(m); });
        dialog_ = std::thread([this] { queue_.run(); });
    }
    ~FuzzOwner() {
        queue_.shutdown();
        dialog_.join();
    }

    void sendTo(std::uint32_t, std::uint16_t, Bytes packet) override {
        const std::size_t length = packet.size();
        const auto header = check(packet);
        FUZZ_CHECK(header.has_value());
        switch (header->opcode) {
            case Opcode::ProbeAnswer:
                FUZZ_CHECK(length == kProbeAnswerSize);
                break;
            case Opcode::ConnectRequest:
                FUZZ_CHECK(length == kConnectRequestSize);
                break;
            case Opcode::RouteRequest:
            case Opcode::RelayRequest:
            case Opcode::StopReceiving:
            case Opcode::StopTransmitting:
                FUZZ_CHECK(length == kRoutePacketSize);
                break;
            case Opcode::RelayRelease:
                FUZZ_CHECK(length == kRelayReleaseSize);
                break;
            default:
                FUZZ_CHECK(length == kBasicPacketSize);
                break;
        }
        sent_.fetch_add(1);
    }
    LinkEngineSite site() { return LinkEngineSite{*this, queue_, clock_}; }

private:
    std::intptr_t handle(Message& m) {
        if (m.id >= WM_ROUTE_TRANSMIT && m.id <= WM_RELAY_RECEIVE && m.lParam != 0) {
            // The record lives in the engine while the message is handled: read all of it.
            const CRouteInfo route = *reinterpret_cast<const CRouteInfo*>(m.lParam);
            std::array<std::uint8_t, kRouteInfoSize> bytes{};
            encode(route, bytes);
            FUZZ_CHECK(decodeRouteInfo(bytes) == route);
        }
        return 0;
    }

    ManualClock clock_{1000};
    MessageQueue queue_{systemClock()};
    std::thread dialog_;
    std::atomic<std::size_t> sent_{0};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzOwner owner;
    LinkEngine engine;
    FUZZ_CHECK(engine.open(owner.site(), ipv4FromOctets(127, 0, 0, 1), 0));
    LoginDevice device;
    device.name = "Studio-A";
    device.addressNet = ipv4FromOctets(192, 168, 1, 50);
    device.txChannelCount = 8;
    device.rxChannelCount = 8;
    device.gatewayMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    engine.login(device, UdpEndpoint{kServer, kServerPort});

    const Bytes in(data, size);
    std::vector<std::uint8_t> datagram;
    std::size_t at = 0;
    while (at + 3 <= size) {
        const std::uint8_t source = in[at] % 8;
        const std::size_t length = std::min<std::size_t>(getU16Be(in, at + 1), size - at - 3);
        datagram.assign(in.begin() + static_cast<std::ptrdiff_t>(at + 3),
                        in.begin() + static_cast<std::ptrdiff_t>(at + 3 + length));
        at += 3 + length;

        std::uint32_t address = kServer;
        std::uint16_t port = kServerPort;
        if (source == 1) port = 7003;
        if (source >= 2) address = kOthers[(source - 2) % kOthers.size()];
        if (source >= 2) port = source >= 6 ? 40001 : 40000;
        engine.handleDatagram(datagram, address, port);

        const std::vector<PeerInfo> peers = engine.peerList();
        FUZZ_CHECK(peers.size() <= kMaxClientListEntries);
        std::set<SiteName> names;
        for (const PeerInfo& p : peers) FUZZ_CHECK(names.insert(p.name).second);
    }
    engine.stop();
    FUZZ_CHECK(!engine.isOpen() && !engine.loggedIn());
    engine.destroy();
    FUZZ_CHECK(engine.peerList().empty());
    return 0;
}
