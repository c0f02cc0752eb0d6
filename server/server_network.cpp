/*
 * Fills the choice in a fixed order, adapter first and gateway second, because the neighbour
 * lookup needs the chosen adapter's gateway address and name.
 */
#include "server/server_network.h"

#include "common/ipv4_address.h"

namespace brisel {

ServerNetworkChoice chooseServerNetwork(NetworkEnvironment& environment) {
    ServerNetworkChoice choice;
    const std::optional<AdapterInfo> adapter = chooseAdapter(environment.adapters());
    if (!adapter) return choice;
    choice.adapterName = adapter->name;
    choice.lanAddressNet = adapter->addressNet;
    choice.gatewayText = formatIpv4(adapter->gatewayNet);
    choice.adapterMac = adapter->mac;
    // A gateway of 0 means none, so nothing is looked up.
    if (adapter->gatewayNet != 0) {
        if (auto mac = environment.neighbourMac(adapter->gatewayNet, adapter->name)) {
            choice.gatewayMac = *mac;
        }
    }
    return choice;
}

}  // namespace brisel
