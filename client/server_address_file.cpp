#include "client/server_address_file.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/ipv4_address.h"

namespace brisel {
namespace {

// One text line: it ends at LF, and a CR right before the LF is dropped. False at the end of
// the file with nothing read.
bool readLine(std::istream& in, std::string& line) {
    line.clear();
    if (!std::getline(in, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

// atol with a 32-bit long: leading blanks, optional sign, digits; out of range saturates.
std::int32_t atol32(const std::string& text) {
    errno = 0;
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(v);
}

}  // namespace

SavedServerAddress readSavedServerAddress(const std::filesystem::path& path) {
    SavedServerAddress settings;
    std::ifstream in(path, std::ios::binary);
    if (!in) return settings;
    std::string line1;
    std::string line2;
    readLine(in, line1);
    readLine(in, line2);
    // inet_addr gives INADDR_NONE (255.255.255.255) for text that is no address.
    settings.addressHost = ntohl(inet_addr(line1.c_str()));
    settings.port = static_cast<std::uint32_t>(atol32(line2));
    return settings;
}

bool writeSavedServerAddress(const std::filesystem::path& path,
                             const SavedServerAddress& settings) {
    char text[64];
    int length = std::snprintf(text, sizeof text, "%s\r\n%d\r\n",
                               formatIpv4(htonl(settings.addressHost)).c_str(),
                               static_cast<int>(settings.port));
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    std::fwrite(text, 1, static_cast<std::size_t>(length), file);
    std::fclose(file);
    return true;
}

}  // namespace brisel
