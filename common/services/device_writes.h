// The register writes that both programs make to a device's stream slots (sent from a socket,
// or through the current device, to port 4440 of the device), with the pauses the device needs
// between successive writes, named once here.
//
// Slot i: transmit descriptor at 0x0400 + 32 i, receive descriptor at 0x0800 + 32 i, receive
// binding at 0x0810 + 32 i. The server writes the relay device's slots (header checksum 00 00,
// the relay port as source and local port); the client writes its current device's (computed
// header checksum, the engine port).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/wire/datagram_sender.h"
#include "common/wire/mac_address.h"
#include "common/platform/clock.h"
#include "common/wire/stream_descriptor.h"

namespace brisel {

inline constexpr std::uint32_t kSlotWritePauseMs = 10;     // between the records of one slot
inline constexpr std::uint32_t kTransmitClearPauseMs = 5;  // between successive transmit clears

// Receive side of a slot: the receive descriptor, then the receive binding; with `pacing`
// kSlotWritePauseMs between them, without it none. At most eight channels are taken; a slot
// above 31 writes nothing.
void writeReceiveSide(DatagramSender& sender, const ReceiveStreamParams& params,
                      std::span<const std::uint8_t> channels, Clock* pacing);

// Transmit side of a slot: the transmit descriptor with the header checksum `writer` makes.
// At most eight channels are taken.
void writeTransmitSide(DatagramSender& sender, std::size_t slot,
                       const TransmitDescriptorParams& params,
                       std::span<const std::uint8_t> channels, DescriptorWriter writer);

// Release of a slot's transmit side: 64 zero bytes at 0x0400 + 32 i.
void clearTransmitSide(DatagramSender& sender, std::uint32_t deviceNet, std::size_t slot);
// Release of a slot's receive side: 24 zero bytes at 0x0800 + 32 i, kSlotWritePauseMs, 12 at
// 0x0810 + 32 i.
void clearReceiveSide(DatagramSender& sender, Clock& pacing, std::uint32_t deviceNet,
                      std::size_t slot);
// Release of a whole slot: the transmit side, kSlotWritePauseMs, the receive side.
void clearSlot(DatagramSender& sender, Clock& pacing, std::uint32_t deviceNet, std::size_t slot);

// The transmit descriptors of the slots below `slotCount` (and below 32), one after the
// other, each followed by kTransmitClearPauseMs.
void clearTransmitSlots(DatagramSender& sender, Clock& pacing, std::uint32_t deviceNet,
                        std::size_t slotCount);

// Zeroes the transmit descriptors of all 32 slots in 16 writes of 128 zero bytes at
// 0x0400 + 64 i, each followed by kTransmitClearPauseMs.
void clearAllTransmitDescriptors(DatagramSender& sender, Clock& pacing, std::uint32_t deviceNet);

// The relay set-up frame (eight word writes, 70 bytes) with the server's adapter MAC and LAN
// address (network order), followed by kSlotWritePauseMs.
void writeRelaySetupFrame(DatagramSender& sender, Clock& pacing, std::uint32_t deviceNet,
                          const MacAddress& adapterMac, std::uint32_t lanAddressNet);

}  // namespace brisel
