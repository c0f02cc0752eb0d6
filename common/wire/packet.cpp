/*
 * Builds the system's datagrams from typed values and reads them back. Every build overload goes
 * through head, which checks the opcode against the rule table, zeroes the packet and writes the
 * common start; the overload then adds its own tail at kTailOffset. The read functions test the
 * length alone, not the magic or the opcode, so a receiver calls check first and picks the reader
 * by the opcode it returns. A client list is a run of basic packets, written and read entry by
 * entry.
 */
#include "common/wire/packet.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace brisel {

namespace {

// These tie the sizes in opcode_rules.h to the offsets used here, so a layout change on one side
// alone stops the compile.
static_assert(kHeaderSize + kPeerInfoSize == kBasicPacketSize);
static_assert(kTailOffset == 120);
static_assert(kTailOffset + 2 == kRelayReleaseSize);
static_assert(kTailOffset + SiteName::kFieldSize == kConnectRequestSize);
static_assert(kTailOffset + kRouteInfoSize == kRoutePacketSize);
static_assert(kTailOffset + kPeerInfoSize == kProbeAnswerSize);
static_assert(kClientListEntrySize == kBasicPacketSize);
// 545 entries take 65400 bytes, within the 65507 that a UDP datagram over IPv4 can carry; 546
// would take 65520.
static_assert(kMaxClientListEntries == 545);
static_assert((kMagic0 | (kMagic1 << 8)) == kMagicWord);
static_assert(kNameLastByteOffset == 35);
static_assert(inPacket(peer_info_offset::kPublicAddress) == 52);

// Throws on a mismatch, since a wrong pairing is the calling code's mistake. ConnectRequest passes
// for both Basic and ConnectRequest because it has a row of each shape; RouteRequest passes for
// Route alone.
void requireShape(Opcode opcode, Shape shape) {
    if (!fitsShape(opcode, shape)) {
        throw std::invalid_argument(std::string("build: opcode '") + static_cast<char>(opcode) +
                                    "' does not have the shape of this builder");
    }
}

// Header and PeerInfo at the start of a zeroed packet.
void writeHead(MutableBytes out, Opcode opcode, std::uint8_t aux, const PeerInfo& peer) {
    out[0] = kMagic0;
    out[1] = kMagic1;
    out[kOpcodeOffset] = static_cast<std::uint8_t>(opcode);
    out[kAuxOffset] = aux;
    encode(peer, out.subspan(kPeerInfoOffset));
}

// N and shape are given separately and nothing here compares them, so each caller must pass the
// size that belongs to its shape.
template <std::size_t N>
std::array<std::uint8_t, N> head(Opcode opcode, std::uint8_t aux, const PeerInfo& peer,
                                 Shape shape) {
    requireShape(opcode, shape);
    std::array<std::uint8_t, N> packet{};
    writeHead(packet, opcode, aux, peer);
    return packet;
}

}  // namespace

BasicPacket build(Opcode opcode, std::uint8_t aux, const PeerInfo& peer) {
    return head<kBasicPacketSize>(opcode, aux, peer, Shape::Basic);
}

RelayReleasePacket build(Opcode opcode, std::uint8_t aux, const PeerInfo& peer,
                         std::uint16_t relayPort) {
    auto packet = head<kRelayReleaseSize>(opcode, aux, peer, Shape::RelayRelease);
    // The port is little-endian, unlike the big-endian fields of the device registers and IP
    // headers.
    putU16Le(packet, kTailOffset, relayPort);
    return packet;
}

ConnectRequestPacket build(Opcode opcode, std::uint8_t aux, const PeerInfo& peer,
                           const SiteName& targetName) {
    auto packet = head<kConnectRequestSize>(opcode, aux, peer, Shape::ConnectRequest);
    targetName.encode(MutableBytes(packet).subspan(kTailOffset));
    return packet;
}

RoutePacket build(Opcode opcode, std::uint8_t aux, const PeerInfo& peer, const CRouteInfo& route) {
    auto packet = head<kRoutePacketSize>(opcode, aux, peer, Shape::Route);
    encode(route, MutableBytes(packet).subspan(kTailOffset));
    return packet;
}

ProbeAnswerPacket build(Opcode opcode, std::uint8_t aux, const PeerInfo& peer,
                        const PeerInfo& addressee) {
    auto packet = head<kProbeAnswerSize>(opcode, aux, peer, Shape::ProbeAnswer);
    encode(addressee, MutableBytes(packet).subspan(kTailOffset));
    return packet;
}

LinkSecretPacket build(Opcode opcode, std::uint8_t aux, const PeerInfo& peer,
                       const SealedSecret& sealed) {
    auto packet = head<kLinkSecretPacketSize>(opcode, aux, peer, Shape::LinkSecret);
    std::copy(sealed.begin(), sealed.end(), packet.begin() + kTailOffset);
    return packet;
}

// The length test has to precede the indexing. The opcode byte is cast without a lookup, so the
// result may hold a code outside the table, which the caller has to handle.
std::optional<PacketHeader> check(Bytes datagram) {
    if (datagram.size() < kMinPacketLength) return std::nullopt;
    if (datagram[0] != kMagic0 || datagram[1] != kMagic1) return std::nullopt;
    return PacketHeader{static_cast<Opcode>(datagram[kOpcodeOffset]), datagram[kAuxOffset]};
}

// Longer datagrams are accepted and the excess ignored, so this reads the first PeerInfo of every
// packet shape.
std::optional<PeerInfo> readPeerInfo(Bytes datagram) {
    if (datagram.size() < kBasicPacketSize) return std::nullopt;
    return decodePeerInfo(datagram.subspan(kPeerInfoOffset, kPeerInfoSize));
}

std::optional<std::uint16_t> readRelayPort(Bytes datagram) {
    if (datagram.size() < kMinRelayReleaseLength) return std::nullopt;
    return getU16Le(datagram, kTailOffset);
}

// Also works on the form made by withRequestersSecret, which leaves the name at its offset.
std::optional<SiteName> readTargetName(Bytes datagram) {
    if (datagram.size() < kMinConnectRequestLength) return std::nullopt;
    return SiteName::decode(datagram.subspan(kTailOffset, SiteName::kFieldSize));
}

std::optional<CRouteInfo> readRouteInfo(Bytes datagram) {
    if (datagram.size() < kMinRoutePacketLength) return std::nullopt;
    return decodeRouteInfo(datagram.subspan(kTailOffset, kRouteInfoSize));
}

std::optional<PeerInfo> readSecondPeerInfo(Bytes datagram) {
    if (datagram.size() < kMinProbeAnswerLength) return std::nullopt;
    return decodePeerInfo(datagram.subspan(kTailOffset, kPeerInfoSize));
}

// Throws before the first byte is written, so a buffer that is too short stays untouched. Returns
// the bytes used, which may be fewer than out holds; the caller sends that many.
std::size_t buildClientList(std::span<const PeerInfo> records, MutableBytes out) {
    const std::size_t size = clientListSize(records.size());
    if (out.size() < size) throw std::length_error("buildClientList: buffer too short");
    // The count travels in the one-byte aux field and wraps: 300 records give 44. The readers
    // below therefore take the number of entries from the datagram, not from aux.
    const auto count = static_cast<std::uint8_t>(records.size() & 0xFF);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const MutableBytes entry = out.subspan(i * kClientListEntrySize, kClientListEntrySize);
        // The buffer is the caller's and may hold old bytes, whereas writeHead expects zeros.
        std::fill(entry.begin(), entry.end(), std::uint8_t{0});
        writeHead(entry, Opcode::ClientList, count, records[i]);
    }
    return size;
}

std::vector<std::uint8_t> buildClientList(std::span<const PeerInfo> records) {
    std::vector<std::uint8_t> datagram(clientListSize(records.size()));
    buildClientList(records, datagram);
    return datagram;
}

// The index test comes first, so subspan is not asked for a range past the end; entry 2, for
// example, covers bytes 240 to 359.
std::optional<PeerInfo> readClientListEntry(Bytes datagram, std::size_t index) {
    if (index >= clientListEntryCount(datagram)) return std::nullopt;
    return readPeerInfo(datagram.subspan(index * kClientListEntrySize, kClientListEntrySize));
}

std::vector<PeerInfo> parseClientList(Bytes datagram) {
    std::vector<PeerInfo> records;
    const std::size_t count = clientListEntryCount(datagram);
    records.reserve(count);
    // The dereference relies on i being below the count and on each entry slice being exactly
    // kBasicPacketSize long, so neither length test can refuse it.
    for (std::size_t i = 0; i < count; ++i) records.push_back(*readClientListEntry(datagram, i));
    return records;
}

// Appends the secret to a finished basic packet and leaves its header as it is, so the opcode and
// aux are those the packet was built with.
LinkSecretPacket withSealedSecret(const BasicPacket& packet, const SealedSecret& sealed) {
    LinkSecretPacket out{};
    std::copy(packet.begin(), packet.end(), out.begin());
    std::copy(sealed.begin(), sealed.end(), out.begin() + kBasicPacketSize);
    return out;
}

// Here the secret follows the target name, at kConnectRequestSize, and not at kTailOffset as in
// withSealedSecret. The two forms need their own readers.
ConnectRequestWithSecret withRequestersSecret(const ConnectRequestPacket& request,
                                              const SealedSecret& sealed) {
    ConnectRequestWithSecret out{};
    std::copy(request.begin(), request.end(), out.begin());
    std::copy(sealed.begin(), sealed.end(), out.begin() + kConnectRequestSize);
    return out;
}

// The result is a view into the datagram, not a copy, so it must not be used after the receive
// buffer is reused or freed. An ordinary connect request is shorter and gives nullopt.
std::optional<Bytes> readRequestersSecret(Bytes datagram) {
    if (datagram.size() < kConnectRequestWithSecretSize) return std::nullopt;
    return datagram.subspan(kConnectRequestSize, kSealedSecretSize);
}

// A request from withRequestersSecret is long enough to pass this test too, but its bytes at
// kTailOffset start with the target name; the caller must know which form it holds. This result is
// also a view into the datagram.
std::optional<Bytes> readSealedSecret(Bytes datagram) {
    if (datagram.size() < kLinkSecretPacketSize) return std::nullopt;
    return datagram.subspan(kTailOffset, kSealedSecretSize);
}

}  // namespace brisel
