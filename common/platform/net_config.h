// The PC's network configuration as both programs read it at start-up: the list of network
// adapters with their first IPv4 address and default gateway, the choice of the adapter the
// programs work on, and the hardware address of a neighbour (the gateway) from the kernel's
// neighbour table. Linux: rtnetlink, with /proc/net/route and /proc/net/arp as fallbacks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

using MacAddress = std::array<std::uint8_t, 6>;

enum class AdapterKind { Ethernet, Loopback, Wireless, Tunnel, Other };

// "ethernet", "loopback", "wireless", "tunnel", "other".
std::string_view adapterKindName(AdapterKind kind);

struct AdapterInfo {
    std::string name;
    unsigned index = 0;  // the kernel's interface index: the system's order of adapters
    AdapterKind kind = AdapterKind::Other;
    MacAddress mac{};              // hardware address, zero-padded
    std::uint8_t macLength = 0;    // its meaningful bytes (6 for Ethernet, 0 for a tun device)
    std::uint32_t addressNet = 0;  // first IPv4 address, network order; 0 = none
    std::uint32_t netmaskNet = 0;  // its netmask, network order
    std::uint32_t gatewayNet = 0;  // first default gateway through this adapter; 0 = none
    bool up = false;               // administratively up (IFF_UP)
};

// What the system says about one interface, enough to tell its kind.
struct LinkTraits {
    unsigned arphrdType = 0;  // ARPHRD_* (1 Ethernet, 772 loopback, 65534 none, ...)
    std::string linkKind;     // rtnetlink IFLA_INFO_KIND: "veth", "bridge", "tun", ... or ""
    bool wireless = false;    // /sys/class/net/<if>/wireless or phy80211, or DEVTYPE=wlan
};

// Ethernet: ARPHRD_ETHER hardware that is not wireless and no tunnel (plain NICs, veth,
// bridges, bonds, VLANs, macvlan). Tunnel: tun/tap, WireGuard, IP-in-IP, GRE, SIT, VXLAN,
// GENEVE and the other encapsulations, and any ARPHRD_NONE device. Wireless: 802.11.
AdapterKind classifyAdapter(const LinkTraits& traits);

// Every interface in the system's order (by interface index), with the kind, hardware
// address, first IPv4 address and first default gateway (lowest metric of the main table)
// of each. Empty if the system cannot be asked.
std::vector<AdapterInfo> listAdapters();

// The programs' rule: an adapter qualifies when it is Ethernet (never loopback, wireless or a
// tunnel) and has an IPv4 address other than 0.0.0.0; the last qualifying adapter wins.
std::optional<AdapterInfo> chooseAdapter(const std::vector<AdapterInfo>& adapters);

// The hardware address of addressNet from the kernel's neighbour table, on interface ifname
// (any interface if empty). If the table has no usable entry, resolution is prompted (an
// empty UDP datagram to the discard port, 9) and the table is polled until an entry is
// usable or the timeout expires. Bounded by the timeout (plus at most one netlink round
// trip); nullopt for address 0, an unknown interface, or no answer.
std::optional<MacAddress> resolveNeighbourMac(std::uint32_t addressNet, const std::string& ifname,
                                              std::chrono::milliseconds timeout);

// Fallback readers, exposed for tests.

struct DefaultRoute {
    std::string ifname;
    std::uint32_t gatewayNet = 0;
    std::uint32_t metric = 0;
};

// The default routes (destination and mask 0, flag RTF_UP) with a gateway (RTF_GATEWAY) in a
// /proc/net/route text, in file order. Malformed lines are skipped.
std::vector<DefaultRoute> parseProcNetRoute(std::string_view text);

// The complete (ATF_COM) entry for addressNet on ifname (any if empty) in a /proc/net/arp
// text.
std::optional<MacAddress> parseProcNetArp(std::string_view text, std::uint32_t addressNet,
                                          std::string_view ifname);

}  // namespace brisel
