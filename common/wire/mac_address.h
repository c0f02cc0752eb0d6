// A 48-bit Ethernet hardware address, its six bytes in wire order.
#pragma once

#include <array>
#include <cstdint>

namespace brisel {

using MacAddress = std::array<std::uint8_t, 6>;

}  // namespace brisel
