#include "common/wire/peer_info.h"

#include <algorithm>
#include <ostream>
#include <stdexcept>

namespace brisel {

namespace {

// Byte positions of the fields inside the 116-byte record.
constexpr std::size_t kNameOffset = 0;
constexpr std::size_t kTxChannelCountOffset = 32;
constexpr std::size_t kRxChannelCountOffset = 34;
constexpr std::size_t kGatewayTagOffset = 36;
constexpr std::size_t kDeviceAddressOffset = 40;
constexpr std::size_t kEnginePortOffset = 44;
constexpr std::size_t kFeaturesOffset = 46;
constexpr std::size_t kPublicAddressOffset = 48;
constexpr std::size_t kPublicPortOffset = 52;
// 54..55 reserved
constexpr std::size_t kPeerAddressOffset = 56;
constexpr std::size_t kPeerPortOffset = 60;
// 62..63 reserved
constexpr std::size_t kLastSeenOffset = 64;
constexpr std::size_t kRouteRxChannelsOffset = 68;
constexpr std::size_t kRouteTxChannelsOffset = 76;
constexpr std::size_t kRouteTxNameOffset = 84;

static_assert(kNameOffset + SiteName::kFieldSize == kTxChannelCountOffset);
static_assert(kTxChannelCountOffset + 2 == kRxChannelCountOffset);
static_assert(kRxChannelCountOffset + 2 == kGatewayTagOffset);
static_assert(kGatewayTagOffset + std::tuple_size_v<GatewayTag> == kDeviceAddressOffset);
static_assert(kDeviceAddressOffset + 4 == kEnginePortOffset);
static_assert(kEnginePortOffset + 2 == kFeaturesOffset);
static_assert(kFeaturesOffset + 2 == kPublicAddressOffset);
static_assert(kPublicAddressOffset + 4 == kPublicPortOffset);
static_assert(kPublicPortOffset + 2 + 2 == kPeerAddressOffset);
static_assert(kPeerAddressOffset + 4 == kPeerPortOffset);
static_assert(kPeerPortOffset + 2 + 2 == kLastSeenOffset);
static_assert(kLastSeenOffset + 4 == kRouteRxChannelsOffset);
static_assert(kRouteRxChannelsOffset + std::tuple_size_v<ChannelList> == kRouteTxChannelsOffset);
static_assert(kRouteTxChannelsOffset + std::tuple_size_v<ChannelList> == kRouteTxNameOffset);
static_assert(kRouteTxNameOffset + SiteName::kFieldSize == kPeerInfoSize);

template <std::size_t N>
void putArray(MutableBytes out, std::size_t at, const std::array<std::uint8_t, N>& values) {
    std::copy(values.begin(), values.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

template <std::size_t N>
std::array<std::uint8_t, N> getArray(Bytes in, std::size_t at) {
    std::array<std::uint8_t, N> values{};
    auto first = in.begin() + static_cast<std::ptrdiff_t>(at);
    std::copy(first, first + static_cast<std::ptrdiff_t>(N), values.begin());
    return values;
}

}  // namespace

void SiteName::assign(std::string_view text) {
    const std::size_t end = text.find('\0');
    if (end != std::string_view::npos) text = text.substr(0, end);
    text = text.substr(0, std::min(text.size(), kMaxLength));
    field_.fill(0);
    std::copy(text.begin(), text.end(), field_.begin());
}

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
    for (std::size_t i = 0; i < kMaxLength && field[i] != 0; ++i) name.field_[i] = field[i];
    return name;
}

std::ostream& operator<<(std::ostream& os, const SiteName& name) {
    return os << '"' << name.view() << '"';
}

GatewayTag gatewayTagOf(std::span<const std::uint8_t, 6> gatewayMac) {
    return {gatewayMac[2], gatewayMac[3], gatewayMac[4], gatewayMac[5]};
}

void encode(const PeerInfo& record, MutableBytes at) {
    if (at.size() < kPeerInfoSize) throw std::length_error("encode(PeerInfo): buffer too short");
    const MutableBytes out = at.first(kPeerInfoSize);
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    record.name.encode(out.subspan(kNameOffset));
    putU16Le(out, kTxChannelCountOffset, record.txChannelCount);
    putU16Le(out, kRxChannelCountOffset, record.rxChannelCount);
    putArray(out, kGatewayTagOffset, record.gatewayTag);
    putIpv4(out, kDeviceAddressOffset, record.deviceAddress);
    putU16Le(out, kEnginePortOffset, record.enginePort);
    putU16Le(out, kFeaturesOffset, record.features);
    putIpv4(out, kPublicAddressOffset, record.publicAddress);
    putU16Le(out, kPublicPortOffset, record.publicPort);
    putIpv4(out, kPeerAddressOffset, record.peerAddress);
    putU16Le(out, kPeerPortOffset, record.peerPort);
    putU32Le(out, kLastSeenOffset, record.lastSeen);
    putArray(out, kRouteRxChannelsOffset, record.routeRxChannels);
    putArray(out, kRouteTxChannelsOffset, record.routeTxChannels);
    record.routeTxName.encode(out.subspan(kRouteTxNameOffset));
}

std::optional<PeerInfo> decodePeerInfo(Bytes bytes) {
    if (bytes.size() < kPeerInfoSize) return std::nullopt;
    const Bytes in = bytes.first(kPeerInfoSize);
    PeerInfo record;
    record.name = *SiteName::decode(in.subspan(kNameOffset, SiteName::kFieldSize));
    record.txChannelCount = getU16Le(in, kTxChannelCountOffset);
    record.rxChannelCount = getU16Le(in, kRxChannelCountOffset);
    record.gatewayTag = getArray<4>(in, kGatewayTagOffset);
    record.deviceAddress = getIpv4(in, kDeviceAddressOffset);
    record.enginePort = getU16Le(in, kEnginePortOffset);
    record.features = getU16Le(in, kFeaturesOffset);
    record.publicAddress = getIpv4(in, kPublicAddressOffset);
    record.publicPort = getU16Le(in, kPublicPortOffset);
    record.peerAddress = getIpv4(in, kPeerAddressOffset);
    record.peerPort = getU16Le(in, kPeerPortOffset);
    record.lastSeen = getU32Le(in, kLastSeenOffset);
    record.routeRxChannels = getArray<8>(in, kRouteRxChannelsOffset);
    record.routeTxChannels = getArray<8>(in, kRouteTxChannelsOffset);
    record.routeTxName = *SiteName::decode(in.subspan(kRouteTxNameOffset, SiteName::kFieldSize));
    return record;
}

}  // namespace brisel
