// Reading and writing the settings file server.txt, whose layout common/wire/settings_text.h
// describes (parseSettings, formatSettings).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/wire/settings_text.h"

namespace brisel {

// Reads the file; nullopt when it cannot be opened (the caller keeps its defaults).
std::optional<ServerSettings> readSettingsFile(const std::filesystem::path& path);

// Creates or truncates the file and writes it; false (and nothing reported) when it cannot be
// created.
bool writeSettingsFile(const std::filesystem::path& path, std::string_view publicAddressText,
                       std::uint32_t servicePort);

}  // namespace brisel
