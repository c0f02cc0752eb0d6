// The texts of dialog fields and list boxes, shared by both programs: the number a port field
// holds, the order of a sorted list box, the text of a hardware address and of an address kept
// in host order (the IP address control's value).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/wire/mac_address.h"

namespace brisel {

// A number field's data exchange: an unsigned decimal number that fits 32 bits, blanks around
// it allowed; nullopt for anything else (empty, other characters, too large).
std::optional<std::uint32_t> parseUnsigned32(std::string_view text);

// The order of a sorted list box: without regard to case (ASCII). Used with upper_bound, a
// new item goes after the items that compare equal to it.
bool sortsBefore(std::string_view a, std::string_view b);

// "02:42:ac:11:00:14": six bytes, lower case, colons.
std::string macText(const MacAddress& mac);

// "192.168.7.1" from an address in host order (the first octet in the high byte).
std::string ipv4HostText(std::uint32_t addressHost);

}  // namespace brisel
