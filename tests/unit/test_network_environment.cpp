// The shared network set-up: which adapter is chosen, what of its hardware address is taken,
// and when the gateway is asked for its own.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/wire/ipv4_address.h"
#include "common/services/network_environment.h"

namespace brisel {
namespace {

// The one answer ScriptedNetwork gives for any neighbour, so finding it in a result proves that
// the value came from the question and not from the adapter list.
constexpr MacAddress kGatewayMac{0x02, 0x42, 0xac, 0x11, 0x00, 0x01};

// Takes the MAC and its meaningful length separately, so that a row can carry bytes beyond that
// length.
AdapterInfo adapter(std::string name, AdapterKind kind, std::uint32_t addressNet,
                    std::uint32_t gatewayNet, MacAddress mac, std::uint8_t macLength) {
    AdapterInfo a;
    a.name = std::move(name);
    a.kind = kind;
    a.addressNet = addressNet;
    a.gatewayNet = gatewayNet;
    a.mac = mac;
    a.macLength = macLength;
    a.up = true;
    return a;
}

// Stands in for the system: chooseNetwork gets its adapters from `list` and its gateway answer
// from `gatewayAnswers`, and each question is kept in `asked` for the test to inspect.
class ScriptedNetwork final : public NetworkEnvironment {
public:
    std::vector<AdapterInfo> list;
    bool gatewayAnswers = true;
    std::vector<std::pair<std::uint32_t, std::string>> asked;

    std::vector<AdapterInfo> adapters() override { return list; }
    std::optional<MacAddress> neighbourMac(std::uint32_t addressNet,
                                           const std::string& ifname) override {
        // Recorded before the answer is decided, so that a question without an answer is counted
        // too.
        asked.emplace_back(addressNet, ifname);
        if (!gatewayAnswers) return std::nullopt;
        return kGatewayMac;
    }
};

// The chosen adapter is neither first nor last in the list: the wireless one after it must be
// passed over, and eth0 before it must lose although it qualifies.
TEST(NetworkEnvironment, ChoosesTheLastEthernetAdapterAndResolvesItsGateway) {
    const std::uint32_t lan = ipv4FromOctets(192, 168, 7, 20);
    const std::uint32_t gateway = ipv4FromOctets(192, 168, 7, 1);
    const MacAddress mac{0x02, 0, 0, 0, 0, 0x14};
    ScriptedNetwork network;
    network.list = {
        adapter("lo", AdapterKind::Loopback, ipv4FromOctets(127, 0, 0, 1), 0, {}, 0),
        adapter("eth0", AdapterKind::Ethernet, ipv4FromOctets(10, 0, 0, 2), 0, {}, 6),
        adapter("eth1", AdapterKind::Ethernet, lan, gateway, mac, 6),
        adapter("wlan0", AdapterKind::Wireless, ipv4FromOctets(10, 1, 0, 2), 0, {}, 6),
    };
    const NetworkChoice choice = chooseNetwork(network);
    EXPECT_TRUE(choice.adapterFound);
    EXPECT_EQ(choice.adapterName, "eth1");
    EXPECT_EQ(choice.lanAddressNet, lan);
    EXPECT_EQ(choice.gatewayNet, gateway);
    EXPECT_EQ(choice.adapterMac, mac);
    EXPECT_EQ(choice.gatewayMac, kGatewayMac);
    // Asked once, and on the chosen adapter's own interface.
    ASSERT_EQ(network.asked.size(), 1u);
    EXPECT_EQ(network.asked[0].first, gateway);
    EXPECT_EQ(network.asked[0].second, "eth1");
}

// Covers the fields that stay zero when something is missing. With a length of 4, the noisy
// address must come out as 02:11:22:33:00:00. The tunnel row has an address and a gateway, yet
// nothing of it may reach the result.
TEST(NetworkEnvironment, WhatStaysZero) {
    const std::uint32_t lan = ipv4FromOctets(192, 168, 7, 20);
    const std::uint32_t gateway = ipv4FromOctets(192, 168, 7, 1);
    // Bytes past the meaningful length must not be taken, even if the list carries some.
    const MacAddress noisy{0x02, 0x11, 0x22, 0x33, 0xee, 0xff};
    struct Case {
        const char* what;
        std::vector<AdapterInfo> list;
        bool gatewayAnswers;
        bool found;
        MacAddress adapterMac;
        MacAddress gatewayMac;
        std::size_t gatewayQuestions;
    };
    const Case cases[] = {
        {"no adapter qualifies",
         {adapter("wg0", AdapterKind::Tunnel, lan, gateway, noisy, 0)}, true, false, {}, {}, 0},
        {"a short hardware address",
         {adapter("eth0", AdapterKind::Ethernet, lan, gateway, noisy, 4)}, true, true,
         {0x02, 0x11, 0x22, 0x33, 0, 0}, kGatewayMac, 1},
        {"the gateway does not answer",
         {adapter("eth0", AdapterKind::Ethernet, lan, gateway, noisy, 6)}, false, true, noisy,
         {}, 1},
        {"no gateway: nobody is asked",
         {adapter("eth0", AdapterKind::Ethernet, lan, 0, noisy, 6)}, true, true, noisy, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedNetwork network;
        network.list = c.list;
        network.gatewayAnswers = c.gatewayAnswers;
        const NetworkChoice choice = chooseNetwork(network);
        EXPECT_EQ(choice.adapterFound, c.found);
        // Rows that find an adapter have to call it "eth0", because the expected name is fixed
        // here.
        EXPECT_EQ(choice.adapterName, c.found ? "eth0" : "");
        EXPECT_EQ(choice.lanAddressNet, c.found ? lan : 0u);
        EXPECT_EQ(choice.adapterMac, c.adapterMac);
        EXPECT_EQ(choice.gatewayMac, c.gatewayMac);
        // Tells two cases apart that both leave the gateway MAC zero: a silent gateway was asked
        // once, a missing one not at all.
        EXPECT_EQ(network.asked.size(), c.gatewayQuestions);
    }
}

}  // namespace
}  // namespace brisel
