// Rendezvous packets: the one datagram format between clients, the server and its relay ports.
//
// Every packet starts with a 4-byte header ('p', 'r', opcode letter, aux byte) and a 116-byte
// PeerInfo at offset 4; the tail at offset 120 depends on the kind:
//
//   120 bytes        no tail            e f g i k l p(server to target) w y z {
//   122 bytes        u16 relay port     x
//   152 bytes        target site name   p (client to server)
//   228 bytes        CRouteInfo         q r s t u v
//   236 bytes        second PeerInfo    m
//   192 bytes        sealed link secret j, and p (server to target) in a closed community
//   N x 120 bytes    N whole entries    h (each entry 'p','r','h', N & 0xFF, one PeerInfo)
//
// Builders write into a zeroed buffer of the kind's size (returned by value; nothing is
// allocated per packet). Readers are functions from received bytes to a result: each one checks
// the length it needs and never reads past the bytes it is given. A receiver first calls
// check(), then takes the kind's row of the rules table (common/wire/opcode_rules.h: its least
// length and who may send it), then the reader of the tail its kind has.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/wire/bytes.h"
#include "common/wire/opcode_rules.h"
#include "common/wire/peer_info.h"
#include "common/wire/proof.h"
#include "common/wire/route_info.h"

namespace brisel {

// Header.
inline constexpr std::uint8_t kMagic0 = 'p';
inline constexpr std::uint8_t kMagic1 = 'r';
inline constexpr std::uint16_t kMagicWord = 0x7270;  // bytes 0..1 read as one little-endian word
inline constexpr std::size_t kHeaderSize = 4;
inline constexpr std::size_t kPeerInfoOffset = kHeaderSize;
inline constexpr std::size_t kTailOffset = kPeerInfoOffset + kPeerInfoSize;
inline constexpr std::size_t kOpcodeOffset = 2;
inline constexpr std::size_t kAuxOffset = 3;
// Where a field of the sender's PeerInfo (peer_info_offset::k...) sits in a packet.
constexpr std::size_t inPacket(std::size_t peerInfoFieldOffset) {
    return kPeerInfoOffset + peerInfoFieldOffset;
}
// Byte 35, the last of the sender's name field: every receiver forces it to NUL, so that a
// name is read as at most 31 characters.
inline constexpr std::size_t kNameLastByteOffset =
    inPacket(peer_info_offset::kName + SiteName::kMaxLength);

// The least length a datagram must have to be taken at all, and the least lengths receivers
// check before they read a kind's tail (from the rules table); a shorter datagram of that kind
// is dropped.
inline constexpr std::size_t kMinPacketLength = kBasicPacketSize;
inline constexpr std::size_t kMinRelayReleaseLength =  // 'x'
    ruleOf(Opcode::RelayRelease, Receiver::Server).leastLength();
inline constexpr std::size_t kMinConnectRequestLength =  // 'p' at the server
    ruleOf(Opcode::ConnectRequest, Receiver::Server).leastLength();
inline constexpr std::size_t kMinRoutePacketLength = sizeOf(Shape::Route);  // route kinds
inline constexpr std::size_t kMinProbeAnswerLength =  // 'm'
    ruleOf(Opcode::ProbeAnswer, Receiver::Client).leastLength();

// The most entries an 'h' datagram can hold: a UDP datagram carries at most 65,507 bytes.
inline constexpr std::size_t kMaxClientListEntries = 65507 / kClientListEntrySize;

// Reach modes, carried in the aux byte of 'p'.
inline constexpr std::uint8_t kReachModeProbe = 0;  // probe the requester's public address
inline constexpr std::uint8_t kReachModeLan = 1;    // probe the requester on the shared LAN
// Byte 3 of the server's stop 's' when it is a repeat (kFeatureRepeatedStops); 0 on the first.
inline constexpr std::uint8_t kRepeatedStop = 1;

using BasicPacket = std::array<std::uint8_t, kBasicPacketSize>;
using RelayReleasePacket = std::array<std::uint8_t, kRelayReleaseSize>;
using ConnectRequestPacket = std::array<std::uint8_t, kConnectRequestSize>;
using RoutePacket = std::array<std::uint8_t, kRoutePacketSize>;
using ProbeAnswerPacket = std::array<std::uint8_t, kProbeAnswerSize>;
using LinkSecretPacket = std::array<std::uint8_t, kLinkSecretPacketSize>;
// The 'j' of a closed community: the other site's record and the link's secret sealed for the
// addressee at 120.
LinkSecretPacket build(Opcode opcode, std::uint8_t aux, const PeerInfo& peer,
                       const SealedSecret& sealed);

// A closed community's 'j', or its 'p' to a member target: the 120-byte packet, then a link's
// secret sealed for the addressee (common/wire/proof.h) at 120.
LinkSecretPacket withSealedSecret(const BasicPacket& packet, const SealedSecret& sealed);
// The sealed secret at 120 (needs 192 bytes).
std::optional<Bytes> readSealedSecret(Bytes datagram);

// A closed community's 'p' from a site that drew the link's secret itself: the 152-byte
// request, then that secret sealed for the server at 152. The server seals it for the target
// in the forwarded copy and sends no 'j' (the requester knows the secret already).
inline constexpr std::size_t kConnectRequestWithSecretSize =
    kConnectRequestSize + kSealedSecretSize;  // 224
using ConnectRequestWithSecret = std::array<std::uint8_t, kConnectRequestWithSecretSize>;
ConnectRequestWithSecret withRequestersSecret(const ConnectRequestPacket& request,
                                              const SealedSecret& sealed);
// The requester's sealed secret at 152 (needs 224 bytes); nullopt for a plain request.
std::optional<Bytes> readRequestersSecret(Bytes datagram);

// Builders, one per shape: header, PeerInfo and tail in a zeroed buffer of the kind's size.
// A listed opcode must have the shape of its builder ('p' fits the 120- and the 152-byte
// shape, 'h' the 120-byte shape of one entry); a mismatch throws std::invalid_argument, since
// a receiver would drop the packet. Opcodes outside the table are built as asked (tests use
// them to show that receivers ignore them).
BasicPacket build(Opcode opcode, std::uint8_t aux, const PeerInfo& peer);
RelayReleasePacket build(Opcode opcode, std::uint8_t aux, const PeerInfo& peer,
                         std::uint16_t relayPort);
ConnectRequestPacket build(Opcode opcode, std::uint8_t aux, const PeerInfo& peer,
                           const SiteName& targetName);
RoutePacket build(Opcode opcode, std::uint8_t aux, const PeerInfo& peer, const CRouteInfo& route);
ProbeAnswerPacket build(Opcode opcode, std::uint8_t aux, const PeerInfo& peer,
                        const PeerInfo& addressee);

struct PacketHeader {
    Opcode opcode;
    std::uint8_t aux;
    friend bool operator==(const PacketHeader&, const PacketHeader&) = default;
};

// Takes a received datagram only if it is at least 120 bytes long and starts with 'p','r';
// returns its opcode (which may be outside the table) and aux byte, else nullopt.
std::optional<PacketHeader> check(Bytes datagram);
inline std::optional<PacketHeader> check(const std::uint8_t* buffer, std::size_t length) {
    return check(Bytes(buffer, length));
}

// Readers of a received datagram, by position. Each returns nullopt when the datagram is shorter
// than the part it reads; none looks at the magic or the opcode (check() does that).
//
// The sender's PeerInfo at 4 (needs 120 bytes); names read as at most 31 characters.
std::optional<PeerInfo> readPeerInfo(Bytes datagram);
// The relay port of an 'x' at 120, little-endian (needs 122 bytes).
std::optional<std::uint16_t> readRelayPort(Bytes datagram);
// The target site name of a client's 'p' at 120 (needs 152 bytes). A 'p' of 120 bytes carries
// no target name: nullopt, and the server drops it.
std::optional<SiteName> readTargetName(Bytes datagram);
// The CRouteInfo of a route kind at 120 (needs 228 bytes).
std::optional<CRouteInfo> readRouteInfo(Bytes datagram);
// The second PeerInfo of an 'm' at 120: the addressee's record as the sender sees it (needs 236
// bytes).
std::optional<PeerInfo> readSecondPeerInfo(Bytes datagram);

// The client list 'h': N entries of 120 bytes back to back, each 'p','r','h', N & 0xFF and the
// PeerInfo of one client, in the order given.
constexpr std::size_t clientListSize(std::size_t entryCount) {
    return entryCount * kClientListEntrySize;
}
// Writes the list into out[0 .. clientListSize(N)) and returns that size. Throws
// std::length_error if out is shorter. The caller decides what to do with more than
// kMaxClientListEntries records; nothing here cuts the list.
std::size_t buildClientList(std::span<const PeerInfo> records, MutableBytes out);
std::vector<std::uint8_t> buildClientList(std::span<const PeerInfo> records);

// Reading a received list. The length of the datagram decides how many entries it holds, not
// the count byte: the count keeps only the low 8 bits of N (256 clients give 0), and a datagram
// may arrive cut short. Only whole 120-byte entries count; a trailing partial entry is ignored.
// The entries' own headers are not inspected. A receiver that wants the count byte as well
// reads it with check() and takes the smaller of the two.
constexpr std::size_t clientListEntryCount(Bytes datagram) {
    return datagram.size() / kClientListEntrySize;
}
// Entry i's PeerInfo (at 120 * i + 4), or nullopt when entry i does not lie wholly inside.
std::optional<PeerInfo> readClientListEntry(Bytes datagram, std::size_t index);
// Every whole entry's PeerInfo, in order.
std::vector<PeerInfo> parseClientList(Bytes datagram);

}  // namespace brisel
