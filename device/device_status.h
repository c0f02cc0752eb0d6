// What the control socket answers: the device's state as one JSON document, and register
// dumps. Both read a DeviceCore and must run where the core is not being changed.
#pragma once

#include <cstdint>
#include <string>

#include "device/device_core.h"

namespace brisel {

// The status document (layout in device/README.md).
std::string renderStatusJson(const DeviceCore& core);

// `count` registers from `first` as 4-digit hex words, eight to a line, each line led by the
// number of its first register: "0400: 0000 0000 ...\n". Stops at 0xFFFF.
std::string renderRegisters(const DeviceCore& core, std::uint16_t first, std::uint32_t count);

// "Normal", "Interpolation", "Recovery Clock" for the clock mode index in bits 14 and 15 of a
// clock word; "Unknown" for index 3.
const char* clockModeName(std::uint16_t clockWord);

}  // namespace brisel
