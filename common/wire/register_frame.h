// Register frames: the UDP datagrams to port 4440 of a device that write its 16-bit registers.
//
//   frame:   "qzvt" 'r' 'w', then one or more commands back to back
//   command: register (BE16), control (BE16: kind in the top four bits, byte count in the low
//            twelve), 00 00, data
//   kinds:   0xC block write: count n (even, <= 1000) bytes for registers r, r+1, ...; the
//                              only command of its frame (12 + n bytes in all)
//            0x8 word write:  count 0, then the 2-byte value of register r; a frame of k word
//                              writes is 6 + 8k bytes
//
// A write of n bytes to register r fills registers r, r+1, ... two bytes each, the first byte
// of each pair being the more significant one. No answer is ever awaited.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/wire/bytes.h"
#include "common/wire/datagram_sender.h"

namespace brisel {

constexpr std::size_t kMaxBlockWrite = 1000;
constexpr std::size_t kMaxRegisterFrame = 1012;
constexpr std::uint16_t kDevicePort = 4440;

constexpr std::size_t kRegisterFrameHead = 6;  // "qzvt" 'r' 'w'
constexpr std::size_t kCommandHead = 6;        // register, control word, 00 00
constexpr std::size_t kWordWriteSize = kCommandHead + 2;
constexpr std::uint8_t kBlockWriteKind = 0xC;
constexpr std::uint8_t kWordWriteKind = 0x8;

static_assert(kRegisterFrameHead + kCommandHead + kMaxBlockWrite == kMaxRegisterFrame);
static_assert(kMaxBlockWrite % 2 == 0 && kMaxBlockWrite <= 0x0FFF,
              "the byte count must fit the control word's twelve bits");

// Writer side -------------------------------------------------------------------------------

// Builds the block-write frame for data into out and returns its length, 12 + n, where n is
// data.size() rounded up to even (an odd write gets a zero pad byte). Returns 0 and builds
// nothing when data is above kMaxBlockWrite bytes: such a write is dropped.
std::size_t buildBlockWrite(std::uint16_t reg, Bytes data,
                            std::span<std::uint8_t, kMaxRegisterFrame> out);

// Builds one frame of word writes, one per (register, value) pair in order, and returns its
// length, 6 + 8k. Returns 0 and builds nothing for an empty list or when out is too small.
std::size_t buildWordWrites(std::span<const std::pair<std::uint16_t, std::uint16_t>> regValues,
                            MutableBytes out);

// Sends one block-write frame of data to register reg of the device at deviceAddressNet
// (network order), UDP port 4440. Keeps no state and builds the frame in a buffer of its own
// on the stack, so any thread may call it. Above kMaxBlockWrite bytes nothing is sent.
void WriteDeviceRegisters(DatagramSender& sender, std::uint32_t deviceAddressNet, std::uint16_t reg,
                          Bytes data);
// The same with a pointer and a length; a null data pointer with a non-zero length sends
// nothing.
void WriteDeviceRegisters(DatagramSender& sender, std::uint32_t deviceAddressNet, std::uint16_t reg,
                          const std::uint8_t* data, std::size_t length);

// Device side -------------------------------------------------------------------------------

struct RegisterCommand {
    std::uint16_t reg;
    Bytes data;  // points into the frame; a word write gives its 2 value bytes
};

// Decodes a received register frame into its commands, in frame order. nullopt for a frame
// without the magic "qzvt" 'r' 'w', with a command head or data that overruns the datagram,
// with a kind other than 0xC and 0x8, a block write of odd count or above 1000 bytes, a word
// write whose count is not 0, a block write together with any other command, or no command at
// all. Never reads past the frame.
std::optional<std::vector<RegisterCommand>> parseRegisterFrame(Bytes frame);

}  // namespace brisel
