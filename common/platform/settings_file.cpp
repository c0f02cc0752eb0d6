#include "common/platform/settings_file.h"

#include <fstream>
#include <iterator>
#include <string>

namespace brisel {

std::optional<ServerSettings> readSettingsFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parseSettings(contents);
}

bool writeSettingsFile(const std::filesystem::path& path, std::string_view publicAddressText,
                       std::uint32_t servicePort) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    const std::string text = formatSettings(publicAddressText, servicePort);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    return !out.fail();
}

}  // namespace brisel
