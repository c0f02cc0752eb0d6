// The forwarding filter, registers 0x001A to 0x0023 of a device: where its PC is (MAC and LAN
// address) and which received datagrams belong to that PC (those that begin with the match
// bytes, 'p','r' for the rendezvous protocol).
//
//   register  block bytes  content
//   001A-001C   0- 5       PC MAC
//   001D-001E   6- 9       PC LAN address, network order
//   001F       10-11       match bytes 'p','r'
//   0020-0021  12-15       zero
//   0022-0023  16-19       FF FF FF FF
//
// The client writes all ten registers with one 20-byte block write. The server writes its
// relay device with one frame of eight word writes (the relay set-up frame): 0x0006 = 0x0020,
// 0x0022 = 0x0023 = 0xFFFF, then 0x001A..0x001E with its MAC and LAN address; it leaves
// 0x001F..0x0021 as they are.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/wire/datagram_sender.h"
#include "common/wire/mac_address.h"

namespace brisel {

constexpr std::uint16_t kForwardingFilterRegister = 0x001A;
constexpr std::size_t kForwardingFilterRegisters = 10;  // 0x001A..0x0023
constexpr std::size_t kForwardingFilterBlock = 2 * kForwardingFilterRegisters;
constexpr std::array<std::uint8_t, 2> kForwardMatch = {'p', 'r'};
constexpr std::uint16_t kRelayModeRegister = 0x0006;
constexpr std::uint16_t kRelayModeValue = 0x0020;
constexpr std::size_t kRelaySetupWrites = 8;
constexpr std::size_t kRelaySetupFrame = 6 + 8 * kRelaySetupWrites;

static_assert(kForwardingFilterBlock == 20);
static_assert(kRelaySetupFrame == 70);

// Writer side -------------------------------------------------------------------------------

// The client's 20-byte block for register 0x001A.
std::array<std::uint8_t, kForwardingFilterBlock> buildForwardingFilterBlock(
    const MacAddress& pcMac, std::uint32_t pcAddressNet);

// Writes the client's block to register 0x001A of the device (one block write).
void WriteForwardingFilter(DatagramSender& sender, std::uint32_t deviceAddressNet,
                           const MacAddress& pcMac, std::uint32_t pcAddressNet);

// The server's 70-byte relay set-up frame (eight word writes, order above). MAC bytes go in
// their stored order, the LAN address first octet first.
std::array<std::uint8_t, kRelaySetupFrame> buildRelaySetupFrame(const MacAddress& adapterMac,
                                                                std::uint32_t lanAddressNet);

// Sends the relay set-up frame to UDP port 4440 of the device. The 10 ms pause after it is
// the caller's.
void WriteRelaySetup(DatagramSender& sender, std::uint32_t deviceAddressNet,
                     const MacAddress& adapterMac, std::uint32_t lanAddressNet);

// Device side -------------------------------------------------------------------------------

struct ForwardingFilter {
    MacAddress pcMac{};
    std::uint32_t pcAddressNet = 0;       // network order
    std::array<std::uint8_t, 2> match{};  // first two bytes of the datagrams to pass on
};

// Reads the filter from a device's register file, indexed by register number (entry r holds
// register r, the more significant byte being the first byte written). Registers beyond the
// end of the view read as zero.
ForwardingFilter decodeForwardingFilter(std::span<const std::uint16_t> registers);

}  // namespace brisel
