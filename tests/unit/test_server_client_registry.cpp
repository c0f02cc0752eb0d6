#include <gtest/gtest.h>

#include "common/wire/ipv4_address.h"
#include "common/wire/packet.h"
#include "server/client_registry.h"

namespace brisel {
namespace {

const std::uint32_t kSiteA = ipv4FromOctets(198, 51, 100, 1);
const std::uint32_t kSiteB = ipv4FromOctets(198, 51, 100, 2);

PeerInfo record(const char* name, std::uint32_t address, std::uint16_t port, Tick lastSeen) {
    PeerInfo r;
    r.name = SiteName(name);
    r.publicAddress = address;
    r.publicPort = port;
    r.lastSeen = lastSeen;
    return r;
}

TEST(ServerClientRegistry, LoginKeepsTheFirstRecordOfAName) {
    ClientRegistry registry;
    PeerInfo first = record("alpha", kSiteA, 5000, 10);
    first.enginePort = 14340;
    EXPECT_EQ(registry.login(first), ClientRegistry::LoginResult::Added);
    PeerInfo again = record("alpha", kSiteB, 6000, 20);
    again.enginePort = 14399;
    EXPECT_EQ(registry.login(again), ClientRegistry::LoginResult::Duplicate);
    ASSERT_EQ(registry.count(), 1u);
    EXPECT_EQ(*registry.find(SiteName("alpha")), first);
}

// A login of a registered name from its registered address is a retry whose answer was lost: it
// refreshes lastSeen and the public port and keeps the rest of the record.
TEST(ServerClientRegistry, ALoginRetryFromTheRegisteredAddressRefreshesTheRecord) {
    ClientRegistry registry;
    PeerInfo first = record("alpha", kSiteA, 5000, 10);
    first.enginePort = 14340;
    ASSERT_EQ(registry.login(first), ClientRegistry::LoginResult::Added);
    PeerInfo retry = record("alpha", kSiteA, 5002, 30);
    retry.enginePort = 14399;
    EXPECT_EQ(registry.login(retry), ClientRegistry::LoginResult::Retry);
    ASSERT_EQ(registry.count(), 1u);
    PeerInfo expected = first;
    expected.publicPort = 5002;
    expected.lastSeen = 30;
    EXPECT_EQ(*registry.find(SiteName("alpha")), expected);
}

TEST(ServerClientRegistry, SenderCheckComparesTheAddressNotThePort) {
    ClientRegistry registry;
    registry.login(record("alpha", kSiteA, 5000, 0));
    EXPECT_TRUE(registry.isRegisteredSender(SiteName("alpha"), kSiteA));
    EXPECT_FALSE(registry.isRegisteredSender(SiteName("alpha"), kSiteB));
    EXPECT_FALSE(registry.isRegisteredSender(SiteName("beta"), kSiteA));

    // A logout from another address is ignored; from the right one it removes the record.
    EXPECT_FALSE(registry.logout(SiteName("alpha"), kSiteB).has_value());
    EXPECT_EQ(registry.count(), 1u);
    const std::optional<PeerInfo> removed = registry.logout(SiteName("alpha"), kSiteA);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(removed->publicPort, 5000);
    EXPECT_EQ(registry.count(), 0u);
}

// A connect request's one lookup: the sender check of the requester and the target's public
// address and port, as isRegisteredSender() and find() give them.
TEST(ServerClientRegistry, ConnectLookupChecksTheSenderThenFindsTheTarget) {
    ClientRegistry registry;
    ASSERT_EQ(registry.login(record("alpha", kSiteA, 5000, 10)), ClientRegistry::LoginResult::Added);
    ASSERT_EQ(registry.login(record("beta", kSiteB, 6000, 10)), ClientRegistry::LoginResult::Added);
    struct Case {
        const char* what;
        const char* requester;
        std::uint32_t sourceNet;
        const char* target;
        bool senderRegistered;
        std::optional<Endpoint> target_;
    };
    const Case cases[] = {
        {"registered sender, registered target", "alpha", kSiteA, "beta", true, Endpoint{kSiteB, 6000}},
        {"the other way", "beta", kSiteB, "alpha", true, Endpoint{kSiteA, 5000}},
        {"a target not registered", "alpha", kSiteA, "gamma", true, std::nullopt},
        {"a requester not registered", "gamma", kSiteA, "beta", false, std::nullopt},
        {"a requester from another address", "alpha", kSiteB, "beta", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ClientRegistry::ConnectLookup found =
            registry.connectLookup(SiteName(c.requester), c.sourceNet, SiteName(c.target));
        EXPECT_EQ(found.senderRegistered, c.senderRegistered);
        EXPECT_EQ(found.senderRegistered,
                  registry.isRegisteredSender(SiteName(c.requester), c.sourceNet));
        EXPECT_EQ(found.target, c.target_);
    }
    // A port that changed is the one given.
    registry.keepAlive(record("beta", kSiteB, 6001, 20), kSiteB, 6001, 20);
    EXPECT_EQ(registry.connectLookup(SiteName("alpha"), kSiteA, SiteName("beta")).target,
              (Endpoint{kSiteB, 6001}));
}

TEST(ServerClientRegistry, KeepAliveRefreshesPortAndReportsANewPeerPortOnce) {
    ClientRegistry registry;
    registry.login(record("alpha", kSiteA, 5000, 0));

    PeerInfo packet = record("alpha", 0, 0, 0);
    packet.peerAddress = ipv4FromOctets(203, 0, 113, 9);
    packet.peerPort = 40000;
    auto first = registry.keepAlive(packet, kSiteA, 5001, 900);
    EXPECT_TRUE(first.found);
    ASSERT_TRUE(first.peerPortChanged.has_value());
    EXPECT_EQ(first.peerPortChanged->peerPort, 40000);
    EXPECT_EQ(first.peerPortChanged->peerAddress, packet.peerAddress);

    auto second = registry.keepAlive(packet, kSiteA, 5001, 950);
    EXPECT_TRUE(second.found);
    EXPECT_FALSE(second.peerPortChanged.has_value());

    const PeerInfo now = *registry.find(SiteName("alpha"));
    EXPECT_EQ(now.publicAddress, kSiteA);  // never changed by a keep-alive
    EXPECT_EQ(now.publicPort, 5001);
    EXPECT_EQ(now.lastSeen, 950u);

    // A keep-alive from a foreign address or for an unknown name changes nothing.
    EXPECT_FALSE(registry.keepAlive(packet, kSiteB, 7, 5000).found);
    EXPECT_FALSE(registry.keepAlive(record("ghost", 0, 0, 0), kSiteA, 7, 5000).found);
    EXPECT_EQ(registry.find(SiteName("alpha"))->lastSeen, 950u);
}

TEST(ServerClientRegistry, AddressReportAdoptsEvenUnchangedValues) {
    ClientRegistry registry;
    registry.login(record("alpha", kSiteA, 5000, 0));
    PeerInfo packet = record("alpha", 0, 0, 0);
    packet.peerAddress = ipv4FromOctets(203, 0, 113, 9);
    packet.peerPort = 40000;
    ASSERT_TRUE(registry.reportAddress(packet, kSiteA).has_value());
    const std::optional<PeerInfo> again = registry.reportAddress(packet, kSiteA);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->peerPort, 40000);
    EXPECT_FALSE(registry.reportAddress(packet, kSiteB).has_value());
}

TEST(ServerClientRegistry, TimeOutAtAnAgeOf24600Ms) {
    struct Case {
        Tick lastSeen;
        Tick now;
        bool removed;
    } cases[] = {
        {1000, 1000 + 24599, false},
        {1000, 1000 + 24600, true},
        {1000, 1000 + 100000, true},
        {0xFFFFF000u, 0xFFFFF000u + 24599, false},  // across the wrap of the tick
        {0xFFFFF000u, 0xFFFFF000u + 24600, true},
        // A keep-alive handled after the watcher read the clock and before it took the lock.
        {1003, 1000, false},
    };
    for (const Case& c : cases) {
        ClientRegistry registry;
        registry.login(record("alpha", kSiteA, 5000, c.lastSeen));
        EXPECT_EQ(registry.removeTimedOut(c.now).size(), c.removed ? 1u : 0u)
            << c.lastSeen << " " << c.now;
    }
}

TEST(ServerClientRegistry, TimeOutsRemoveInOrderAndKeepTheRest) {
    ClientRegistry registry;
    registry.login(record("a", kSiteA, 1, 0));
    registry.login(record("b", kSiteA, 2, 0));
    registry.login(record("keep", kSiteA, 3, 20000));
    registry.login(record("c", kSiteA, 4, 0));
    const std::vector<PeerInfo> removed = registry.removeTimedOut(30000);
    ASSERT_EQ(removed.size(), 3u);
    EXPECT_EQ(removed[0].name.str(), "a");
    EXPECT_EQ(removed[1].name.str(), "b");
    EXPECT_EQ(removed[2].name.str(), "c");
    const std::vector<PeerInfo> left = registry.snapshot();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].name.str(), "keep");
}

TEST(ServerClientRegistry, ClientListGoesToEveryClientInRegistryOrder) {
    ClientRegistry registry;
    EXPECT_TRUE(registry.clientList().destinations.empty());
    registry.login(record("a", kSiteA, 1, 0));
    registry.login(record("b", kSiteB, 2, 0));
    registry.login(record("c", kSiteA, 3, 0));
    const ClientListBroadcast list = registry.clientList();
    ASSERT_EQ(list.datagram.size(), 360u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(list.datagram[120 * i + 2], 'h');
        EXPECT_EQ(list.datagram[120 * i + 3], 3);
    }
    EXPECT_EQ(list.destinations, (std::vector<Endpoint>{{kSiteA, 1}, {kSiteB, 2}, {kSiteA, 3}}));
    EXPECT_EQ(parseClientList(list.datagram)[1].name.str(), "b");
}

// Names are looked up through an index: after removals in the middle and at the front, every
// name still leads to its own record, and a removed name to none.
TEST(ServerClientRegistry, LookupsFollowTheRecordsAcrossRemovals) {
    ClientRegistry registry;
    for (std::uint16_t i = 0; i < 6; ++i) {
        const std::string name(1, static_cast<char>('a' + i));
        registry.login(record(name.c_str(), kSiteA, static_cast<std::uint16_t>(100 + i), 0));
    }
    registry.keepAlive(record("c", 0, 0, 0), kSiteA, 102, 30000);
    registry.keepAlive(record("e", 0, 0, 0), kSiteA, 104, 30000);
    ASSERT_TRUE(registry.logout(SiteName("b"), kSiteA).has_value());
    ASSERT_EQ(registry.removeTimedOut(30000).size(), 3u);  // a, d, f
    ASSERT_EQ(registry.login(record("a", kSiteB, 200, 30000)), ClientRegistry::LoginResult::Added);

    struct Case {
        const char* name;
        bool present;
        std::uint16_t port;
    };
    for (const Case& c : {Case{"a", true, 200}, Case{"b", false, 0}, Case{"c", true, 102},
                          Case{"d", false, 0}, Case{"e", true, 104}, Case{"f", false, 0}}) {
        const std::optional<PeerInfo> found = registry.find(SiteName(c.name));
        ASSERT_EQ(found.has_value(), c.present) << c.name;
        if (!c.present) continue;
        EXPECT_EQ(found->name.str(), c.name);
        EXPECT_EQ(found->publicPort, c.port) << c.name;
    }
    // A keep-alive from a new port changes its own record only.
    EXPECT_TRUE(registry.keepAlive(record("e", 0, 0, 0), kSiteA, 999, 30001).found);
    const std::vector<PeerInfo> left = registry.snapshot();
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].name.str(), "c");
    EXPECT_EQ(left[0].publicPort, 102);
    EXPECT_EQ(left[1].name.str(), "e");
    EXPECT_EQ(left[1].publicPort, 999);
    EXPECT_EQ(left[2].name.str(), "a");
    EXPECT_FALSE(registry.isRegisteredSender(SiteName("a"), kSiteA));
    EXPECT_TRUE(registry.isRegisteredSender(SiteName("a"), kSiteB));

    registry.clear();
    EXPECT_FALSE(registry.find(SiteName("c")).has_value());
    EXPECT_EQ(registry.login(record("c", kSiteA, 1, 0)), ClientRegistry::LoginResult::Added);
}

// Site i's own public address (no two sites share one, so no address's bounds are reached).
std::uint32_t siteAddress(std::size_t i) {
    return ipv4FromOctets(10, static_cast<std::uint8_t>(i / 250), static_cast<std::uint8_t>(i % 250), 1);
}

// The registry never holds more records than one 'h' datagram can carry.
TEST(ServerClientRegistry, RefusesLoginsBeyondOneListDatagram) {
    ClientRegistry registry;
    ASSERT_EQ(registry.maxClients(), 545u);
    for (std::size_t i = 0; i < 545; ++i) {
        ASSERT_EQ(registry.login(record(("site" + std::to_string(i)).c_str(), siteAddress(i), 1, 0)),
                  ClientRegistry::LoginResult::Added);
    }
    EXPECT_EQ(registry.login(record("one-too-many", siteAddress(600), 1, 0)),
              ClientRegistry::LoginResult::Full);
    EXPECT_EQ(registry.login(record("site7", kSiteB, 1, 0)),
              ClientRegistry::LoginResult::Duplicate);
    EXPECT_EQ(registry.login(record("site7", siteAddress(7), 2, 0)),
              ClientRegistry::LoginResult::Retry);
    EXPECT_EQ(registry.count(), 545u);
    const ClientListBroadcast list = registry.clientList();
    EXPECT_EQ(list.datagram.size(), 65400u);  // within the 65,507 bytes of one UDP datagram
    EXPECT_EQ(list.datagram[3], 545 & 0xFF);
    // A removal makes room again.
    ASSERT_TRUE(registry.logout(SiteName("site0"), siteAddress(0)).has_value());
    EXPECT_EQ(registry.login(record("one-too-many", siteAddress(600), 1, 0)),
              ClientRegistry::LoginResult::Added);
}

// One public address holds at most namesPerAddress names, however many it makes up; the names
// it frees are free for it again, and other addresses are not touched by its bound.
TEST(ServerClientRegistry, OneAddressHoldsAtMostItsNames) {
    ClientRegistry registry(kMaxClientListEntries, RegistryLimits{3, 1000});
    Tick now = 0;
    for (const char* name : {"a1", "a2", "a3"}) {
        ASSERT_EQ(registry.login(record(name, kSiteA, 1, now++)), ClientRegistry::LoginResult::Added);
    }
    EXPECT_EQ(registry.login(record("a4", kSiteA, 1, now++)),
              ClientRegistry::LoginResult::TooManyNames);
    EXPECT_EQ(registry.login(record("a2", kSiteA, 2, now++)), ClientRegistry::LoginResult::Retry);
    EXPECT_EQ(registry.login(record("b1", kSiteB, 1, now++)), ClientRegistry::LoginResult::Added);
    EXPECT_EQ(registry.namesAt(kSiteA), 3u);
    EXPECT_EQ(registry.namesAt(kSiteB), 1u);
    // Every way out frees a name: a logout, a time-out, the clear command.
    ASSERT_TRUE(registry.logout(SiteName("a1"), kSiteA));
    EXPECT_EQ(registry.login(record("a4", kSiteA, 1, now++)), ClientRegistry::LoginResult::Added);
    // a3, a2 and b1 time out; a4, the youngest, stays.
    EXPECT_EQ(registry.removeTimedOut(kClientTimeoutMs + 5).size(), 3u);
    EXPECT_EQ(registry.namesAt(kSiteA), 1u);
    registry.clear();
    EXPECT_EQ(registry.namesAt(kSiteA), 0u);
    EXPECT_EQ(registry.login(record("a5", kSiteA, 1, now++)), ClientRegistry::LoginResult::Added);
}

// Each address has loginsPerSecondPerAddress login attempts in a second (retries and refused
// attempts count); the next second it has them again. Another address is not slowed by it.
TEST(ServerClientRegistry, OneAddressHasItsLoginsOfTheSecond) {
    ClientRegistry registry(kMaxClientListEntries, RegistryLimits{100, 3});
    const Tick start = 0xFFFFFF00u;  // the seconds across the tick's wrap
    EXPECT_EQ(registry.login(record("a1", kSiteA, 1, start)), ClientRegistry::LoginResult::Added);
    EXPECT_EQ(registry.login(record("a1", kSiteA, 1, start + 10)),
              ClientRegistry::LoginResult::Retry);
    EXPECT_EQ(registry.login(record("b1", kSiteA, 1, start + 20)),
              ClientRegistry::LoginResult::Added);
    EXPECT_EQ(registry.login(record("c1", kSiteA, 1, start + 999)),
              ClientRegistry::LoginResult::TooFast);
    EXPECT_FALSE(registry.find(SiteName("c1")));
    EXPECT_EQ(registry.login(record("x1", kSiteB, 1, start + 999)),
              ClientRegistry::LoginResult::Added);
    EXPECT_EQ(registry.login(record("c1", kSiteA, 1, start + 1000)),
              ClientRegistry::LoginResult::Added);
}

// With more addresses trying at once than windows are kept, the new ones go unchecked: the
// memory stays bounded and forged addresses cannot lock out a real one by filling the windows.
TEST(ServerClientRegistry, TheLoginWindowsStayBounded) {
    ClientRegistry registry(kMaxClientListEntries, RegistryLimits{16, 1});
    for (std::size_t i = 0; i < kMaxLoginWindows; ++i) {
        // A refused attempt (the name is taken) still opens its address's window.
        registry.login(record("taken", siteAddress(i), 1, 5));
    }
    EXPECT_EQ(registry.login(record("real", kSiteA, 1, 6)), ClientRegistry::LoginResult::Added);
    EXPECT_EQ(registry.login(record("real2", kSiteA, 1, 7)), ClientRegistry::LoginResult::Added);
    // A second later the old windows are dropped and the address is checked again.
    EXPECT_EQ(registry.login(record("real3", kSiteA, 1, 1006)), ClientRegistry::LoginResult::Added);
    EXPECT_EQ(registry.login(record("real4", kSiteA, 1, 1007)), ClientRegistry::LoginResult::TooFast);
}

}  // namespace
}  // namespace brisel
