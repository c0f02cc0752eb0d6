// Reading and writing the settings file server.txt, whose layout common/wire/settings_text.h
// describes (parseSettings, formatSettings).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/wire/settings_text.h"

namespace brisel {

// The mode of the files the programs keep their state in (server.txt, the server's relay
// state): read and written by their owner only.
inline constexpr unsigned kStateFileMode = 0600;

// Reads the file; nullopt when it cannot be opened (the caller keeps its defaults), also when
// the path is a symbolic link (it is not followed).
std::optional<ServerSettings> readSettingsFile(const std::filesystem::path& path);

// Creates or truncates the file and writes it, with mode kStateFileMode (an existing file is
// given that mode too); false (and nothing reported) when it cannot be created, also when the
// path is a symbolic link (it is not followed, so a link planted there writes nowhere).
bool writeSettingsFile(const std::filesystem::path& path, std::string_view publicAddressText,
                       std::uint32_t servicePort);

}  // namespace brisel
