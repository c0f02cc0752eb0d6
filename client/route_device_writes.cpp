/*
 * Writes and clears the stream descriptors of a device by sending through a DatagramSender. The
 * write functions gather their arguments into a parameter struct and pass it on with the channel
 * list; the release functions clear what was written, with pauses between the sends. Nothing is
 * remembered here, so the caller has to know which device and slots are in use.
 */
#include "client/route_device_writes.h"

#include <algorithm>

#include "common/stream_descriptor.h"

namespace brisel {

void writeClientTransmitDescriptor(DatagramSender& sender, std::uint32_t deviceAddressNet,
                                   const MacAddress& deviceMac, const MacAddress& gatewayMac,
                                   std::uint32_t destinationAddressNet,
                                   std::uint16_t destinationPort,
                                   std::span<const std::uint8_t> channels, std::size_t slot,
                                   std::uint16_t enginePort) {
    TransmitDescriptorParams params;
    params.gatewayMac = gatewayMac;
    params.deviceMac = deviceMac;
    params.deviceAddressNet = deviceAddressNet;
    params.destinationAddressNet = destinationAddressNet;
    // The engine's port is the source here; in the receive descriptor the same argument becomes
    // the local port.
    params.sourcePort = enginePort;
    params.destinationPort = destinationPort;
    // A channel list longer than kMaxStreamChannels is cut to its first entries without any
    // report; first() requires a count no larger than the span.
    WriteTransmitDescriptor(sender, slot, params,
                            channels.first(std::min(channels.size(), kMaxStreamChannels)),
                            DescriptorWriter::Client);
}

void writeClientReceiveDescriptor(DatagramSender& sender, std::uint32_t deviceAddressNet,
                                  std::span<const std::uint8_t> channels, std::size_t slot,
                                  std::uint32_t sourceAddressNet, std::uint16_t clockWord,
                                  std::uint16_t enginePort) {
    // Must come before the narrowing to 8 bits below, which on its own would turn slot 256 into
    // slot 0. A slot out of range sends nothing.
    if (slot >= kStreamSlots) return;
    ReceiveStreamParams params;
    params.deviceAddressNet = deviceAddressNet;
    params.sourceAddressNet = sourceAddressNet;
    params.localPort = enginePort;
    params.clockWord = clockWord;
    params.slot = static_cast<std::uint8_t>(slot);
    WriteReceiveDescriptor(sender, params,
                           channels.first(std::min(channels.size(), kMaxStreamChannels)));
}

// Clears slot 0 only; releaseTransmitDescriptors() is the one that goes through several slots.
void releaseClientTransmit(DatagramSender& sender, std::uint32_t deviceAddressNet) {
    ClearTransmitDescriptor(sender, deviceAddressNet, 0);
}

// Two sends for slot 0, the descriptor first and the binding after it, with the pause keeping them
// apart.
void releaseClientReceive(DatagramSender& sender, std::uint32_t deviceAddressNet, Clock& pacing) {
    ClearReceiveDescriptor(sender, deviceAddressNet, 0);
    pacing.sleepFor(10);
    ClearReceiveBinding(sender, deviceAddressNet, 0);
}

void releaseTransmitDescriptors(DatagramSender& sender, std::uint32_t deviceAddressNet,
                                std::size_t txChannelCount, Clock& pacing) {
    // One slot per transmit channel, up to kStreamSlots: two channels clear slots 0 and 1, and a
    // count of 0 sends nothing.
    const std::size_t slots = std::min(txChannelCount, kStreamSlots);
    for (std::size_t i = 0; i < slots; ++i) {
        ClearTransmitDescriptor(sender, deviceAddressNet, i);
        // Spaces the sends out; the pause follows each clear, the last one included.
        pacing.sleepFor(5);
    }
}

}  // namespace brisel
