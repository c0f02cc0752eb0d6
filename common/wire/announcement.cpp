/*
 * Converts between AnnouncementFields and the fixed-size datagram; both directions use the same
 * offsets, so a layout change reaches both. Texts go through putText and getText, which limit them
 * to their room. Parsing checks size and signature before it reads a field, and the helpers rely
 * on that size.
 */
#include "common/wire/announcement.h"

#include <algorithm>
#include <cstring>

namespace brisel {

namespace {

constexpr std::size_t kMacAt = 6;
constexpr std::size_t kVersionAt = 16;
constexpr std::size_t kTxCountAt = 18;
constexpr std::size_t kRxCountAt = 19;
constexpr std::size_t kDeviceIdLengthAt = 20;
constexpr std::size_t kDeviceIdAt = 21;
constexpr std::size_t kNameLengthAt = 39;
constexpr std::size_t kNameAt = 40;
// Each text's room must end exactly where the next part starts: 21 + 18 = 39, and 40 + 48 = 88.
static_assert(kDeviceIdAt + kAnnouncementDeviceIdRoom == kNameLengthAt);
static_assert(kNameAt + kAnnouncementNameRoom == kAnnouncementSize);

// A text field as the receivers keep it: at most 63 characters, ended by the first NUL.
constexpr std::size_t kTextBufferSize = 64;

// Relies on `out` being zeroed, since the room after a short text is not written. A 60-byte name
// is stored as length 48 and its first 48 bytes.
void putText(MutableBytes out, std::size_t lengthAt, std::size_t textAt, std::size_t room,
             const std::string& text) {
    const std::size_t n = std::min(text.size(), room);
    out[lengthAt] = static_cast<std::uint8_t>(n);
    std::memcpy(out.data() + textAt, text.data(), n);
}

std::string getText(Bytes in, std::size_t lengthAt, std::size_t textAt, std::size_t room) {
    // The length byte comes from the sender: 200 in the name field becomes 48, which keeps the
    // copy inside the datagram.
    const std::size_t n = std::min<std::size_t>(in[lengthAt], room);
    char buffer[kTextBufferSize] = {};
    // Copying at most 63 bytes leaves the last one zero, so the buffer stays terminated even if a
    // room grows.
    std::memcpy(buffer, in.data() + textAt, std::min(n, kTextBufferSize - 1));
    return std::string(buffer, ::strnlen(buffer, kTextBufferSize - 1));
}

char nibbleChar(unsigned nibble) {
    // The mask lets callers pass a whole byte for its low nibble: 0x1A gives 10, hence ':'.
    return static_cast<char>('0' + (nibble & 0x0F));
}

}  // namespace

std::array<std::uint8_t, kAnnouncementSize> buildAnnouncement(const AnnouncementFields& fields) {
    std::array<std::uint8_t, kAnnouncementSize> out{};
    std::copy(kAnnouncementSignature.begin(), kAnnouncementSignature.end(), out.begin());
    std::copy(fields.mac.begin(), fields.mac.end(), out.begin() + kMacAt);
    out[kVersionAt] = fields.fpgaVersion[0];
    out[kVersionAt + 1] = fields.fpgaVersion[1];
    out[kTxCountAt] = fields.txChannelCount;
    out[kRxCountAt] = fields.rxChannelCount;
    putText(out, kDeviceIdLengthAt, kDeviceIdAt, kAnnouncementDeviceIdRoom, fields.deviceId);
    putText(out, kNameLengthAt, kNameAt, kAnnouncementNameRoom, fields.name);
    return out;
}

std::optional<AnnouncementFields> parseAnnouncement(Bytes datagram) {
    if (datagram.size() != kAnnouncementSize) return std::nullopt;
    if (!std::equal(kAnnouncementSignature.begin(), kAnnouncementSignature.end(), datagram.begin()))
        return std::nullopt;
    AnnouncementFields f;
    std::copy_n(datagram.begin() + kMacAt, f.mac.size(), f.mac.begin());
    f.fpgaVersion = {datagram[kVersionAt], datagram[kVersionAt + 1]};
    f.txChannelCount = datagram[kTxCountAt];
    f.rxChannelCount = datagram[kRxCountAt];
    f.deviceId = getText(datagram, kDeviceIdLengthAt, kDeviceIdAt, kAnnouncementDeviceIdRoom);
    f.name = getText(datagram, kNameLengthAt, kNameAt, kAnnouncementNameRoom);
    return f;
}

std::string fpgaVersionText(std::uint8_t byte16, std::uint8_t byte17) {
    return {nibbleChar(byte16 >> 4u), nibbleChar(byte16), nibbleChar(byte17 >> 4u),
            nibbleChar(byte17)};
}

}  // namespace brisel
