/*
 * Fills the parameter sets for the shared descriptor writers and sends the server's register
 * writes for one relay slot, or for all of them, with pauses between. The pauses run on the
 * calling thread, so a call returns only after them. Nothing is returned and no state is kept
 * between calls.
 */
#include "server/relay_device.h"

#include <array>

#include "common/forwarding_filter.h"
#include "common/register_frame.h"
#include "common/stream_descriptor.h"

namespace brisel {

void writeRelayReceiveSide(DatagramSender& socket, Clock& pacing, std::uint32_t deviceNet,
                           std::size_t slot, std::span<const std::uint8_t> channels,
                           std::uint32_t sourceNet, std::uint16_t clockWord,
                           std::uint16_t localPort) {
    ReceiveStreamParams params;
    params.deviceAddressNet = deviceNet;
    params.sourceAddressNet = sourceNet;
    params.localPort = localPort;
    params.clockWord = clockWord;
    params.slot = static_cast<std::uint8_t>(slot);
    // The pause goes in as a callback, because the writer sends both the descriptor and the
    // binding and the gap belongs between them.
    WriteReceiveDescriptor(socket, params, channels,
                           [&pacing] { pacing.sleepFor(kRelayWritePauseMs); });
}

void writeRelayTransmitSide(DatagramSender& socket, std::size_t slot, const MacAddress& gatewayMac,
                            const MacAddress& deviceMac, std::uint32_t deviceNet,
                            std::uint32_t destinationNet, std::uint16_t destinationPort,
                            std::uint16_t sourcePort, std::span<const std::uint8_t> channels) {
    TransmitDescriptorParams params;
    params.gatewayMac = gatewayMac;
    params.deviceMac = deviceMac;
    params.deviceAddressNet = deviceNet;
    params.destinationAddressNet = destinationNet;
    params.destinationPort = destinationPort;
    params.sourcePort = sourcePort;
    WriteTransmitDescriptor(socket, slot, params, channels, DescriptorWriter::Server);
}

void clearRelaySlot(DatagramSender& socket, Clock& pacing, std::uint32_t deviceNet,
                    std::size_t slot) {
    // The transmit side goes first, so the slot stops sending before its source is taken away. No
    // pause follows the last write.
    ClearTransmitDescriptor(socket, deviceNet, slot);
    pacing.sleepFor(kRelayWritePauseMs);
    ClearReceiveDescriptor(socket, deviceNet, slot);
    pacing.sleepFor(kRelayWritePauseMs);
    ClearReceiveBinding(socket, deviceNet, slot);
}

void writeRelaySetupFrame(DatagramSender& socket, Clock& pacing, std::uint32_t deviceNet,
                          const MacAddress& adapterMac, std::uint32_t lanAddressNet) {
    WriteRelaySetup(socket, deviceNet, adapterMac, lanAddressNet);
    pacing.sleepFor(kRelayWritePauseMs);
}

void clearAllTransmitDescriptors(DatagramSender& socket, Clock& pacing, std::uint32_t deviceNet) {
    // Each write covers two descriptors of 64 bytes, so 16 writes reach 32 slots; with 5 ms after
    // each, the call takes at least 80 ms.
    static const std::array<std::uint8_t, kTransmitClearBytes> zeros{};
    for (std::size_t i = 0; i < kTransmitClearWrites; ++i) {
        WriteDeviceRegisters(socket, deviceNet, transmitClearRegister(i), zeros);
        pacing.sleepFor(kTransmitClearPauseMs);
    }
}

}  // namespace brisel
