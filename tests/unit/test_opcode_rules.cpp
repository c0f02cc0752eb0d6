// The opcode rules through the two sides that read them: for every row, a datagram of exactly
// its least length from a sender its rule allows is acted on, while the same datagram one byte
// shorter, or from a sender the rule refuses, leaves no trace (nothing sent, no message, no
// state changed). Each case runs against a fresh server or client in one known state.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "client/client_messages.h"
#include "client/link_engine.h"
#include "common/platform/clock.h"
#include "common/platform/message_queue.h"
#include "common/wire/ipv4_address.h"
#include "common/wire/opcode_rules.h"
#include "common/wire/packet.h"
#include "server/client_registry.h"
#include "server/relay_slots.h"
#include "server/rendezvous_service.h"
#include "tests/unit/recording_sender.h"
#include "tests/unit/server_test_support.h"

namespace brisel {
namespace {

using Datagram = std::vector<std::uint8_t>;

PeerInfo record(const char* name, std::uint32_t publicAddress = 0, std::uint16_t publicPort = 0) {
    PeerInfo p;
    p.name = SiteName(name);
    p.txChannelCount = 8;
    p.rxChannelCount = 8;
    p.enginePort = 14350;
    p.publicAddress = publicAddress;
    p.publicPort = publicPort;
    return p;
}

CRouteInfo route(std::uint32_t txAddress, std::uint32_t rxAddress) {
    CRouteInfo r;
    r.txAddress = txAddress;
    r.txPort = 14350;
    r.txChannelCount = 2;
    r.txChannels = {1, 2, 0, 0, 0, 0, 0, 0};
    r.rxAddress = rxAddress;
    r.rxPort = 14351;
    r.rxChannelCount = 2;
    r.rxChannels = {3, 4, 0, 0, 0, 0, 0, 0};
    r.txName = SiteName("alpha");
    r.rxName = SiteName("beta");
    return r;
}

// The packet of a row's shape.
template <class Tail>
Datagram packetOf(Shape shape, Opcode opcode, std::uint8_t aux, const PeerInfo& sender,
                  const Tail& tail) {
    switch (shape) {
        case Shape::Basic: {
            const auto p = build(opcode, aux, sender);
            return {p.begin(), p.end()};
        }
        case Shape::RelayRelease: {
            const auto p = build(opcode, aux, sender, std::get<std::uint16_t>(tail));
            return {p.begin(), p.end()};
        }
        case Shape::ConnectRequest: {
            const auto p = build(opcode, aux, sender, std::get<SiteName>(tail));
            return {p.begin(), p.end()};
        }
        case Shape::Route: {
            const auto p = build(opcode, aux, sender, std::get<CRouteInfo>(tail));
            return {p.begin(), p.end()};
        }
        case Shape::ProbeAnswer: {
            const auto p = build(opcode, aux, sender, std::get<PeerInfo>(tail));
            return {p.begin(), p.end()};
        }
        case Shape::LinkSecret: {
            const auto p = build(opcode, aux, sender, SealedSecret{});
            return {p.begin(), p.end()};
        }
    }
    return {};
}

using Tails = std::tuple<std::uint16_t, SiteName, CRouteInfo, PeerInfo>;

Datagram shortened(Datagram d) {
    d.pop_back();
    return d;
}

// ---------------------------------------------------------------------------------------------
// The server

constexpr std::uint32_t kAlpha = ipv4FromOctets(198, 51, 100, 1);
constexpr std::uint32_t kBeta = ipv4FromOctets(198, 51, 100, 2);
constexpr std::uint32_t kIntruder = ipv4FromOctets(203, 0, 113, 9);
constexpr std::uint32_t kRelayDevice = ipv4FromOctets(10, 0, 0, 7);

class InstantClock final : public Clock {
public:
    Tick tickMs() const override { return 0; }
    bool waitFor(Event& event, std::uint32_t) override { return event.tryWait(); }
    void sleepFor(std::uint32_t) override {}
};

// A server with alpha and beta logged in and one relay slot reserved for a route from alpha
// to beta. Messages to the dialog stay in the queue (no thread runs it).
struct ServerWorld {
    ManualClock clock{1000};
    InstantClock pacing;
    MessageQueue queue;
    ClientRegistry registry;
    test::RecordingSender device;
    test::RecordingSender out;
    RelaySlots relay{registry,
                     queue,
                     device,
                     pacing,
                     [](const std::string&) {},
                     test::freePortRange(kRelaySlotCount)};
    RendezvousService service{registry, queue, clock, &relay};
    std::uint16_t relayPort = 0;

    ServerWorld() {
        relay.chooseRelayDevice(kRelayDevice, MacAddress{2, 0, 0, 0, 0, 7});
        service.handleDatagram(build(Opcode::Login, 0, record("alpha")), kAlpha, 14350, out);
        service.handleDatagram(build(Opcode::Login, 0, record("beta")), kBeta, 14351, out);
        CRouteInfo request = route(kAlpha, kBeta);
        request.role = kRouteRoleRelayRequest;
        service.handleDatagram(build(Opcode::RelayRequest, 0, record("alpha"), request), kAlpha,
                               14350, out);
        EXPECT_NE(relay.slotMask(), 0u);
        for (const test::SentDatagram& d : out.sent) {
            if (d.bytes[kOpcodeOffset] == 'u') relayPort = readRouteInfo(d.bytes)->rxPort;
        }
        EXPECT_NE(relayPort, 0);
        out.sent.clear();
        device.sent.clear();
        clock.advance(1);  // a refreshed lastSeen shows
    }

    struct Trace {
        std::size_t sent;
        std::size_t deviceWrites;
        std::size_t messages;
        std::vector<PeerInfo> registry;
        std::uint32_t slots;
        friend bool operator==(const Trace&, const Trace&) = default;
    };
    Trace trace() {
        return {out.sent.size(), device.sent.size(), queue.pendingCount(), registry.snapshot(),
                relay.slotMask()};
    }
    // True when the datagram left a trace.
    bool actsOn(const Datagram& d, std::uint32_t from, std::uint16_t port) {
        const Trace before = trace();
        service.handleDatagram(d, from, port, out);
        return trace() != before;
    }
};

// Who may send what to the server: the protocol's rules, which the table must hold.
enum class ServerSenders {
    Anyone,
    RegisteredSite,  // the name's registered public address, any port
    RegisteredSiteOrNewName,
};

struct ServerCase {
    char opcode;
    std::size_t leastLength;
    ServerSenders senders;
};

const ServerCase kServerCases[] = {
    {'e', 120, ServerSenders::Anyone},
    {'f', 120, ServerSenders::RegisteredSite},
    {'k', 120, ServerSenders::RegisteredSiteOrNewName},
    {'i', 120, ServerSenders::RegisteredSite},
    {'p', 152, ServerSenders::RegisteredSite},
    {'r', 228, ServerSenders::RegisteredSite},
    {'x', 122, ServerSenders::RegisteredSite},
    {'o', 120, ServerSenders::RegisteredSite},
};

TEST(OpcodeRules, TheServerTakesEachKindFromItsSendersAtItsLeastLengthOnly) {
    std::size_t serverRows = 0;
    for (const OpcodeRule& rule : kOpcodeRules) serverRows += rule.receiver == Receiver::Server;
    EXPECT_EQ(serverRows, std::size(kServerCases));  // no other kind is acted on
    for (const ServerCase& c : kServerCases) {
        SCOPED_TRACE(testing::Message() << "'" << c.opcode << "'");
        const auto opcode = static_cast<Opcode>(c.opcode);
        const OpcodeRule* rule = findRule(opcode, Receiver::Server);
        ASSERT_NE(rule, nullptr);
        // alpha's record with a new direct-link port, so that a keep-alive or an address
        // report has something to adopt; a login under a new name.
        PeerInfo alpha = record("alpha");
        alpha.peerAddress = kBeta;
        alpha.peerPort = 40000;
        const PeerInfo sender = opcode == Opcode::Login ? record("gamma") : alpha;
        CRouteInfo request = route(kAlpha, kBeta);
        request.role = kRouteRoleRelayRequest;
        request.rxChannels = {5, 6, 0, 0, 0, 0, 0, 0};  // another route than the reserved one
        const auto packetIn = [&](const ServerWorld& world, const PeerInfo& from) {
            const Tails tails{world.relayPort, SiteName("beta"), request, PeerInfo{}};
            return packetOf(rule->shape, opcode, 0, from, tails);
        };

        // The sender's registered address, from its own port and from another.
        for (const std::uint16_t port : {std::uint16_t{14350}, std::uint16_t{14399}}) {
            ServerWorld world;
            const Datagram packet = packetIn(world, sender);
            ASSERT_EQ(packet.size(), c.leastLength);
            const auto refused = [&] { return world.service.stats().totals().datagramsRefused; };
            // One byte short: dropped before the sender check, so not counted as refused.
            EXPECT_FALSE(world.actsOn(shortened(packet), kAlpha, port)) << "one byte short";
            EXPECT_FALSE(world.actsOn(shortened(packet), kIntruder, port)) << "short, elsewhere";
            EXPECT_EQ(refused(), 0u);
            if (c.senders != ServerSenders::Anyone) {
                EXPECT_FALSE(world.actsOn(packet, kIntruder, port)) << "from another address";
                EXPECT_EQ(refused(), 1u);
            }
            EXPECT_TRUE(world.actsOn(packet, kAlpha, port)) << "at its least length";
        }
        // A name the registry does not hold, from anywhere: only a login and a keep-alive
        // (which comes back with its whole record) register it.
        ServerWorld world;
        const bool newNamesTaken = c.senders != ServerSenders::RegisteredSite;
        EXPECT_EQ(world.actsOn(packetIn(world, record("delta")), kIntruder, 14352), newNamesTaken);
    }
}

// ---------------------------------------------------------------------------------------------
// The client

constexpr std::uint32_t kServer = ipv4FromOctets(198, 51, 100, 100);
constexpr std::uint16_t kServerPort = 7002;
constexpr std::uint32_t kBetaPublic = ipv4FromOctets(203, 0, 113, 20);
constexpr std::uint32_t kBetaLink = ipv4FromOctets(203, 0, 113, 21);  // beta's direct link
constexpr std::uint16_t kBetaLinkPort = 40000;
constexpr std::uint32_t kStranger = ipv4FromOctets(192, 0, 2, 50);
constexpr std::uint32_t kFlushMessage = WM_USER + 900;

// The client dialog's parts: records what the engine sends and the messages it gets.
class Owner final : public DatagramSender {
public:
    Owner() {
        queue_.setHandler([this](Message& m) {
            std::lock_guard lock(mutex_);
            if (m.id != kFlushMessage) messages_.push_back(m.id);
            return std::intptr_t{0};
        });
        thread_ = std::thread([this] { queue_.run(); });
        // Until run() has begun there, this thread owns the queue and a flush() would not
        // wait for what is queued.
        for (int i = 0; i < 10000 && queue_.isOwnerThread(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_FALSE(queue_.isOwnerThread());
    }
    ~Owner() override {
        queue_.shutdown();
        thread_.join();
    }
    void sendTo(std::uint32_t, std::uint16_t, Bytes datagram) override {
        // The login thread's 'e' and the keep-alive thread's 'k' go out on their own time.
        if (datagram.size() > 2 && (datagram[2] == 'e' || datagram[2] == 'k')) return;
        std::lock_guard lock(mutex_);
        sent_.emplace_back(datagram.begin(), datagram.end());
    }
    LinkEngineSite site() { return LinkEngineSite{*this, queue_, clock}; }
    // Every message posted before this has been handled.
    void flush() { queue_.send(kFlushMessage); }
    std::vector<std::uint32_t> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::size_t sent() {
        std::lock_guard lock(mutex_);
        return sent_.size();
    }

    ManualClock clock{1000};

private:
    MessageQueue queue_{systemClock()};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::uint32_t> messages_;
    std::vector<Datagram> sent_;
};

// A client logged in as alpha, with alpha and beta in its list and a direct link to beta
// (beta asked for a link through the server and probed it from kBetaLink, its public address).
struct ClientWorld {
    Owner owner;
    LinkEngine engine;

    ClientWorld() {
        EXPECT_TRUE(engine.open(owner.site(), ipv4FromOctets(127, 0, 0, 1), 0));
        LoginDevice device;
        device.name = "alpha";
        engine.login(device, UdpEndpoint{kServer, kServerPort});
        hand(build(Opcode::LoginAccepted, 0, ownAsRegistered()), kServer, kServerPort);
        Datagram list = buildClientList(
            std::vector<PeerInfo>{ownAsRegistered(), record("beta", kBetaLink, 14351)});
        hand(list, kServer, kServerPort);
        // The request for the LAN path: one probe from a responder, which then ends.
        hand(build(Opcode::ConnectRequest, kReachModeLan, record("beta", kBetaLink, 14351)),
             kServer, kServerPort);
        for (int i = 0; i < 10000 && (owner.sent() == 0 || engine.responderCount() != 0); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(engine.responderCount(), 0);
        hand(build(Opcode::Probe, 0, record("beta", kBetaLink, 14351)), kBetaLink,
             kBetaLinkPort);
        EXPECT_TRUE(engine.loggedIn());
        EXPECT_EQ(engine.findPeer(SiteName("beta"))->peerAddress, kBetaLink);
        owner.clock.advance(1);  // a link's refreshed last-heard tick shows
    }
    ~ClientWorld() { engine.stop(); }

    PeerInfo ownAsRegistered() const {
        PeerInfo own = engine.ownRecord();
        own.publicAddress = ipv4FromOctets(203, 0, 113, 10);
        own.publicPort = 14350;
        return own;
    }
    void hand(Datagram d, std::uint32_t from, std::uint16_t port) {
        engine.handleDatagram(d, from, port);
    }
    template <std::size_t N>
    void hand(std::array<std::uint8_t, N> d, std::uint32_t from, std::uint16_t port) {
        engine.handleDatagram(d, from, port);
    }

    struct Trace {
        std::vector<std::uint32_t> messages;
        std::size_t sent;
        std::vector<PeerInfo> peers;
        PeerInfo own;
        int responders;
        std::optional<Tick> betaLastHeard;
        friend bool operator==(const Trace&, const Trace&) = default;
    };
    Trace trace() {
        owner.flush();
        std::optional<Tick> lastHeard;
        for (const auto& [name, state] : engine.linkStates()) {
            if (name == SiteName("beta")) lastHeard = state.lastHeard;
        }
        return {owner.messages(), owner.sent(),          engine.peerList(),
                engine.ownRecord(), engine.responderCount(), lastHeard};
    }
    bool actsOn(Datagram d, std::uint32_t from, std::uint16_t port) {
        const Trace before = trace();
        hand(std::move(d), from, port);
        return trace() != before;
    }
};

struct Sender {
    std::uint32_t address;
    std::uint16_t port;
};

// Who may send what to a client: the protocol's rules, which the table must hold.
enum class ClientSenders {
    Server,        // the server's endpoint of the login
    ServerOrPeer,  // the server's address (any port) or a linked site's direct link
    Peer,          // a linked site's direct link
    LinkingSite,   // anyone at the dispatcher; taken from the site's public address (any port)
                   // while this site is linking to it
    Anyone,
};

struct ClientCase {
    char opcode;
    std::size_t leastLength;
    ClientSenders senders;
};

const ClientCase kClientCases[] = {
    {'g', 120, ClientSenders::Server},       {'h', 120, ClientSenders::Server},
    {'p', 120, ClientSenders::Server},       {'u', 228, ClientSenders::Server},
    {'v', 228, ClientSenders::Server},       {'q', 228, ClientSenders::Peer},
    {'s', 228, ClientSenders::ServerOrPeer}, {'t', 228, ClientSenders::ServerOrPeer},
    {'i', 120, ClientSenders::ServerOrPeer}, {'y', 120, ClientSenders::Peer},
    {'l', 120, ClientSenders::LinkingSite},  {'m', 236, ClientSenders::LinkingSite},
    {'z', 120, ClientSenders::Anyone},       {'{', 120, ClientSenders::Peer},
};

constexpr Sender kFromServer{kServer, kServerPort};
constexpr Sender kFromServerAddress{kServer, kServerPort + 1};
constexpr Sender kFromBetaLink{kBetaLink, kBetaLinkPort};
constexpr Sender kFromBetaOtherPort{kBetaLink, kBetaLinkPort + 1};
constexpr Sender kFromStranger{kStranger, kBetaLinkPort};

// The senders a rule takes, and those it refuses.
std::pair<std::vector<Sender>, std::vector<Sender>> sendersFor(ClientSenders senders) {
    switch (senders) {
        case ClientSenders::Server:
            return {{kFromServer}, {kFromServerAddress, kFromBetaLink, kFromStranger}};
        case ClientSenders::ServerOrPeer:
            return {{kFromServer, kFromServerAddress, kFromBetaLink},
                    {kFromStranger, kFromBetaOtherPort}};
        case ClientSenders::Peer:
            return {{kFromBetaLink}, {kFromServer, kFromStranger, kFromBetaOtherPort}};
        case ClientSenders::LinkingSite:
            return {{kFromBetaLink, kFromBetaOtherPort}, {kFromServer, kFromStranger}};
        case ClientSenders::Anyone:
            return {{kFromStranger, kFromServer}, {}};
    }
    return {};
}

TEST(OpcodeRules, TheClientTakesEachKindFromItsSendersAtItsLeastLengthOnly) {
    std::size_t clientRows = 0;
    for (const OpcodeRule& rule : kOpcodeRules) {
        clientRows += rule.receiver == Receiver::Client && !sentOnlyByClosedServers(rule.opcode);
    }
    EXPECT_EQ(clientRows, std::size(kClientCases));  // no other kind is acted on
    for (const ClientCase& c : kClientCases) {
        const auto opcode = static_cast<Opcode>(c.opcode);
        const OpcodeRule* rule = findRule(opcode, Receiver::Client);
        ASSERT_NE(rule, nullptr) << "'" << c.opcode << "'";
        const auto [allowed, refused] = sendersFor(c.senders);
        for (const Sender& from : allowed) {
            SCOPED_TRACE(testing::Message() << "'" << c.opcode << "' from "
                                            << formatIpv4(from.address) << ":" << from.port);
            ClientWorld world;
            // What each kind carries to have an effect: beta's record; a login answer and an
            // address report carry this site's own record with a new public address or
            // direct-link port; a route with both relay ports; beta's view of alpha; a list
            // of this site alone.
            PeerInfo sender = record("beta", kBetaLink, 14351);
            if (opcode == Opcode::LoginAccepted || opcode == Opcode::AddressReport) {
                sender = world.ownAsRegistered();
                sender.publicAddress = ipv4FromOctets(203, 0, 113, 11);
                sender.peerAddress = kBetaLink;
                sender.peerPort = 41000;
            }
            CRouteInfo relayed = route(kBetaPublic, kServer);
            relayed.role = kRouteRoleTransmitter;
            // A route request: alpha transmits to beta, at beta's link.
            if (opcode == Opcode::RouteRequest) relayed.rxAddress = kBetaLink;
            const Tails tails{0, SiteName{}, relayed, world.ownAsRegistered()};
            Datagram packet = packetOf(rule->shape, opcode, 0, sender, tails);
            if (opcode == Opcode::ClientList) {
                packet = buildClientList(std::vector<PeerInfo>{world.ownAsRegistered()});
            }
            ASSERT_EQ(packet.size(), c.leastLength);

            EXPECT_FALSE(world.actsOn(shortened(packet), from.address, from.port))
                << "one byte short";
            for (const Sender& other : refused) {
                EXPECT_FALSE(world.actsOn(packet, other.address, other.port))
                    << "from " << formatIpv4(other.address) << ":" << other.port;
            }
            EXPECT_TRUE(world.actsOn(packet, from.address, from.port)) << "at its least length";
        }
    }
}

}  // namespace
}  // namespace brisel
