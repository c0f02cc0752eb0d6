// The server's network set-up: the adapter it works on (the last Ethernet adapter with an
// IPv4 address: never loopback, wireless or a tunnel), that adapter's first default gateway,
// and the gateway's hardware address from the neighbour table (resolution is prompted
// first, as an ARP request would).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/mac_address.h"
#include "common/platform/net_config.h"

namespace brisel {

// How long the set-up waits for the gateway's hardware address.
inline constexpr std::chrono::milliseconds kGatewayResolveTimeout{2000};

// What the set-up asks the system; tests give their own.
class NetworkEnvironment {
public:
    virtual ~NetworkEnvironment() = default;
    virtual std::vector<AdapterInfo> adapters() = 0;
    virtual std::optional<MacAddress> neighbourMac(std::uint32_t addressNet,
                                                   const std::string& ifname) = 0;
};

// The system's adapter list and neighbour table.
class SystemNetworkEnvironment final : public NetworkEnvironment {
public:
    std::vector<AdapterInfo> adapters() override { return listAdapters(); }
    std::optional<MacAddress> neighbourMac(std::uint32_t addressNet,
                                           const std::string& ifname) override {
        return resolveNeighbourMac(addressNet, ifname, kGatewayResolveTimeout);
    }
};

struct ServerNetworkChoice {
    std::string adapterName;  // empty when none qualifies
    std::uint32_t lanAddressNet = 0;
    std::string gatewayText;  // dotted decimal; empty when no adapter was chosen
    MacAddress adapterMac{};
    MacAddress gatewayMac{};  // zero when the gateway did not answer
};

// Chooses the adapter and resolves its gateway. Without a qualifying adapter everything
// stays zero or empty; without an answer from the gateway its MAC stays zero.
ServerNetworkChoice chooseServerNetwork(NetworkEnvironment& environment);

}  // namespace brisel
