#include "common/wire/ipv4_address.h"

#include <bit>

static_assert(std::endian::native == std::endian::little,
              "network-order addresses are composed for little-endian hosts");

namespace brisel {

std::optional<std::uint32_t> parseIpv4(std::string_view dotted) {
    std::uint8_t octets[4];
    std::size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= dotted.size() || dotted[pos] != '.') return std::nullopt;
            ++pos;
        }
        unsigned value = 0;
        std::size_t digits = 0;
        // Stopping after four digits lets the test below see that an octet is too long, while
        // value stays at 9999 or less and cannot overflow.
        while (pos < dotted.size() && dotted[pos] >= '0' && dotted[pos] <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(dotted[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
        octets[i] = static_cast<std::uint8_t>(value);
    }
    // Refuses trailing text, such as a fifth octet or a blank.
    if (pos != dotted.size()) return std::nullopt;
    return ipv4FromOctets(octets[0], octets[1], octets[2], octets[3]);
}

std::string formatIpv4(std::uint32_t addressNet) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) s += '.';
        s += std::to_string(ipv4Octet(addressNet, i));
    }
    return s;
}

}  // namespace brisel
