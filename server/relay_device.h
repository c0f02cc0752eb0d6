// The server's register writes to its relay device (sent from the dialog socket to port 4440
// of the device), with the pauses the device needs between successive writes.
//
// Slot i of the relay device is relay slot i: transmit descriptor at 0x0400 + 32 i, receive
// descriptor at 0x0800 + 32 i, receive binding at 0x0810 + 32 i. The server's descriptors
// carry a header checksum of 00 00, the relay port as UDP source and local port, the
// server's gateway MAC and the relay device's MAC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/datagram_sender.h"
#include "common/mac_address.h"
#include "common/platform/clock.h"

namespace brisel {

inline constexpr std::uint32_t kRelayWritePauseMs = 10;    // between writes to one slot
inline constexpr std::uint32_t kTransmitClearPauseMs = 5;  // between the sixteen clears

// Receive side of a relay slot: the receive descriptor, 10 ms, then the receive binding.
void writeRelayReceiveSide(DatagramSender& socket, Clock& pacing, std::uint32_t deviceNet,
                           std::size_t slot, std::span<const std::uint8_t> channels,
                           std::uint32_t sourceNet, std::uint16_t clockWord,
                           std::uint16_t localPort);

// Transmit side of a relay slot: the transmit descriptor towards destinationNet:port.
void writeRelayTransmitSide(DatagramSender& socket, std::size_t slot, const MacAddress& gatewayMac,
                            const MacAddress& deviceMac, std::uint32_t deviceNet,
                            std::uint32_t destinationNet, std::uint16_t destinationPort,
                            std::uint16_t sourcePort, std::span<const std::uint8_t> channels);

// Release of a relay slot: 64 zero bytes at 0x0400 + 32 i, 10 ms, 24 at 0x0800 + 32 i, 10 ms,
// 12 at 0x0810 + 32 i.
void clearRelaySlot(DatagramSender& socket, Clock& pacing, std::uint32_t deviceNet,
                    std::size_t slot);

// The relay set-up frame (eight word writes, 70 bytes) with the server's adapter MAC and LAN
// address (network order), followed by its 10 ms pause.
void writeRelaySetupFrame(DatagramSender& socket, Clock& pacing, std::uint32_t deviceNet,
                          const MacAddress& adapterMac, std::uint32_t lanAddressNet);

// Zeroes the transmit descriptors of all 32 slots: 16 writes of 128 zero bytes at
// 0x0400 + 64 i, each followed by 5 ms.
void clearAllTransmitDescriptors(DatagramSender& socket, Clock& pacing, std::uint32_t deviceNet);

}  // namespace brisel
