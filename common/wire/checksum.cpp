/*
 * Sums words in a 64-bit accumulator, so carries are folded back only once, after the loop.
 */
#include "common/wire/checksum.h"

namespace brisel {

std::uint16_t internetChecksum(Bytes data) {
    std::uint64_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < data.size(); i += 2) sum += getU16Be(data, i);
    if (i < data.size()) sum += std::uint64_t{data[i]} << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // Empty input gives 0xFFFF.
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

}  // namespace brisel
