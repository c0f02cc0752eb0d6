// Clock modes of a route and of a receive descriptor: the mode's index sits in bits 14..15 of
// the clock word ("Normal" 00 00, "Interpolation" 40 00, "Recovery Clock" 80 00).
#pragma once

#include <cstdint>

namespace brisel {

enum class ClockMode : std::uint8_t {
    Normal = 0,         // "Normal"
    Interpolation = 1,  // "Interpolation"
    RecoveryClock = 2,  // "Recovery Clock"
};

// The clock word for a mode: the index in bits 14..15, bits 0..13 zero.
constexpr std::uint16_t clockWordFor(ClockMode mode) {
    return static_cast<std::uint16_t>(static_cast<unsigned>(mode) << 14);
}

// The clock mode index (0..3) held in bits 14..15 of a clock word; 3 names no mode.
constexpr std::uint8_t clockModeIndex(std::uint16_t clockWord) {
    return static_cast<std::uint8_t>(clockWord >> 14);
}

}  // namespace brisel
