// ARP for the device's one IPv4 address: the device answers requests for it and nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/wire/bytes.h"
#include "device/mac_address.h"

namespace brisel {

inline constexpr std::size_t kArpFrameSize = 42;  // Ethernet header + ARP for IPv4 over Ethernet

// When `frame` is an ARP request (Ethernet/IPv4) asking for `ownAddress`, the reply from
// `ownMac`, addressed to the asker and padded to 60 bytes; nullopt for anything else.
std::optional<std::vector<std::uint8_t>> answerArpRequest(Bytes frame, const MacAddress& ownMac,
                                                          std::uint32_t ownAddress);

// An ARP request from `ownMac`/`ownAddress` for `targetAddress`, broadcast, padded to 60 bytes.
// With targetAddress == ownAddress it is a gratuitous ARP that announces the device.
std::vector<std::uint8_t> buildArpRequest(const MacAddress& ownMac, std::uint32_t ownAddress,
                                          std::uint32_t targetAddress);

}  // namespace brisel
