// The command line of brisel-device.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "device/mac_address.h"

namespace brisel {

// What the emulated device runs with.
struct DeviceOptions {
    std::string interfaceName;
    std::optional<MacAddress> mac;  // default: the interface's own MAC
    std::uint32_t address = 0;      // network order
    std::string name = "Brisel Device";
    std::string deviceId = "BRISEL-EMU";
    std::array<std::uint8_t, 2> fpgaVersion{0x12, 0x05};
    std::uint8_t txChannelCount = 8;
    std::uint8_t rxChannelCount = 8;
    std::uint32_t announceIntervalMs = 1000;  // 0: never announce
    std::uint32_t packetRate = 100;           // stream packets per second per slot
    std::string controlPath;                  // empty: no control socket
};

// `brisel-device --query PATH [--register 0xNNNN[:count]]`.
struct QueryOptions {
    std::string controlPath;
    bool registers = false;
    std::uint16_t firstRegister = 0;
    std::uint32_t registerCount = 1;
};

struct HelpRequest {};

using CommandLine = std::variant<DeviceOptions, QueryOptions, HelpRequest>;

// Parses the arguments after the program name. On error: the message to show, which names
// the option at fault.
std::variant<CommandLine, std::string> parseCommandLine(const std::vector<std::string>& args);

// "12.05", "1205" or "1A0F" (two bytes as four hex digits, an optional dot in the middle).
std::optional<std::array<std::uint8_t, 2>> parseFpgaVersion(const std::string& text);

// "0x0400", "0400", "0x0400:32", "1024:4" -> register and count; count 1..65536 and within the
// register file.
std::optional<std::pair<std::uint16_t, std::uint32_t>> parseRegisterRange(const std::string& text);

// The --help text.
std::string deviceUsage();

}  // namespace brisel
