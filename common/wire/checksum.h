// The Internet checksum (RFC 791 / RFC 1071).
#pragma once

#include <cstdint>

#include "common/wire/bytes.h"

namespace brisel {

// Ones' complement of the ones' complement sum of the big-endian 16-bit words of data (an odd
// last byte is taken as the high byte of a word padded with zero). Store the result big-endian
// in a header's checksum field that was zero while summing; summing the header again with the
// field filled in then gives 0.
std::uint16_t internetChecksum(Bytes data);

}  // namespace brisel
