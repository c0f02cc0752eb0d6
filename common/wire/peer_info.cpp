/*
 * Converts site records to and from their 116-byte wire form and keeps site names in a zero-padded
 * form that can be compared byte by byte. encode() and decodePeerInfo() go through the same offset
 * table field by field, so a field added to one must be added to the other and to the table. Both
 * names pass through SiteName, which restores its zero padding on receipt whatever the sender put
 * after the terminator. Lengths are checked once at the entry points; the array helpers rely on
 * that.
 */
#include "common/wire/peer_info.h"

#include <algorithm>
#include <ostream>
#include <stdexcept>

namespace brisel {

namespace {

namespace field = peer_info_offset;

// Each assertion ties the end of one field to the start of the next, and the last one to the
// record size, so moving or resizing a single field stops the build instead of silently
// overlapping its neighbour.
static_assert(field::kName + SiteName::kFieldSize == field::kTxChannelCount);
static_assert(field::kTxChannelCount + 2 == field::kRxChannelCount);
static_assert(field::kRxChannelCount + 2 == field::kGatewayTag);
static_assert(field::kGatewayTag + std::tuple_size_v<GatewayTag> == field::kDeviceAddress);
static_assert(field::kDeviceAddress + 4 == field::kEnginePort);
static_assert(field::kEnginePort + 2 == field::kFeatures);
static_assert(field::kFeatures + 2 == field::kPublicAddress);
static_assert(field::kPublicAddress + 4 == field::kPublicPort);
// The second 2 steps over reserved bytes: 52 + 2 + 2 = 56. The gap after kPeerPort works the same
// way, 60 + 2 + 2 = 64.
static_assert(field::kPublicPort + 2 + 2 == field::kPeerAddress);
static_assert(field::kPeerAddress + 4 == field::kPeerPort);
static_assert(field::kPeerPort + 2 + 2 == field::kLastSeen);
static_assert(field::kLastSeen + 4 == field::kRouteRxChannels);
static_assert(field::kRouteRxChannels + std::tuple_size_v<ChannelList> == field::kRouteTxChannels);
static_assert(field::kRouteTxChannels + std::tuple_size_v<ChannelList> == field::kRouteTxName);
static_assert(field::kRouteTxName + SiteName::kFieldSize == kPeerInfoSize);

// Checks no bounds: at + N must lie inside out. encode() ensures this by cutting its span to the
// whole record first.
template <std::size_t N>
void putArray(MutableBytes out, std::size_t at, const std::array<std::uint8_t, N>& values) {
    std::copy(values.begin(), values.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

// The counterpart of putArray(), with the same precondition: decodePeerInfo() has already made
// sure that the whole record is present.
template <std::size_t N>
std::array<std::uint8_t, N> getArray(Bytes in, std::size_t at) {
    std::array<std::uint8_t, N> values{};
    auto first = in.begin() + static_cast<std::ptrdiff_t>(at);
    std::copy(first, first + static_cast<std::ptrdiff_t>(N), values.begin());
    return values;
}

}  // namespace

// The text must not be a view of this same object's field, because the fill would zero it before
// the copy reads it.
void SiteName::assign(std::string_view text) {
    const std::size_t end = text.find('\0');
    if (end != std::string_view::npos) text = text.substr(0, end);
    text = text.substr(0, std::min(text.size(), kMaxLength));
    // Clearing comes before copying: "ab" assigned over "abcd" would otherwise leave "cd" behind,
    // and the name would no longer equal a fresh "ab".
    field_.fill(0);
    std::copy(text.begin(), text.end(), field_.begin());
}

// The view points into this object, so it must not outlive it, and a later assign() changes what
// it shows.
std::string_view SiteName::view() const {
    const auto* chars = reinterpret_cast<const char*>(field_.data());
    std::size_t length = 0;
    while (length < kMaxLength && chars[length] != '\0') ++length;
    return {chars, length};
}

void SiteName::encode(MutableBytes out) const {
    if (out.size() < kFieldSize) throw std::length_error("SiteName::encode: field too short");
    std::copy(field_.begin(), field_.end(), out.begin());
}

std::optional<SiteName> SiteName::decode(Bytes field) {
    if (field.size() < kFieldSize) return std::nullopt;
    SiteName name;
    // The name starts out all zero and the loop writes only significant bytes, so the padding rule
    // holds for any input. A field of 32 nonzero bytes gives a 31-character name with byte 31 left
    // at zero.
    for (std::size_t i = 0; i < kMaxLength && field[i] != 0; ++i) name.field_[i] = field[i];
    return name;
}

std::ostream& operator<<(std::ostream& os, const SiteName& name) {
    return os << '"' << name.view() << '"';
}

// Skips the first two bytes of the MAC: 00:11:22:33:44:55 gives the tag 22 33 44 55.
GatewayTag gatewayTagOf(std::span<const std::uint8_t, 6> gatewayMac) {
    return {gatewayMac[2], gatewayMac[3], gatewayMac[4], gatewayMac[5]};
}

void encode(const PeerInfo& record, MutableBytes at) {
    if (at.size() < kPeerInfoSize) throw std::length_error("encode(PeerInfo): buffer too short");
    // Narrowing to the record keeps the fill below away from whatever follows it in a longer
    // buffer, such as a packet's tail.
    const MutableBytes out = at.first(kPeerInfoSize);
    // Nothing below writes bytes 54..55 and 62..63, so without this fill the buffer's old contents
    // would be sent there.
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    record.name.encode(out.subspan(field::kName));
    putU16Le(out, field::kTxChannelCount, record.txChannelCount);
    putU16Le(out, field::kRxChannelCount, record.rxChannelCount);
    putArray(out, field::kGatewayTag, record.gatewayTag);
    putIpv4(out, field::kDeviceAddress, record.deviceAddress);
    putU16Le(out, field::kEnginePort, record.enginePort);
    putU16Le(out, field::kFeatures, record.features);
    putIpv4(out, field::kPublicAddress, record.publicAddress);
    putU16Le(out, field::kPublicPort, record.publicPort);
    putIpv4(out, field::kPeerAddress, record.peerAddress);
    putU16Le(out, field::kPeerPort, record.peerPort);
    putU32Le(out, field::kLastSeen, record.lastSeen);
    putArray(out, field::kRouteRxChannels, record.routeRxChannels);
    putArray(out, field::kRouteTxChannels, record.routeTxChannels);
    record.routeTxName.encode(out.subspan(field::kRouteTxName));
}

std::optional<PeerInfo> decodePeerInfo(Bytes bytes) {
    if (bytes.size() < kPeerInfoSize) return std::nullopt;
    const Bytes in = bytes.first(kPeerInfoSize);
    PeerInfo record;
    // Dereferencing without a test is sound here and for routeTxName: decode() returns nullopt
    // only for fewer than 32 bytes, and the subspan has exactly 32.
    record.name = *SiteName::decode(in.subspan(field::kName, SiteName::kFieldSize));
    record.txChannelCount = getU16Le(in, field::kTxChannelCount);
    record.rxChannelCount = getU16Le(in, field::kRxChannelCount);
    record.gatewayTag = getArray<4>(in, field::kGatewayTag);
    record.deviceAddress = getIpv4(in, field::kDeviceAddress);
    record.enginePort = getU16Le(in, field::kEnginePort);
    record.features = getU16Le(in, field::kFeatures);
    record.publicAddress = getIpv4(in, field::kPublicAddress);
    record.publicPort = getU16Le(in, field::kPublicPort);
    record.peerAddress = getIpv4(in, field::kPeerAddress);
    record.peerPort = getU16Le(in, field::kPeerPort);
    record.lastSeen = getU32Le(in, field::kLastSeen);
    record.routeRxChannels = getArray<8>(in, field::kRouteRxChannels);
    record.routeTxChannels = getArray<8>(in, field::kRouteTxChannels);
    record.routeTxName = *SiteName::decode(in.subspan(field::kRouteTxName, SiteName::kFieldSize));
    return record;
}

}  // namespace brisel
