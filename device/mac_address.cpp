/*
 * Converts MAC addresses to and from text and derives the Ethernet group address for an IPv4
 * multicast group.
 */
#include "device/mac_address.h"

#include <cstdio>

#include "common/wire/ipv4_address.h"

namespace brisel {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<MacAddress> parseMac(std::string_view text) {
    // Exactly six groups of two hex digits with one separator kind between them.
    if (text.size() != 17) return std::nullopt;
    // The first separator sets the kind for the rest, so "02:00-5e:10:00:01" is refused at i = 2.
    const char separator = text[2];
    if (separator != ':' && separator != '-') return std::nullopt;
    MacAddress mac{};
    for (std::size_t i = 0; i < 6; ++i) {
        // Groups start at 0, 3, 6, 9, 12 and 15, each after its separator; the length check keeps
        // at + 1 within the text.
        const std::size_t at = i * 3;
        if (i > 0 && text[at - 1] != separator) return std::nullopt;
        const int high = hexValue(text[at]);
        const int low = hexValue(text[at + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        mac[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return mac;
}

std::string formatMac(const MacAddress& mac) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    return text;
}

MacAddress multicastMac(std::uint32_t groupNet) {
    return MacAddress{0x01,
                      0x00,
                      0x5e,
                      static_cast<std::uint8_t>(ipv4Octet(groupNet, 1) & 0x7f),
                      ipv4Octet(groupNet, 2),
                      ipv4Octet(groupNet, 3)};
}

}  // namespace brisel
