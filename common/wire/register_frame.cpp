/*
 * Encodes register writes into frames and decodes such frames back into commands. Both builders
 * write the same magic and the same command head, and WriteDeviceRegisters sends what
 * buildBlockWrite produced. parseRegisterFrame walks the commands by offset and gives up the whole
 * frame at the first one that breaks the format, so a caller never gets part of a frame. Nothing
 * is shared between calls except constants.
 */
#include "common/wire/register_frame.h"

#include <algorithm>
#include <array>

namespace brisel {
namespace {

constexpr std::array<std::uint8_t, kRegisterFrameHead> kFrameMagic = {'q', 'z', 'v', 't', 'r', 'w'};

void putFrameHead(MutableBytes out) {
    std::copy(kFrameMagic.begin(), kFrameMagic.end(), out.begin());
}

// Kind and count share one word: a block write of 10 bytes gives 0xC00A, a word write 0x8000. The
// mask keeps a large count from spilling into the kind bits.
void putCommandHead(MutableBytes out, std::size_t at, std::uint16_t reg, std::uint8_t kind,
                    std::size_t count) {
    putU16Be(out, at, reg);
    putU16Be(out, at + 2, static_cast<std::uint16_t>((kind << 12) | (count & 0x0FFF)));
    putU16Be(out, at + 4, 0);
}

}  // namespace

std::size_t buildBlockWrite(std::uint16_t reg, Bytes data,
                            std::span<std::uint8_t, kMaxRegisterFrame> out) {
    if (data.size() > kMaxBlockWrite) return 0;
    // The limit is itself even, so rounding up cannot pass it: 999 becomes 1000.
    const std::size_t n = data.size() + (data.size() % 2);
    putFrameHead(out);
    putCommandHead(out, kRegisterFrameHead, reg, kBlockWriteKind, n);
    constexpr std::size_t dataAt = kRegisterFrameHead + kCommandHead;
    std::copy(data.begin(), data.end(), out.begin() + dataAt);
    // The buffer may be uninitialised, as it is in WriteDeviceRegisters, so the pad byte has to be
    // set here or a stray stack byte would be sent.
    if (n != data.size()) out[dataAt + data.size()] = 0;
    return dataAt + n;
}

// Two pairs need 6 + 16 = 22 bytes. The size is checked before the first write, so a failed call
// leaves out untouched.
std::size_t buildWordWrites(std::span<const std::pair<std::uint16_t, std::uint16_t>> regValues,
                            MutableBytes out) {
    if (regValues.empty()) return 0;
    const std::size_t length = kRegisterFrameHead + kWordWriteSize * regValues.size();
    if (out.size() < length) return 0;
    putFrameHead(out);
    std::size_t at = kRegisterFrameHead;
    for (const auto& [reg, value] : regValues) {
        putCommandHead(out, at, reg, kWordWriteKind, 0);
        putU16Be(out, at + kCommandHead, value);
        at += kWordWriteSize;
    }
    return length;
}

void WriteDeviceRegisters(DatagramSender& sender, std::uint32_t deviceAddressNet, std::uint16_t reg,
                          Bytes data) {
    std::array<std::uint8_t, kMaxRegisterFrame> frame;
    const std::size_t length = buildBlockWrite(reg, data, frame);
    // Only oversized data gives 0. Empty data still goes out, as a 12-byte frame with count 0.
    if (length == 0) return;
    sender.sendTo(deviceAddressNet, kDevicePort, Bytes(frame.data(), length));
}

// A null pointer with length 0 counts as an empty write and is sent.
void WriteDeviceRegisters(DatagramSender& sender, std::uint32_t deviceAddressNet, std::uint16_t reg,
                          const std::uint8_t* data, std::size_t length) {
    if (data == nullptr && length != 0) return;
    WriteDeviceRegisters(sender, deviceAddressNet, reg,
                         data == nullptr ? Bytes{} : Bytes(data, length));
}

// The data spans of the commands point into frame, so its buffer must outlive the result.
std::optional<std::vector<RegisterCommand>> parseRegisterFrame(Bytes frame) {
    if (frame.size() < kRegisterFrameHead ||
        !std::equal(kFrameMagic.begin(), kFrameMagic.end(), frame.begin())) {
        return std::nullopt;
    }
    std::vector<RegisterCommand> commands;
    std::size_t at = kRegisterFrameHead;
    while (at < frame.size()) {
        // at never exceeds frame.size(), so the subtraction cannot wrap, and passing this test
        // keeps dataAt within the frame for the checks below.
        if (frame.size() - at < kCommandHead) return std::nullopt;
        const std::uint16_t reg = getU16Be(frame, at);
        const std::uint16_t control = getU16Be(frame, at + 2);
        const std::size_t count = control & 0x0FFF;
        const std::size_t dataAt = at + kCommandHead;
        switch (control >> 12) {
            case kBlockWriteKind:
                // A block write stands alone: no command before it, nothing after its data.
                if (!commands.empty() || count % 2 != 0 || count > kMaxBlockWrite ||
                    frame.size() - dataAt != count) {
                    return std::nullopt;
                }
                commands.push_back({reg, frame.subspan(dataAt, count)});
                at = frame.size();
                break;
            case kWordWriteKind:
                if (count != 0 || frame.size() - dataAt < 2) return std::nullopt;
                commands.push_back({reg, frame.subspan(dataAt, 2)});
                at = dataAt + 2;
                break;
            default:
                return std::nullopt;
        }
    }
    if (commands.empty()) return std::nullopt;
    return commands;
}

}  // namespace brisel
