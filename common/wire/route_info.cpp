/*
 * Converts a route record between its struct and its fixed 108-byte layout. The sending and
 * receiving sides have identical 20-byte halves, so encode and decodeRouteInfo pass each through a
 * temporary Half and one shared routine that takes the half's base offset. The role and clock word
 * come before the halves, and the two names, which SiteName converts itself, come after them.
 */
#include "common/wire/route_info.h"

#include <algorithm>
#include <stdexcept>

namespace brisel {

namespace {

// Byte positions inside the 108-byte record.
constexpr std::size_t kRoleOffset = 0;
constexpr std::size_t kClockWordOffset = 2;
constexpr std::size_t kTxHalfOffset = 4;
constexpr std::size_t kRxHalfOffset = 24;
constexpr std::size_t kTxNameOffset = 44;
constexpr std::size_t kRxNameOffset = 76;

// Byte positions inside one 20-byte half.
constexpr std::size_t kHalfAddressOffset = 0;
constexpr std::size_t kHalfPortOffset = 4;
constexpr std::size_t kHalfSlotOffset = 6;
constexpr std::size_t kHalfChannelCountOffset = 7;
constexpr std::size_t kHalfChannelsOffset = 8;
constexpr std::size_t kHalfDeviceOffset = 16;
constexpr std::size_t kHalfSize = 20;

// These assertions chain each field's start to the end of the one before, so the record has no
// gaps or overlaps: 4 + 20 = 24, 24 + 20 = 44, 44 + 32 = 76, 76 + 32 = 108. Changing one size or
// offset stops the build until the rest agree.
static_assert(kRoleOffset + 2 == kClockWordOffset);
static_assert(kClockWordOffset + 2 == kTxHalfOffset);
static_assert(kHalfAddressOffset + 4 == kHalfPortOffset);
static_assert(kHalfPortOffset + 2 == kHalfSlotOffset);
static_assert(kHalfSlotOffset + 1 == kHalfChannelCountOffset);
static_assert(kHalfChannelCountOffset + 1 == kHalfChannelsOffset);
// The channel copies in encodeHalf and decodeHalf move the whole list, so its element count must
// fill exactly the 8 bytes before the device address.
static_assert(kHalfChannelsOffset + std::tuple_size_v<ChannelList> == kHalfDeviceOffset);
static_assert(kHalfDeviceOffset + 4 == kHalfSize);
static_assert(kTxHalfOffset + kHalfSize == kRxHalfOffset);
static_assert(kRxHalfOffset + kHalfSize == kTxNameOffset);
static_assert(kTxNameOffset + SiteName::kFieldSize == kRxNameOffset);
static_assert(kRxNameOffset + SiteName::kFieldSize == kRouteInfoSize);

// One half by value, so both halves share one encoder and one decoder.
struct Half {
    // The order of these members matters, because txHalf and rxHalf fill them by position. Address
    // and device share a type, as do slot and channelCount, so a swapped pair would still compile
    // and put values in the wrong bytes.
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    std::uint8_t slot = 0;
    std::uint8_t channelCount = 0;
    ChannelList channels{};
    std::uint32_t device = 0;
};

Half txHalf(const CRouteInfo& r) {
    return {r.txAddress, r.txPort, r.txSlot, r.txChannelCount, r.txChannels, r.txDevice};
}
Half rxHalf(const CRouteInfo& r) {
    return {r.rxAddress, r.rxPort, r.rxSlot, r.rxChannelCount, r.rxChannels, r.rxDevice};
}

// Offsets are relative to base: with base 24 the port lands at byte 28 and the device address at
// 40. The port is little-endian here, unlike the big-endian ports of the raw frame.
void encodeHalf(MutableBytes out, std::size_t base, const Half& h) {
    putIpv4(out, base + kHalfAddressOffset, h.address);
    putU16Le(out, base + kHalfPortOffset, h.port);
    out[base + kHalfSlotOffset] = h.slot;
    out[base + kHalfChannelCountOffset] = h.channelCount;
    std::copy(h.channels.begin(), h.channels.end(),
              out.begin() + static_cast<std::ptrdiff_t>(base + kHalfChannelsOffset));
    putIpv4(out, base + kHalfDeviceOffset, h.device);
}

// Must mirror encodeHalf field by field. It does no bounds check of its own and relies on the
// caller having cut the input to a full record.
Half decodeHalf(Bytes in, std::size_t base) {
    Half h;
    h.address = getIpv4(in, base + kHalfAddressOffset);
    h.port = getU16Le(in, base + kHalfPortOffset);
    h.slot = in[base + kHalfSlotOffset];
    h.channelCount = in[base + kHalfChannelCountOffset];
    const auto first = in.begin() + static_cast<std::ptrdiff_t>(base + kHalfChannelsOffset);
    std::copy(first, first + static_cast<std::ptrdiff_t>(h.channels.size()), h.channels.begin());
    h.device = getIpv4(in, base + kHalfDeviceOffset);
    return h;
}

}  // namespace

void encode(const CRouteInfo& route, MutableBytes at) {
    if (at.size() < kRouteInfoSize) throw std::length_error("encode(CRouteInfo): buffer too short");
    // Narrowing to one record means bytes of a larger buffer beyond 108 are left as they were.
    const MutableBytes out = at.first(kRouteInfoSize);
    // Clearing first means that no earlier buffer content can survive in a byte that a later step
    // does not write.
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    putU16Le(out, kRoleOffset, route.role);
    putU16Le(out, kClockWordOffset, route.clockWord);
    encodeHalf(out, kTxHalfOffset, txHalf(route));
    encodeHalf(out, kRxHalfOffset, rxHalf(route));
    route.txName.encode(out.subspan(kTxNameOffset));
    route.rxName.encode(out.subspan(kRxNameOffset));
}

// Only the length can cause nullopt. Input longer than 108 bytes is accepted and the rest ignored,
// and numeric fields such as channelCount are returned exactly as read, with no range check.
std::optional<CRouteInfo> decodeRouteInfo(Bytes bytes) {
    if (bytes.size() < kRouteInfoSize) return std::nullopt;
    const Bytes in = bytes.first(kRouteInfoSize);
    CRouteInfo route;
    route.role = getU16Le(in, kRoleOffset);
    route.clockWord = getU16Le(in, kClockWordOffset);
    const Half tx = decodeHalf(in, kTxHalfOffset);
    route.txAddress = tx.address;
    route.txPort = tx.port;
    route.txSlot = tx.slot;
    route.txChannelCount = tx.channelCount;
    route.txChannels = tx.channels;
    route.txDevice = tx.device;
    const Half rx = decodeHalf(in, kRxHalfOffset);
    route.rxAddress = rx.address;
    route.rxPort = rx.port;
    route.rxSlot = rx.slot;
    route.rxChannelCount = rx.channelCount;
    route.rxChannels = rx.channels;
    route.rxDevice = rx.device;
    // The result is dereferenced without a test, so this depends on SiteName::decode yielding a
    // value for whatever bytes a slice of exactly kFieldSize holds. If decode is changed to refuse
    // some contents, both names need a check here.
    route.txName = *SiteName::decode(in.subspan(kTxNameOffset, SiteName::kFieldSize));
    route.rxName = *SiteName::decode(in.subspan(kRxNameOffset, SiteName::kFieldSize));
    return route;
}

}  // namespace brisel
