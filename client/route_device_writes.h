// The register writes of the client's route handling and of the choice of its current device:
// stream descriptors of slot 0 (or of the route's slots) and their releases. Kept apart from
// the rendezvous packet headers: this file speaks only in addresses, ports and channel lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/datagram_sender.h"
#include "common/mac_address.h"
#include "common/platform/clock.h"

namespace brisel {

// The transmit descriptor of `slot` of the device: its channels to destination:port, with the
// engine port as source port, the client's gateway MAC and a computed header checksum. At most
// eight channels are taken; a slot above 31 writes nothing.
void writeClientTransmitDescriptor(DatagramSender& sender, std::uint32_t deviceAddressNet,
                                   const MacAddress& deviceMac, const MacAddress& gatewayMac,
                                   std::uint32_t destinationAddressNet,
                                   std::uint16_t destinationPort,
                                   std::span<const std::uint8_t> channels, std::size_t slot,
                                   std::uint16_t enginePort);

// The receive descriptor and then the receive binding of `slot`, without a pause between them:
// the channels to play, from sourceAddress, on the engine port, with the clock word.
void writeClientReceiveDescriptor(DatagramSender& sender, std::uint32_t deviceAddressNet,
                                  std::span<const std::uint8_t> channels, std::size_t slot,
                                  std::uint32_t sourceAddressNet, std::uint16_t clockWord,
                                  std::uint16_t enginePort);

// Stops a route on the device: 64 zero bytes to 0x0400 (transmit), or 24 zero bytes to 0x0800,
// a pause of 10 ms, 12 zero bytes to 0x0810 (receive).
void releaseClientTransmit(DatagramSender& sender, std::uint32_t deviceAddressNet);
void releaseClientReceive(DatagramSender& sender, std::uint32_t deviceAddressNet, Clock& pacing);

// On choosing a current device: 64 zero bytes to the transmit descriptor of each slot i below
// txChannelCount (and below 32, the slots a device has), 5 ms apart.
void releaseTransmitDescriptors(DatagramSender& sender, std::uint32_t deviceAddressNet,
                                std::size_t txChannelCount, Clock& pacing);

}  // namespace brisel
