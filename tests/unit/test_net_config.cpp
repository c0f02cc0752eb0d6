/*
 * Checks how the PC's network adapters are listed, classified and chosen, and how the gateway's
 * details are found. Choice, classification and the two /proc parsers run on data written out in
 * the tests, so their results do not depend on the machine. The last two tests do query the
 * running system: they expect a loopback interface named "lo" and otherwise assert only what holds
 * on differently equipped hosts.
 */
#include <gtest/gtest.h>
#include <linux/if_arp.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/wire/ipv4_address.h"
#include "common/platform/net_config.h"

namespace brisel {
namespace {

AdapterInfo adapter(std::string name, unsigned index, AdapterKind kind, const char* address,
                    const char* gateway = "0.0.0.0") {
    AdapterInfo a;
    a.name = std::move(name);
    a.index = index;
    a.kind = kind;
    // The index becomes the last MAC byte, which lets a test tell whose MAC was returned: index 7
    // gives 02:00:00:00:00:07.
    a.mac = {0x02, 0, 0, 0, 0, static_cast<std::uint8_t>(index)};
    a.macLength = 6;
    a.addressNet = parseIpv4(address).value();
    a.gatewayNet = parseIpv4(gateway).value();
    return a;
}

// The choice depends on list order, kind and address together: the last entry wins only among
// Ethernet adapters with a nonzero address. A gateway is not required, as the rows without one
// still yield eth0.
TEST(ChooseAdapter, LastQualifyingEthernetAdapterWins) {
    using K = AdapterKind;
    struct Case {
        const char* what;
        std::vector<AdapterInfo> adapters;
        // Empty when no adapter may be chosen.
        std::optional<std::string> chosen;
    };
    const std::vector<Case> cases = {
        {"two Ethernet adapters: the later one",
         {adapter("lo", 1, K::Loopback, "127.0.0.1"),
          adapter("eth0", 2, K::Ethernet, "192.168.1.10", "192.168.1.1"),
          adapter("eth1", 3, K::Ethernet, "10.0.0.5", "10.0.0.1")},
         "eth1"},
        {"only wireless: none",
         {adapter("lo", 1, K::Loopback, "127.0.0.1"),
          adapter("wlan0", 2, K::Wireless, "192.168.1.20", "192.168.1.1")},
         std::nullopt},
        {"a later adapter without an address is skipped",
         {adapter("eth0", 2, K::Ethernet, "192.168.1.10"),
          adapter("eth1", 3, K::Ethernet, "0.0.0.0")},
         "eth0"},
        {"loopback and tunnels are never chosen, even last",
         {adapter("eth0", 2, K::Ethernet, "192.168.1.10"),
          adapter("tun0", 3, K::Tunnel, "10.8.0.2"), adapter("lo", 4, K::Loopback, "127.0.0.1"),
          adapter("ppp0", 5, K::Other, "10.64.0.1")},
         "eth0"},
        {"nothing with an address", {adapter("eth0", 2, K::Ethernet, "0.0.0.0")}, std::nullopt},
        {"empty list", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto chosen = chooseAdapter(c.adapters);
        // Has to be an ASSERT: it ends the test on a mismatch, so the dereference of c.chosen
        // below is reached only when both sides hold a value.
        ASSERT_EQ(chosen.has_value(), c.chosen.has_value());
        if (chosen) {
            EXPECT_EQ(chosen->name, *c.chosen);
        }
    }
}

// Both adapters qualify and differ in every field, so a result that mixed the address of one with
// the gateway or MAC of the other would show.
TEST(ChooseAdapter, ChosenAdapterCarriesItsOwnGatewayAndMac) {
    auto chosen =
        chooseAdapter({adapter("eth0", 2, AdapterKind::Ethernet, "192.168.1.10", "192.168.1.1"),
                       adapter("eth1", 7, AdapterKind::Ethernet, "10.0.0.5", "10.0.0.1")});
    ASSERT_TRUE(chosen);
    EXPECT_EQ(formatIpv4(chosen->addressNet), "10.0.0.5");
    EXPECT_EQ(formatIpv4(chosen->gatewayNet), "10.0.0.1");
    EXPECT_EQ(chosen->mac[5], 7);
}

// Hardware type alone does not settle the kind. ARPHRD_ETHER appears below as Ethernet, Wireless
// and Tunnel, depending on the link kind and the wireless flag, so a tap device is not taken for a
// real Ethernet port.
TEST(ClassifyAdapter, KindFromHardwareTypeLinkKindAndWireless) {
    struct Case {
        LinkTraits traits;
        AdapterKind kind;
    };
    const std::vector<Case> cases = {
        {{ARPHRD_ETHER, "", false}, AdapterKind::Ethernet},      // a plain NIC
        {{ARPHRD_ETHER, "veth", false}, AdapterKind::Ethernet},  // test hosts
        {{ARPHRD_ETHER, "bridge", false}, AdapterKind::Ethernet},
        {{ARPHRD_ETHER, "vlan", false}, AdapterKind::Ethernet},
        {{ARPHRD_ETHER, "", true}, AdapterKind::Wireless},  // wlan0
        {{ARPHRD_IEEE80211_RADIOTAP, "", false}, AdapterKind::Wireless},
        {{ARPHRD_ETHER, "tun", false}, AdapterKind::Tunnel},  // a tap device
        {{ARPHRD_NONE, "tun", false}, AdapterKind::Tunnel},   // a tun device
        {{ARPHRD_NONE, "wireguard", false}, AdapterKind::Tunnel},
        {{ARPHRD_ETHER, "vxlan", false}, AdapterKind::Tunnel},
        {{ARPHRD_IPGRE, "gre", false}, AdapterKind::Tunnel},
        {{ARPHRD_SIT, "sit", false}, AdapterKind::Tunnel},
        {{ARPHRD_LOOPBACK, "", false}, AdapterKind::Loopback},
        {{ARPHRD_PPP, "ppp", false}, AdapterKind::Other},
        {{ARPHRD_INFINIBAND, "", false}, AdapterKind::Other},
    };
    for (const Case& c : cases) {
        // The rows have no title, so the trace is put together from the traits themselves.
        SCOPED_TRACE(std::to_string(c.traits.arphrdType) + " " + c.traits.linkKind +
                     (c.traits.wireless ? " wireless" : ""));
        EXPECT_EQ(classifyAdapter(c.traits), c.kind);
    }
}

// Addresses in /proc/net/route are hexadecimal with the bytes reversed on little-endian machines:
// 010200C0 reads back to front as C0 00 02 01, which is 192.0.2.1. Flag 1 means up and 2 means via
// a gateway, so only rows with both, 0003, count. Malformed rows are skipped without ending the
// parse.
TEST(ProcNetRoute, DefaultRoutesWithGatewaysInFileOrder) {
    const std::string text =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"    // on-link subnet
        "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"  // default
        "eth1\t00000000\t0100000A\t0003\t0\t0\t50\t00000000\t0\t0\t0\n"   // default
        "eth2\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"    // not up
        "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"    // no gateway
        "garbage line\n"
        "eth3\t00000000\tZZZZZZZZ\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
    const auto routes = parseProcNetRoute(text);
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0].ifname, "eth0");
    EXPECT_EQ(routes[0].gatewayNet, ipv4FromOctets(192, 0, 2, 1));
    // The metric is decimal, unlike the addresses; read as hexadecimal it would be 256. It does
    // not sort the result either: eth0 with 100 stays ahead of eth1 with 50.
    EXPECT_EQ(routes[0].metric, 100u);
    EXPECT_EQ(routes[1].ifname, "eth1");
    EXPECT_EQ(routes[1].gatewayNet, ipv4FromOctets(10, 0, 0, 1));
}

// The same address appears on two interfaces, once unresolved (flags 0x0) and once complete (0x2).
// The address alone must therefore not be enough when an interface is named.
TEST(ProcNetArp, OnlyCompleteEntryOfTheAddressAndInterface) {
    const std::string text =
        "IP address       HW type     Flags       HW address            Mask     Device\n"
        "192.168.1.1      0x1         0x0         00:00:00:00:00:00     *        eth0\n"
        "192.168.1.1      0x1         0x2         02:b1:00:00:01:01     *        eth1\n"
        "192.168.1.7      0x1         0x2         02:aa:bb:cc:dd:ee     *        eth0\n";
    const auto gw = ipv4FromOctets(192, 168, 1, 1);
    EXPECT_EQ(parseProcNetArp(text, gw, "eth0"), std::nullopt);  // incomplete there
    EXPECT_EQ(parseProcNetArp(text, gw, "eth1"), (MacAddress{0x02, 0xb1, 0x00, 0x00, 0x01, 0x01}));
    // An empty interface name matches any device, but the incomplete eth0 entry that comes first
    // is still passed over.
    EXPECT_EQ(parseProcNetArp(text, gw, ""), (MacAddress{0x02, 0xb1, 0x00, 0x00, 0x01, 0x01}));
    EXPECT_EQ(parseProcNetArp(text, ipv4FromOctets(192, 168, 1, 9), ""), std::nullopt);
}

// Reads the adapters of the machine running the test, so only loopback has known values. Indexes
// must rise strictly, which also rules out the same index twice.
TEST(ListAdapters, LoopbackIsListedAndTheOrderIsTheIndex) {
    const auto adapters = listAdapters();
    ASSERT_FALSE(adapters.empty());
    bool sawLoopback = false;
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        if (i > 0) {
            EXPECT_LT(adapters[i - 1].index, adapters[i].index);
        }
        if (adapters[i].name == "lo") {
            sawLoopback = true;
            EXPECT_EQ(adapters[i].kind, AdapterKind::Loopback);
            EXPECT_EQ(formatIpv4(adapters[i].addressNet), "127.0.0.1");
            EXPECT_EQ(formatIpv4(adapters[i].netmaskNet), "255.0.0.0");
        }
    }
    EXPECT_TRUE(sawLoopback);
    // A host may have no qualifying adapter, so an empty choice is accepted here.
    if (auto chosen = chooseAdapter(adapters)) {
        EXPECT_NE(chosen->name, "lo");
    }
}

TEST(ResolveNeighbourMac, GivesUpWithoutHanging) {
    using namespace std::chrono;
    // Address 0, an unknown interface: no answer at once. Loopback has no ARP: the bounded
    // poll runs out (the prompt goes to 127.0.0.1's discard port).
    EXPECT_EQ(resolveNeighbourMac(0, "", milliseconds(5000)), std::nullopt);
    EXPECT_EQ(resolveNeighbourMac(ipv4FromOctets(127, 0, 0, 1), "no-such-if0", milliseconds(5000)),
              std::nullopt);
    // The clock starts after the first two calls, so the limit covers just the 100 ms poll. The
    // wide margin keeps a busy machine from failing the test.
    const auto start = steady_clock::now();
    EXPECT_EQ(resolveNeighbourMac(ipv4FromOctets(127, 0, 0, 1), "lo", milliseconds(100)),
              std::nullopt);
    EXPECT_LT(steady_clock::now() - start, seconds(10));  // did not hang
}

}  // namespace
}  // namespace brisel
