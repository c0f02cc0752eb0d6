// The network set-up of both programs: the adapter a program works on (the last Ethernet
// adapter with an IPv4 address: never loopback, wireless or a tunnel), that adapter's first
// default gateway, and the gateway's hardware address from the neighbour table (resolution is
// prompted first, as an ARP request would, and waited for up to 2 s).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/wire/mac_address.h"
#include "common/platform/net_config.h"

namespace brisel {

// How long the set-up waits for the gateway's hardware address.
inline constexpr std::chrono::milliseconds kGatewayResolveTimeout{2000};

// What the set-up asks the system; tests give their own.
class NetworkEnvironment {
public:
    virtual ~NetworkEnvironment() = default;
    virtual std::vector<AdapterInfo> adapters() = 0;
    // The gateway's hardware address (the ARP request); nullopt without an answer.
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

struct NetworkChoice {
    bool adapterFound = false;
    std::string adapterName;         // empty when none qualifies
    std::uint32_t lanAddressNet = 0;
    std::uint32_t gatewayNet = 0;    // 0: the adapter has no default gateway
    MacAddress adapterMac{};         // its meaningful bytes, the rest zero
    MacAddress gatewayMac{};         // zero when the gateway did not answer
};

// Chooses the adapter and resolves its gateway. Without a qualifying adapter everything
// stays zero or empty; without an answer from the gateway its MAC stays zero.
NetworkChoice chooseNetwork(NetworkEnvironment& environment);

}  // namespace brisel
