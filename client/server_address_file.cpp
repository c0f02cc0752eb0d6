/*
 * Converts between the settings file's two text lines and an address in host byte order, swapping
 * bytes on the way in and on the way out.
 */
#include "client/server_address_file.h"

#include <arpa/inet.h>

#include <optional>

#include "common/wire/ipv4_address.h"
#include "common/platform/settings_file.h"

namespace brisel {

SavedServerAddress readSavedServerAddress(const std::filesystem::path& path) {
    SavedServerAddress saved;
    const std::optional<ServerSettings> lines = readSettingsFile(path);
    if (!lines) return saved;
    // inet_addr gives INADDR_NONE (255.255.255.255) for text that is no address.
    saved.addressHost = ntohl(inet_addr(lines->publicAddressText.c_str()));
    saved.port = lines->servicePort;
    return saved;
}

bool writeSavedServerAddress(const std::filesystem::path& path, const SavedServerAddress& saved) {
    return writeSettingsFile(path, formatIpv4(htonl(saved.addressHost)), saved.port);
}

}  // namespace brisel
