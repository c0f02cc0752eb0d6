// The server's own state file relay_device.txt, kept beside server.txt: which device the
// operator chose as the relay device, so that the server can program it again after a start.
// server.txt is not touched by it.
//
// Two text lines, each ended by LF (a CR before the LF is dropped when read):
//
//   id 49442d52656c6179      the device ID of its announcement, each byte as two hex digits
//   mac 02:00:5e:10:02:64    its MAC address, six bytes in wire order
//
// A device is the chosen one only when both its ID and its MAC match; its IPv4 address is not
// kept (it may change, and another device may take it over).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/mac_address.h"

namespace brisel {

inline constexpr const char* kRelayChoiceFileName = "relay_device.txt";

struct RelayChoice {
    std::string deviceId;
    MacAddress mac{};
    friend bool operator==(const RelayChoice&, const RelayChoice&) = default;
};

// The state file beside the given server.txt.
std::filesystem::path relayChoicePathBeside(const std::filesystem::path& settingsPath);

// The file's bytes for a choice.
std::string formatRelayChoice(const RelayChoice& choice);

// The choice in the file's bytes: nullopt unless they are exactly the two lines above (in that
// order, lower- or upper-case hex, an ID of at most 18 bytes without NUL; empty lines after
// them are allowed).
std::optional<RelayChoice> parseRelayChoice(std::string_view contents);

enum class RelayChoiceFileStatus { Read, Missing, Unreadable, Malformed };

struct RelayChoiceFileResult {
    RelayChoiceFileStatus status = RelayChoiceFileStatus::Missing;
    std::optional<RelayChoice> choice;  // set only with Read
};

// Reads the file; a missing file, one that cannot be read and one that does not parse give no
// choice, each with its status.
RelayChoiceFileResult readRelayChoiceFile(const std::filesystem::path& path);

// Writes the file atomically: the bytes go to a temporary file in the same folder, which is
// flushed to disk and then renamed over the file. False (the old file unchanged, the
// temporary file removed) when any step fails.
bool writeRelayChoiceFile(const std::filesystem::path& path, const RelayChoice& choice);

}  // namespace brisel
