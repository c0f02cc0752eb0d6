/*
 * Picks the adapter first, then asks for its gateway's hardware address, gathering both in one
 * result; a step that finds nothing leaves the remaining defaults in place.
 */
#include "common/services/network_environment.h"

#include <algorithm>

namespace brisel {

NetworkChoice chooseNetwork(NetworkEnvironment& environment) {
    NetworkChoice choice;
    const std::optional<AdapterInfo> adapter = chooseAdapter(environment.adapters());
    if (!adapter) return choice;
    choice.adapterFound = true;
    choice.adapterName = adapter->name;
    choice.lanAddressNet = adapter->addressNet;
    choice.gatewayNet = adapter->gatewayNet;
    // Only the adapter's own bytes: a shorter hardware address leaves the rest zero.
    const std::size_t length = std::min<std::size_t>(adapter->macLength, choice.adapterMac.size());
    std::copy_n(adapter->mac.begin(), length, choice.adapterMac.begin());
    if (adapter->gatewayNet != 0) {
        // With SystemNetworkEnvironment this query may wait out its two-second timeout, so it is
        // made only when a gateway exists.
        if (auto mac = environment.neighbourMac(adapter->gatewayNet, adapter->name)) {
            choice.gatewayMac = *mac;
        }
    }
    return choice;
}

}  // namespace brisel
