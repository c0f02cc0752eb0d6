// Short texts of route fields and times, as the windows and consoles show them.
#pragma once

#include <cstdint>
#include <string>

#include "common/wire/route_info.h"

namespace brisel {

// The first `count` channels as two-digit numbers joined by '/' ("01/02"); "-" for none.
std::string channelsText(const ChannelList& channels, std::uint8_t count);
// A time span of `ms`: "59 s", "1 m 41 s", "2 h 05 m".
std::string durationText(std::uint32_t ms);

}  // namespace brisel
