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
//
// After these two lines, one line per relay slot that is reserved or relaying, so that the
// server can program the slots again after a start and the sites' relayed routes go on:
//
//   slot 3 aux 00 channels 5/6 opened 40123 route <216 hex digits>
//
// the slot number (0..31), the request's aux byte, the slot's relay channels (as many as the
// request's transmit channel count, each 1..32), the port the receiving site's router opened
// for the relay (0 while no opening came) and the relay request's route record as it came
// (its 108 wire bytes, two hex digits each). A file of the two lines alone (as older servers
// wrote it) has no slots.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/wire/mac_address.h"
#include "common/wire/route_info.h"

namespace brisel {

inline constexpr const char* kRelayChoiceFileName = "relay_device.txt";

struct RelayChoice {
    std::string deviceId;
    MacAddress mac{};
    friend bool operator==(const RelayChoice&, const RelayChoice&) = default;
};

// A relay slot as the state file keeps it.
struct StoredRelaySlot {
    std::size_t slot = 0;
    std::uint8_t aux = 0;           // the relay request's aux byte
    CRouteInfo request;             // the relay request's record as it came
    ChannelList relayChannels{};    // request.txChannelCount entries, the rest 0
    std::uint16_t openedPort = 0;   // the receiving site's opened port; 0 while not opened
    friend bool operator==(const StoredRelaySlot&, const StoredRelaySlot&) = default;
};

// The whole state file: the choice and its slots (by slot number, each at most once).
struct RelayState {
    RelayChoice choice;
    std::vector<StoredRelaySlot> relaySlots;
    friend bool operator==(const RelayState&, const RelayState&) = default;
};

// The state file beside the given server.txt.
std::filesystem::path relayChoicePathBeside(const std::filesystem::path& settingsPath);

// The file's bytes for a choice (without slots), and for a whole state.
std::string formatRelayChoice(const RelayChoice& choice);
std::string formatRelayState(const RelayState& state);

// The choice in the file's bytes: nullopt unless they are exactly the two lines above (in that
// order, lower- or upper-case hex, an ID of at most 18 bytes without NUL; well-formed slot
// lines and empty lines after them are allowed).
std::optional<RelayChoice> parseRelayChoice(std::string_view contents);
// The same with the slot lines after them: nullopt when any line is not exactly as above or a
// slot number comes twice.
std::optional<RelayState> parseRelayState(std::string_view contents);

enum class RelayChoiceFileStatus { Read, Missing, Unreadable, Malformed };

struct RelayChoiceFileResult {
    RelayChoiceFileStatus status = RelayChoiceFileStatus::Missing;
    std::optional<RelayChoice> choice;  // set only with Read
    std::vector<StoredRelaySlot> relaySlots;  // the stored slots, with Read
};

// Reads the file; a missing file, one that cannot be read (a symbolic link among them: it is
// not followed) and one that does not parse give no choice, each with its status.
RelayChoiceFileResult readRelayChoiceFile(const std::filesystem::path& path);

// Writes the file atomically: the bytes go to a temporary file in the same folder, made anew
// with mode kStateFileMode (settings_file.h; never through a symbolic link), which is
// flushed to disk and then renamed over the file. False (the old file unchanged, the
// temporary file removed) when any step fails.
bool writeRelayChoiceFile(const std::filesystem::path& path, const RelayChoice& choice);
bool writeRelayStateFile(const std::filesystem::path& path, const RelayState& state);

}  // namespace brisel
