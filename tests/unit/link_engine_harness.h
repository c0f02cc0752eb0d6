// A test owner for the link engine and the peers and server around it, all on loopback.
//
// TestOwner plays the client dialog's parts: it is the engine's sender (it records every packet
// the engine sends and passes it on from a plain loopback UDP socket, only to 127.0.0.0/8), runs
// the message queue on a thread of its own and records every message (with a copy of the route
// record of a route message), and gives the engine a ManualClock (site() hands all three). Endpoint is a UDP socket
// that plays the server or a peer: it sends packets to the engine socket and reads what reaches
// it. Every wait here is bounded in real time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/client_messages.h"
#include "client/link_engine.h"
#include "common/wire/ipv4_address.h"
#include "common/wire/packet.h"
#include "common/platform/clock.h"
#include "common/platform/message_queue.h"
#include "common/platform/udp_socket.h"

namespace brisel::test {

// The own record as `expected` says, its feature word aside (the site's own, from what it
// judged of its router, whatever a peer or the server echoes).
inline PeerInfo ownRecordBesidesFeatures(const PeerInfo& own, const PeerInfo& expected) {
    PeerInfo r = own;
    r.features = expected.features;
    return r;
}


using namespace std::chrono_literals;

inline constexpr auto kRealTimeout = 10s;  // "did not hang" bound of every wait

inline constexpr std::uint32_t kEngineAddress = ipv4FromOctets(127, 0, 0, 1);
inline constexpr std::uint32_t kServerAddress = ipv4FromOctets(127, 0, 0, 2);
inline constexpr std::uint32_t kPeerAddress = ipv4FromOctets(127, 0, 0, 3);
inline constexpr std::uint32_t kStrangerAddress = ipv4FromOctets(127, 0, 0, 4);
inline constexpr std::uint32_t kDeviceAddress = ipv4FromOctets(127, 0, 1, 10);

struct SentPacket {
    std::uint32_t addressNet = 0;
    std::uint16_t port = 0;
    std::vector<std::uint8_t> bytes;
    char opcode() const { return bytes.size() > 2 ? static_cast<char>(bytes[2]) : '\0'; }
    std::uint8_t aux() const { return bytes.size() > 3 ? bytes[3] : 0; }
    PeerInfo record() const { return readPeerInfo(bytes).value_or(PeerInfo{}); }
};

struct ReceivedMessage {
    std::uint32_t id = 0;
    std::intptr_t wParam = 0;
    std::intptr_t lParam = 0;
    std::optional<CRouteInfo> route;  // a copy of the route record of 1031..1035
};

class TestOwner : public DatagramSender {
public:
    TestOwner() {
        EXPECT_TRUE(socket_.open());
        EXPECT_TRUE(socket_.bind(kEngineAddress, 0));
        queue_.setHandler([this](Message& m) { return handle(m); });
        queueThread_ = std::thread([this] { queue_.run(); });
    }
    ~TestOwner() {
        queue_.shutdown();
        queueThread_.join();
    }

    // What the engine works with.
    LinkEngineSite site() { return LinkEngineSite{*this, queue_, clock_}; }

    // DatagramSender: the site's send path (nothing while no device is chosen).
    void sendTo(std::uint32_t addressNet, std::uint16_t port, Bytes datagram) override {
        if (!deviceChosen) return;
        {
            std::lock_guard lock(mutex_);
            sent_.push_back({addressNet, port, {datagram.begin(), datagram.end()}});
        }
        changed_.notify_all();
        if (ipv4Octet(addressNet, 0) == 127) socket_.sendTo(addressNet, port, datagram);
    }
    MessageQueue& messageQueue() { return queue_; }

    // Sent packets.
    std::vector<SentPacket> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<SentPacket> sent(char opcode) const {
        std::vector<SentPacket> out;
        for (SentPacket& p : sent())
            if (p.opcode() == opcode) out.push_back(std::move(p));
        return out;
    }
    // Waits until at least n packets with this opcode were sent; returns them all.
    std::vector<SentPacket> waitForSent(char opcode, std::size_t n = 1) {
        std::unique_lock lock(mutex_);
        std::vector<SentPacket> out;
        changed_.wait_for(lock, kRealTimeout, [&] {
            out.clear();
            for (const SentPacket& p : sent_)
                if (p.opcode() == opcode) out.push_back(p);
            return out.size() >= n;
        });
        return out;
    }

    // Messages.
    std::vector<ReceivedMessage> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::vector<ReceivedMessage> messages(std::uint32_t id) const {
        std::vector<ReceivedMessage> out;
        for (ReceivedMessage& m : messages())
            if (m.id == id) out.push_back(std::move(m));
        return out;
    }
    std::vector<ReceivedMessage> waitForMessages(std::uint32_t id, std::size_t n = 1) {
        std::unique_lock lock(mutex_);
        std::vector<ReceivedMessage> out;
        changed_.wait_for(lock, kRealTimeout, [&] {
            out.clear();
            for (const ReceivedMessage& m : messages_)
                if (m.id == id) out.push_back(m);
            return out.size() >= n;
        });
        return out;
    }

    // Called on the queue's thread for every message, after it was recorded.
    std::function<void(Message&)> onMessage;

    ManualClock clock_;
    MacAddress gateway{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::atomic<bool> deviceChosen{true};

private:
    std::intptr_t handle(Message& m) {
        ReceivedMessage r{m.id, m.wParam, m.lParam, std::nullopt};
        if (m.id >= WM_ROUTE_TRANSMIT && m.id <= WM_RELAY_RECEIVE && m.lParam != 0) {
            r.route = *reinterpret_cast<const CRouteInfo*>(m.lParam);
        }
        {
            std::lock_guard lock(mutex_);
            messages_.push_back(r);
        }
        changed_.notify_all();
        if (onMessage) onMessage(m);
        return 0;
    }

    UdpSocket socket_;
    MessageQueue queue_{systemClock()};
    std::thread queueThread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<SentPacket> sent_;
    std::vector<ReceivedMessage> messages_;
};

// A UDP socket on loopback that plays the server or a peer.
class Endpoint {
public:
    explicit Endpoint(std::uint32_t addressNet) : address_(addressNet) {
        EXPECT_TRUE(socket_.open());
        EXPECT_TRUE(socket_.bind(addressNet, 0));
    }
    std::uint32_t address() const { return address_; }
    std::uint16_t port() const { return socket_.localPort(); }
    void sendTo(std::uint16_t enginePort, Bytes packet) {
        socket_.sendTo(kEngineAddress, enginePort, packet);
    }
    // The next datagram that reaches this endpoint, within the real-time bound.
    std::optional<std::vector<std::uint8_t>> receive() {
        std::vector<std::uint8_t> buffer(65536);
        const ReceiveResult r =
            socket_.receiveFrom(buffer, std::chrono::milliseconds(kRealTimeout));
        if (!r.received()) return std::nullopt;
        buffer.resize(r.byteCount);
        return buffer;
    }

private:
    std::uint32_t address_;
    UdpSocket socket_;
};

inline PeerInfo site(std::string name, std::uint32_t publicAddress, std::uint16_t publicPort) {
    PeerInfo p;
    p.name = SiteName(name);
    p.txChannelCount = 8;
    p.rxChannelCount = 8;
    p.publicAddress = publicAddress;
    p.publicPort = publicPort;
    return p;
}

// An open engine with its test owner, the server and a peer; the site logs in as "SiteA".
class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(engine.open(owner.site(), kEngineAddress, 0));
    }
    void TearDown() override { engine.stop(); }

    LoginDevice device(std::string name = "SiteA") const {
        return LoginDevice{std::move(name), kDeviceAddress, 8, 4, owner.gateway};
    }
    // login() and the first 'e'.
    void startLogin() {
        engine.login(device(), serverEndpoint());
        ASSERT_EQ(owner.waitForSent('e').size(), 1u);
    }
    UdpEndpoint serverEndpoint() const { return {server.address(), server.port()}; }
    // The record the server registers for this site.
    PeerInfo registeredOwn() const {
        PeerInfo own = engine.ownRecord();
        own.publicAddress = kEngineAddress;
        own.publicPort = engine.port();
        return own;
    }
    void sendFrom(Endpoint& from, Bytes packet) { from.sendTo(engine.port(), packet); }
    // Waits until `started` waits have begun on the test clock in all and exactly `blocked` of
    // them are still blocked (a wait that its event ended counts until its thread has left
    // the clock, so this is how a test knows which threads sit in which wait).
    void settle(std::uint64_t started, std::size_t blocked) {
        ASSERT_TRUE(owner.clock_.waitForWaitsStarted(started));
        const auto deadline = std::chrono::steady_clock::now() + kRealTimeout;
        while (owner.clock_.blockedCount() != blocked) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waiters did not settle";
            std::this_thread::sleep_for(1ms);
        }
    }
    // Logs in and waits for the answer's 1042; then only the keep-alive thread waits (the
    // login thread's one wait and the keep-alive's first have begun).
    void loggedIn() {
        startLogin();
        sendFrom(server, build(Opcode::LoginAccepted, 0, registeredOwn()));
        ASSERT_EQ(owner.waitForMessages(WM_LOGIN_ADDRESS).size(), 1u);
        ASSERT_TRUE(engine.loggedIn());
        settle(2, 1);
    }
    void sendList(const std::vector<PeerInfo>& records) {
        sendFrom(server, buildClientList(records));
    }
    // The server forwards `requester`'s connect request for the LAN path: this site answers
    // it with one probe to the requester's LAN address and is linking to it from then on (a
    // probe or probe answer from its public address may make the link).
    void linkingTo(const PeerInfo& requester) {
        const std::size_t probes = owner.sent('l').size();
        sendFrom(server, build(Opcode::ConnectRequest, kReachModeLan, requester));
        ASSERT_GE(owner.waitForSent('l', probes + 1).size(), probes + 1);
    }
    // Every datagram sent to the engine from `from` before this call has been handled when it
    // returns: the receive thread handles datagrams in order, and a 'z' is always answered.
    void sync(Endpoint& from) {
        const std::size_t answers = owner.sent('{').size();
        sendFrom(from, build(Opcode::LinkKeepAlive, 0, PeerInfo{}));
        ASSERT_EQ(owner.waitForSent('{', answers + 1).size(), answers + 1);
    }

    TestOwner owner;
    LinkEngine engine;
    Endpoint server{kServerAddress};
    Endpoint peer{kPeerAddress};
    Endpoint stranger{kStrangerAddress};
};

}  // namespace brisel::test
