/*
 * Stores the registers as host-order words and converts to and from big-endian bytes on block
 * access.
 */
#include "device/register_file.h"

namespace brisel {

RegisterFile::RegisterFile() {
    words_[kRegisterFilterMatch] = kDefaultFilterMatch;
}

std::size_t RegisterFile::write(std::uint16_t first, Bytes data) {
    // At least 1, as `first` has 16 bits. From 0xFFFE the room is 2, so six bytes write two
    // registers and return 2.
    const std::size_t room = words_.size() - first;
    const std::size_t count = std::min(data.size() / 2, room);
    for (std::size_t i = 0; i < count; ++i) words_[first + i] = getU16Be(data, 2 * i);
    return count;
}

void RegisterFile::read(std::uint16_t first, MutableBytes out) const {
    const std::size_t room = words_.size() - first;
    const std::size_t count = std::min(out.size() / 2, room);
    for (std::size_t i = 0; i < count; ++i) putU16Be(out, 2 * i, words_[first + i]);
}

}  // namespace brisel
