// Plain file writes the state files share.
#pragma once

#include <string_view>

namespace brisel {

// Writes all of `bytes` to the open descriptor, again after an interrupted or short write;
// false on any failure.
bool writeAll(int fd, std::string_view bytes);

}  // namespace brisel
