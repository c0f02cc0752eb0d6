// The settings file server.txt: two text lines, each ended by CR LF.
//
//   line 1   the server's public IPv4 address, dotted decimal (kept as text, unchecked)
//   line 2   the service port, decimal
//
// It lives in the current working directory. It is read once when the dialog starts and
// written whenever the public address query learns a new address.
//
// The client keeps a file of the same name and layout for the rendezvous server's address
// (line 1 the server's IPv4 address, line 2 its port; client/server_address_file.h reads and
// writes it through common/platform/settings_file.h). The two programs share no file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brisel {

inline constexpr const char* kSettingsFileName = "server.txt";
inline constexpr std::uint32_t kDefaultServicePort = 7002;

struct ServerSettings {
    std::string publicAddressText;
    std::uint32_t servicePort = kDefaultServicePort;
    friend bool operator==(const ServerSettings&, const ServerSettings&) = default;
};

// The C library's atoi: leading white space, an optional sign, then the leading decimal
// digits; no digits give 0. A value beyond the range of int is clamped to INT_MAX or INT_MIN
// (where the C function's behaviour would be undefined).
int atoiValue(std::string_view text);

// The contents of a settings file: a line ends at LF, and a CR right before the LF is dropped.
// Line 1 is the public address text as it stands; line 2 is read with atoi semantics into the
// port, stored in 32 bits (so "-1" reads as 4294967295). A missing line 2 gives port 0.
ServerSettings parseSettings(std::string_view contents);

// The bytes written: the address text and CR LF, then the port formatted as a signed decimal
// ("%d") and CR LF.
std::string formatSettings(std::string_view publicAddressText, std::uint32_t servicePort);

}  // namespace brisel
