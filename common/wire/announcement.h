// The announcement a device multicasts to 224.0.0.222 port 9887: 88 bytes.
//
//   0  6  signature AB 10 F0 01 00 52
//   6  6  MAC address, wire order
//  12  4  (not read; zero when built)
//  16  2  FPGA version, two bytes shown as two characters each (fpgaVersionText)
//  18  1  transmit channel count
//  19  1  receive channel count
//  20  1  length n of the device ID (its room: bytes 21..38, so n <= 18)
//  21  n  device ID text, 8-bit characters, no terminator
//  39  1  length m of the device name (its room: bytes 40..87, so m <= 48)
//  40  m  device name text
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/wire/bytes.h"

namespace brisel {

inline constexpr std::size_t kAnnouncementSize = 88;
inline constexpr std::array<std::uint8_t, 6> kAnnouncementSignature{0xAB, 0x10, 0xF0,
                                                                    0x01, 0x00, 0x52};
inline constexpr std::size_t kAnnouncementDeviceIdRoom = 18;
inline constexpr std::size_t kAnnouncementNameRoom = 48;

struct AnnouncementFields {
    std::array<std::uint8_t, 6> mac{};
    std::array<std::uint8_t, 2> fpgaVersion{};  // bytes 16 and 17
    std::uint8_t txChannelCount = 0;
    std::uint8_t rxChannelCount = 0;
    std::string deviceId;
    std::string name;

    bool operator==(const AnnouncementFields&) const = default;
};

// The 88-byte announcement of a device. A device ID longer than 18 bytes and a name longer
// than 48 bytes are cut to their room.
std::array<std::uint8_t, kAnnouncementSize> buildAnnouncement(const AnnouncementFields& fields);

// The fields of an announcement: nullopt unless the datagram is exactly 88 bytes and starts
// with the signature. Each text is taken as the receivers keep it: its length byte is cut to
// the text's room, the bytes are copied into a zeroed 64-byte buffer and read from there as a
// terminated string, so a NUL inside the text ends it.
std::optional<AnnouncementFields> parseAnnouncement(Bytes datagram);

// The four-character version text of bytes 16 and 17: for each byte, the high nibble and then
// the low nibble, each added to '0' (nibbles 10..15 give ':' ';' '<' '=' '>' '?').
// 0x12 0x05 gives "1205"; 0x1A 0x0F gives "1:0?".
std::string fpgaVersionText(std::uint8_t byte16, std::uint8_t byte17);

}  // namespace brisel
