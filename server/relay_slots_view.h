// The rows of the server window's relay slots view: one per slot in use, which route it relays
// (its two sites, the receiving site's channels), the relay channels and ports, its state and
// how long it has been taken. Plain texts of RelaySlots::slotsInUse().
#pragma once

#include <array>
#include <string>

#include "server/relay_slots.h"

namespace brisel {

inline constexpr std::array<const char*, 8> kRelaySlotColumns = {
    "No", "State", "Tx site", "Rx site", "Rx chans", "Relay chans", "Relay / opened port", "Up"};

// "1", "relaying", "Alpha", "Bravo", "05/06", "1/2", "14367 / 40100", "2 m 05 s"; the
// opened port "-" before the opening; names escaped.
std::array<std::string, 8> relaySlotRowTexts(const RelaySlotInUse& slot);

}  // namespace brisel
