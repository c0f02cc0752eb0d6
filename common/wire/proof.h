// Proofs of closed communities: the keyed tag a datagram carries after its fixed shape, the
// member's secret and the keys made from it, a link's secret sealed for one site, and the site
// key text an operator hands to a site's engineer. Pure code over bytes; every MAC, box and key
// derivation is libsodium's (docs/security.md says which bytes a closed community adds where).
//
// A proven datagram is the datagram as the open community sends it, then 24 bytes:
//
//   +0   8  counter, little-endian: the sender's counter (microseconds of its real-time clock,
//           never lower than one more than the last it sent; see ReplayWindow)
//   +8  16  tag: keyed BLAKE2b (crypto_generichash) of every byte before it, under one purpose
//           key of the secret
//
// A receiver built for open communities takes the datagram's fixed shape and ignores the bytes
// after it (every kind is taken at its least length; an 'h' counts whole 120-byte entries only).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/wire/bytes.h"
#include "common/wire/peer_info.h"

namespace brisel {

inline constexpr std::size_t kSecretSize = 32;
using Secret = std::array<std::uint8_t, kSecretSize>;

inline constexpr std::size_t kProofCounterSize = 8;
inline constexpr std::size_t kProofTagSize = 16;
inline constexpr std::size_t kProofSize = kProofCounterSize + kProofTagSize;  // 24

// A link's secret sealed for one site: nonce (24), then the secret boxed (32 + 16).
inline constexpr std::size_t kSealNonceSize = 24;
inline constexpr std::size_t kSealedSecretSize = kSealNonceSize + kSecretSize + 16;  // 72
using SealedSecret = std::array<std::uint8_t, kSealedSecretSize>;
using SealNonce = std::array<std::uint8_t, kSealNonceSize>;

// What a key made from a secret is for. A member's secret gives the first three and the fifth,
// a link's secret the fourth; each direction has its own key, so that a datagram (or a sealed
// secret) sent back to its sender does not open there.
enum class KeyPurpose : std::uint8_t {
    SiteToServer = 1,
    ServerToSite = 2,
    Sealing = 3,          // a link's secret sealed by the server for the site
    Link = 4,
    SealingToServer = 5,  // a link's secret the site drew, sealed for the server
};

// Starts libsodium once (idempotent, from any thread); throws std::runtime_error when the
// system has no random source. Every function here calls it; so does the random source
// (common/platform/secure_random.h).
void ensureSodium();

// The key for `purpose` made from `secret` (crypto_kdf, context "brisel01").
Secret purposeKey(const Secret& secret, KeyPurpose purpose);

// Writes the proof of out[0 .. bodyLength) into out[bodyLength .. bodyLength + 24) and returns
// bodyLength + 24. Throws std::length_error if out is shorter.
std::size_t writeProof(MutableBytes out, std::size_t bodyLength, const Secret& key,
                       std::uint64_t counter);

struct ProvenDatagram {
    Bytes body;              // the datagram without its proof
    std::uint64_t counter;   // the sender's counter (not yet checked against replays)
};

// The body and counter of a datagram whose last 24 bytes prove the bytes before them under
// `key`; nullopt when it is too short or the tag does not verify (compared in constant time).
std::optional<ProvenDatagram> openProof(Bytes datagram, const Secret& key);

// A link's secret sealed under `sealingKey` with `nonce` (crypto_secretbox); the nonce must be
// fresh for every seal (the server draws it from the system's random source).
SealedSecret sealSecret(const Secret& secret, const Secret& sealingKey, const SealNonce& nonce);
// The secret sealed in `sealed` (its first 72 bytes), or nullopt when it was not sealed under
// this key or is cut short.
std::optional<Secret> openSealedSecret(Bytes sealed, const Secret& sealingKey);

// The site key as the operator hands it over: the member's secret and the site name it is for,
// in one line of URL-safe base64 (no padding).
struct SiteKey {
    SiteName name;
    Secret secret{};
};
std::string siteKeyText(const SiteKey& key);
// Reads a site key text (spaces and line ends around it are ignored); nullopt when it is not one
// (bad characters, a wrong length, no name).
std::optional<SiteKey> parseSiteKey(std::string_view text);

}  // namespace brisel
