/*
 * Puts the register writes for a device's stream slots into sequence and spaces them with pauses
 * on a Clock. The frames themselves come from the wire functions, to which the sender and
 * arguments are handed on. The slot-wide operations are built from the one-sided ones, so the
 * order and pauses within a side are set in one place.
 */
#include "common/services/device_writes.h"

#include <algorithm>
#include <array>

#include "common/wire/forwarding_filter.h"
#include "common/wire/register_frame.h"

namespace brisel {

void writeReceiveSide(DatagramSender& sender, const ReceiveStreamParams& params,
                      std::span<const std::uint8_t> channels, Clock* pacing) {
    std::function<void()> pause;
    // Without a clock the function stays empty, which stands for no pause between the two writes.
    if (pacing != nullptr) pause = [pacing] { pacing->sleepFor(kSlotWritePauseMs); };
    WriteReceiveDescriptor(sender, params, channels, pause);
}

void writeTransmitSide(DatagramSender& sender, std::size_t slot,
                       const TransmitDescriptorParams& params,
                       std::span<const std::uint8_t> channels, DescriptorWriter writer) {
    WriteTransmitDescriptor(sender, slot, params, channels, writer);
}

void clearTransmitSide(DatagramSender& sender, std::uint32_t deviceNet, std::size_t slot) {
    ClearTransmitDescriptor(sender, deviceNet, slot);
}

void clearReceiveSide(DatagramSender& sender, Clock& pacing, std::uint32_t deviceNet,
                      std::size_t slot) {
    ClearReceiveDescriptor(sender, deviceNet, slot);
    pacing.sleepFor(kSlotWritePauseMs);
    ClearReceiveBinding(sender, deviceNet, slot);
}

// No pause follows the last write, so a caller that goes on to another slot has to wait in between
// itself.
void clearSlot(DatagramSender& sender, Clock& pacing, std::uint32_t deviceNet, std::size_t slot) {
    clearTransmitSide(sender, deviceNet, slot);
    pacing.sleepFor(kSlotWritePauseMs);
    clearReceiveSide(sender, pacing, deviceNet, slot);
}

void clearTransmitSlots(DatagramSender& sender, Clock& pacing, std::uint32_t deviceNet,
                        std::size_t slotCount) {
    // A count of 40 is cut to the 32 slots that exist; 0 sends nothing.
    const std::size_t slots = std::min(slotCount, kStreamSlots);
    for (std::size_t i = 0; i < slots; ++i) {
        clearTransmitSide(sender, deviceNet, i);
        pacing.sleepFor(kTransmitClearPauseMs);
    }
}

void clearAllTransmitDescriptors(DatagramSender& sender, Clock& pacing, std::uint32_t deviceNet) {
    static const std::array<std::uint8_t, kTransmitClearBytes> zeros{};
    for (std::size_t i = 0; i < kTransmitClearWrites; ++i) {
        // Each write spans two neighbouring slots of 64 bytes: write 3 starts at 0x0400 + 64 * 3 =
        // 0x04C0 and clears slots 6 and 7.
        WriteDeviceRegisters(sender, deviceNet, transmitClearRegister(i), zeros);
        pacing.sleepFor(kTransmitClearPauseMs);
    }
}

void writeRelaySetupFrame(DatagramSender& sender, Clock& pacing, std::uint32_t deviceNet,
                          const MacAddress& adapterMac, std::uint32_t lanAddressNet) {
    WriteRelaySetup(sender, deviceNet, adapterMac, lanAddressNet);
    pacing.sleepFor(kSlotWritePauseMs);
}

}  // namespace brisel
