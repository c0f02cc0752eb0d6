// The client's settings file server.txt: the rendezvous server's address, kept as two lines of
// single-byte text ended by CR LF (dotted IPv4, then the decimal port), in the layout that the
// server keeps for its own server.txt (common/platform/settings_file.h).
#pragma once

#include <cstdint>
#include <filesystem>

namespace brisel {

struct SavedServerAddress {
    std::uint32_t addressHost = 0;  // IPv4 in host byte order; 0 = not set
    std::uint32_t port = 0;         // as typed; only the low 16 bits reach the wire
    bool operator==(const SavedServerAddress&) const = default;
};

// Reads the file. A file that cannot be opened gives 0 and 0. Line 1 is converted like
// inet_addr (text that is no address gives 255.255.255.255), line 2 like a 32-bit atol (a
// missing line gives 0). Nothing else is validated.
SavedServerAddress readSavedServerAddress(const std::filesystem::path& path);

// Creates or truncates the file and writes "<dotted>\r\n<port as %d>\r\n". Returns false, and
// leaves any old file as it was, when the file cannot be created.
bool writeSavedServerAddress(const std::filesystem::path& path, const SavedServerAddress& settings);

}  // namespace brisel
