// The device's register file: 65536 16-bit registers, all zero at power-on except the match
// bytes of the forwarding filter, which start as 'p','r'.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/wire/bytes.h"

namespace brisel {

inline constexpr std::uint16_t kRegister0006 = 0x0006;  // stored, no effect
inline constexpr std::uint16_t kRegisterFilterMatch = 0x001F;
inline constexpr std::uint16_t kRegisterFilterLast = 0x0023;
inline constexpr std::uint16_t kDefaultFilterMatch = 0x7072;  // 'p','r'

class RegisterFile {
public:
    RegisterFile();

    std::uint16_t get(std::uint16_t reg) const { return words_[reg]; }
    std::span<const std::uint16_t> words() const { return words_; }

    // Writes bytes two per register from `first` on, the first byte of each pair the more
    // significant one. Registers past 0xFFFF and a trailing odd byte are not written. Returns
    // the number of registers written.
    std::size_t write(std::uint16_t first, Bytes data);

    // Reads `count` registers from `first` as bytes, two per register, more significant first.
    // Stops at 0xFFFF.
    void read(std::uint16_t first, MutableBytes out) const;

private:
    std::array<std::uint16_t, 0x10000> words_{};
};

}  // namespace brisel
