/*
 * Turns a PC's or adapter's MAC and LAN address into device register contents, sends them, and
 * reads them back from a register file. Each Write function gets its bytes from the matching build
 * function and hands them to the sender; no state is kept between calls. The client's form is one
 * contiguous block, while the relay form pairs every value with its register number and so can
 * skip registers. decodeForwardingFilter mirrors the block layout, so an offset changed in one has
 * to change in the other.
 */
#include "common/wire/forwarding_filter.h"

#include <algorithm>
#include <utility>

#include "common/wire/bytes.h"
#include "common/wire/ipv4_address.h"
#include "common/wire/register_frame.h"

namespace brisel {
namespace {

// The first byte on the wire becomes the more significant half: word(0x02, 0x42) is 0x0242.
std::uint16_t word(std::uint8_t high, std::uint8_t low) {
    return static_cast<std::uint16_t>((high << 8) | low);
}

}  // namespace

std::array<std::uint8_t, kForwardingFilterBlock> buildForwardingFilterBlock(
    const MacAddress& pcMac, std::uint32_t pcAddressNet) {
    // Bytes 12 to 15 get their zeros from this initialisation, as no later statement writes them.
    std::array<std::uint8_t, kForwardingFilterBlock> block{};
    std::copy(pcMac.begin(), pcMac.end(), block.begin());
    putIpv4(block, 6, pcAddressNet);
    // A register's offset is twice its distance from 0x001A: 0x001F is five registers on, so its
    // bytes are 10 and 11.
    block[10] = kForwardMatch[0];
    block[11] = kForwardMatch[1];
    // 12..15 stay zero
    std::fill(block.begin() + 16, block.end(), std::uint8_t{0xFF});
    return block;
}

void WriteForwardingFilter(DatagramSender& sender, std::uint32_t deviceAddressNet,
                           const MacAddress& pcMac, std::uint32_t pcAddressNet) {
    const auto block = buildForwardingFilterBlock(pcMac, pcAddressNet);
    WriteDeviceRegisters(sender, deviceAddressNet, kForwardingFilterRegister, block);
}

std::array<std::uint8_t, kRelaySetupFrame> buildRelaySetupFrame(const MacAddress& adapterMac,
                                                                std::uint32_t lanAddressNet) {
    // The array length is fixed at kRelaySetupWrites. A row too many does not compile, but a
    // missing one does and leaves a {0, 0} pair, a write of zero to register 0.
    const std::array<std::pair<std::uint16_t, std::uint16_t>, kRelaySetupWrites> writes = {{
        {kRelayModeRegister, kRelayModeValue},
        {0x0022, 0xFFFF},
        {0x0023, 0xFFFF},
        {0x001A, word(adapterMac[0], adapterMac[1])},
        {0x001B, word(adapterMac[2], adapterMac[3])},
        {0x001C, word(adapterMac[4], adapterMac[5])},
        {0x001D, word(ipv4Octet(lanAddressNet, 0), ipv4Octet(lanAddressNet, 1))},
        {0x001E, word(ipv4Octet(lanAddressNet, 2), ipv4Octet(lanAddressNet, 3))},
    }};
    std::array<std::uint8_t, kRelaySetupFrame> frame{};
    buildWordWrites(writes, frame);
    return frame;
}

void WriteRelaySetup(DatagramSender& sender, std::uint32_t deviceAddressNet,
                     const MacAddress& adapterMac, std::uint32_t lanAddressNet) {
    const auto frame = buildRelaySetupFrame(adapterMac, lanAddressNet);
    // The frame already carries its register numbers, so it goes straight to the device port and
    // not through WriteDeviceRegisters.
    sender.sendTo(deviceAddressNet, kDevicePort, frame);
}

ForwardingFilter decodeForwardingFilter(std::span<const std::uint16_t> registers) {
    std::array<std::uint8_t, kForwardingFilterBlock> block{};
    for (std::size_t i = 0; i < kForwardingFilterRegisters; ++i) {
        const std::size_t r = kForwardingFilterRegister + i;
        // The bound is tested per register, so a short view still gives what it holds: with 28
        // entries, 0x001A and 0x001B are read, which fills four MAC bytes and leaves the rest
        // zero.
        if (r < registers.size()) putU16Be(block, 2 * i, registers[r]);
    }
    ForwardingFilter filter;
    std::copy_n(block.begin(), 6, filter.pcMac.begin());
    filter.pcAddressNet = getIpv4(block, 6);
    filter.match = {block[10], block[11]};
    return filter;
}

}  // namespace brisel
