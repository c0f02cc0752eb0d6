// IPv4 addresses and ports as the system keeps them: addresses in network byte order (the
// uint32_t of sockaddr_in), ports in host order unless a name says otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisel {

// "192.168.1.10" -> the address in network byte order; nullopt for anything that is not four
// decimal octets 0..255 separated by dots.
std::optional<std::uint32_t> parseIpv4(std::string_view dotted);

// Network-order address -> dotted decimal without leading zeros.
std::string formatIpv4(std::uint32_t addressNet);

// Builds a network-order address from its four octets, a.b.c.d.
constexpr std::uint32_t ipv4FromOctets(std::uint8_t a, std::uint8_t b, std::uint8_t c,
                                       std::uint8_t d) {
    // The first octet must be the first byte in memory; on every target we build for (x86-64,
    // arm64 Linux) that is the low byte.
    return std::uint32_t{a} | (std::uint32_t{b} << 8) | (std::uint32_t{c} << 16) |
           (std::uint32_t{d} << 24);
}

// Octet i (0..3) of a network-order address.
constexpr std::uint8_t ipv4Octet(std::uint32_t addressNet, int i) {
    return static_cast<std::uint8_t>(addressNet >> (8 * i));
}

}  // namespace brisel
