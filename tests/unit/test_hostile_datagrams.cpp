// Datagrams of every length from 0 to 2000 bytes with every opcode byte, against the server's
// service socket and the client's engine socket (through their dispatchers): nothing crashes
// (the sanitizers watch every read), nothing hangs, and valid traffic afterwards is handled
// exactly as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "client/client_messages.h"
#include "client/link_engine.h"
#include "common/wire/ipv4_address.h"
#include "common/wire/packet.h"
#include "common/platform/clock.h"
#include "common/platform/message_queue.h"
#include "server/client_registry.h"
#include "server/relay_slots.h"
#include "server/rendezvous_service.h"
#include "tests/unit/recording_sender.h"

namespace brisel {
namespace {

constexpr std::size_t kLongest = 2000;

PeerInfo siteRecord(const char* name) {
    PeerInfo p;
    p.name = SiteName(name);
    p.txChannelCount = 8;
    p.rxChannelCount = 8;
    p.enginePort = 14350;
    return p;
}

// Every opcode byte and every length: 'p','r', the opcode, aux 0xFF, then the sender's record
// where it fits, then a byte pattern (a 'h' list names the sender in its first entry, then
// sites with pattern names).
template <class Handle>
void storm(const PeerInfo& sender, Handle handle) {
    const BasicPacket head = build(Opcode::KeepAlive, 0, sender);
    std::vector<std::uint8_t> longest(kLongest);
    for (unsigned opcode = 0; opcode < 256; ++opcode) {
        for (std::size_t i = 0; i < kLongest; ++i) {
            longest[i] = i < head.size() ? head[i] : static_cast<std::uint8_t>(i * 7 + opcode);
        }
        longest[2] = static_cast<std::uint8_t>(opcode);
        longest[3] = 0xFF;  // a list's count, a connect's reach mode
        for (std::size_t length = 0; length <= kLongest; ++length) {
            // A fresh buffer of exactly this length, so that any read past it is reported.
            std::vector<std::uint8_t> datagram(
                longest.begin(), longest.begin() + static_cast<std::ptrdiff_t>(length));
            handle(datagram);
        }
    }
}

TEST(HostileDatagrams, ServiceSocketTakesEveryLengthAndOpcodeAndStillServes) {
    ManualClock clock(1000);
    MessageQueue queue;
    ClientRegistry registry;
    test::RecordingSender device;
    test::RecordingSender out;
    RelaySlots relay(registry, queue, device, clock, [](const std::string&) {});
    RendezvousService service(registry, queue, clock, &relay);
    const std::uint32_t alpha = ipv4FromOctets(198, 51, 100, 1);
    const std::uint32_t beta = ipv4FromOctets(198, 51, 100, 2);

    service.handleDatagram(build(Opcode::Login, 0, siteRecord("alpha")), alpha, 14350, out);
    ASSERT_EQ(registry.count(), 1u);
    // From another address with alpha's name: a duplicate login, and every other kind stopped
    // by the sender check.
    storm(siteRecord("alpha"),
          [&](std::vector<std::uint8_t>& d) { service.handleDatagram(d, beta, 14351, out); });
    ASSERT_EQ(registry.count(), 1u);
    EXPECT_EQ(registry.find(SiteName("alpha"))->publicAddress, alpha);
    EXPECT_EQ(registry.find(SiteName("alpha"))->publicPort, 14350);
    // From alpha itself, every kind but the logout (which would end the session): relay
    // requests are refused (no relay device), releases name no slot in use.
    storm(siteRecord("alpha"), [&](std::vector<std::uint8_t>& d) {
        if (d.size() > 2 && d[2] == 'f') return;
        service.handleDatagram(d, alpha, 14350, out);
        out.sent.clear();
    });
    ASSERT_EQ(registry.count(), 1u);
    EXPECT_EQ(registry.find(SiteName("alpha"))->publicAddress, alpha);
    EXPECT_TRUE(device.sent.empty());  // no relay device chosen: nothing is written
    EXPECT_EQ(relay.slotMask(), 0u);

    // Valid traffic afterwards: a login is answered and both sites are listed to both (a second
    // later: the storm spent the logins of its second from both addresses).
    clock.advance(kLoginWindowMs);
    out.sent.clear();
    service.handleDatagram(build(Opcode::Login, 0, siteRecord("gamma")), beta, 14352, out);
    ASSERT_EQ(out.sent.size(), 3u);
    EXPECT_EQ(out.sent[0].bytes[2], 'g');
    EXPECT_EQ(out.sent[1].bytes.size(), 240u);
    EXPECT_EQ(readClientListEntry(out.sent[1].bytes, 0)->name, SiteName("alpha"));
    EXPECT_EQ(readClientListEntry(out.sent[1].bytes, 1)->name, SiteName("gamma"));
}

class StormOwner final : public DatagramSender {
public:
    StormOwner() {
        queue_.setHandler([this](Message& m) {
            std::lock_guard lock(mutex_);
            messages_.push_back(m.id);
            if (m.id >= WM_ROUTE_TRANSMIT && m.id <= WM_RELAY_RECEIVE && m.lParam != 0)
                lastRoute_ = *reinterpret_cast<const CRouteInfo*>(m.lParam);
            return std::intptr_t{0};
        });
        thread_ = std::thread([this] { queue_.run(); });
    }
    ~StormOwner() {
        queue_.shutdown();
        thread_.join();
    }
    void sendTo(std::uint32_t, std::uint16_t, Bytes datagram) override {
        EXPECT_TRUE(check(datagram).has_value());
        sends_.fetch_add(1);
    }
    LinkEngineSite site() { return LinkEngineSite{*this, queue_, clock_}; }

    std::vector<std::uint32_t> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    CRouteInfo lastRoute() {
        std::lock_guard lock(mutex_);
        return lastRoute_;
    }
    std::atomic<std::size_t> sends_{0};

private:
    ManualClock clock_{1000};
    MessageQueue queue_{systemClock()};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::uint32_t> messages_;
    CRouteInfo lastRoute_;
};

TEST(HostileDatagrams, EngineSocketTakesEveryLengthAndOpcodeAndStillServes) {
    const std::uint32_t server = ipv4FromOctets(198, 51, 100, 1);
    const std::uint32_t stranger = ipv4FromOctets(203, 0, 113, 9);
    StormOwner owner;
    LinkEngine engine;
    ASSERT_TRUE(engine.open(owner.site(), ipv4FromOctets(127, 0, 0, 1), 0));
    LoginDevice device;
    device.name = "alpha";
    engine.login(device, UdpEndpoint{server, 7002});

    storm(siteRecord("beta"),
          [&](std::vector<std::uint8_t>& d) { engine.handleDatagram(d, stranger, 40000); });
    EXPECT_FALSE(engine.loggedIn());
    EXPECT_TRUE(engine.peerList().empty());
    storm(siteRecord("beta"),
          [&](std::vector<std::uint8_t>& d) { engine.handleDatagram(d, server, 7002); });
    EXPECT_TRUE(engine.loggedIn());  // the storm's 'g' came from the server

    // Valid traffic afterwards: a list replaces the peers, a route reaches the dialog whole.
    const std::vector<PeerInfo> sites = {siteRecord("alpha"), siteRecord("gamma")};
    std::vector<std::uint8_t> list = buildClientList(sites);
    engine.handleDatagram(list, server, 7002);
    std::vector<std::string> names;
    for (const PeerInfo& p : engine.peerList()) names.push_back(p.name.str());
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "gamma"}));
    CRouteInfo route;
    route.txName = SiteName("gamma");
    route.rxName = SiteName("alpha");
    route.txChannelCount = 2;
    route.txChannels = {1, 2};
    route.txPort = 14367;
    RoutePacket v = build(Opcode::RelayAnswerReceiver, 0, PeerInfo{}, route);
    engine.handleDatagram(v, server, 7002);
    std::vector<std::uint32_t> messages = owner.messages();
    std::erase(messages, WM_LINK_STATE);  // the relay's link-state notice may come either side
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), WM_RELAY_RECEIVE);
    EXPECT_EQ(owner.lastRoute(), route);

    engine.stop();  // ends the responders that the storm's connect requests started
    EXPECT_FALSE(engine.isOpen());
}

}  // namespace
}  // namespace brisel
