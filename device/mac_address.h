// Text forms of Ethernet (MAC) addresses, and the multicast and broadcast addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/wire/mac_address.h"

namespace brisel {

// "02:00:5e:10:00:01" (colons or dashes, either case) -> the six bytes; nullopt otherwise.
std::optional<MacAddress> parseMac(std::string_view text);

// Six bytes -> "02:00:5e:10:00:01" (lower case, colons).
std::string formatMac(const MacAddress& mac);

// The Ethernet group address of an IPv4 multicast group (01:00:5e + low 23 bits).
MacAddress multicastMac(std::uint32_t groupNet);

inline constexpr MacAddress kBroadcastMac{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

}  // namespace brisel
