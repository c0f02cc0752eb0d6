/*
 * Authenticates datagrams with a keyed tag, seals secrets for transport and converts site keys to
 * and from text, using libsodium. A proof is a counter followed by a 16-byte tag, placed behind
 * the body; writeProof() appends it and openProof() checks it before giving out body and counter.
 * openProof() does not compare the counter with earlier ones. The public functions start the
 * library through ensureSodium() before using it, while tagOf() leaves that to its callers. Input
 * that fails to open or parse gives nullopt without a reason.
 */
#include "common/wire/proof.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace brisel {

namespace {

// The extra element holds the literal's terminator; libsodium reads just the context bytes.
// Changing the text changes every derived key, so both ends must use the same one.
constexpr char kKdfContext[crypto_kdf_CONTEXTBYTES + 1] = "brisel01";

// The tag is a keyed BLAKE2b hash, and tag must have room for kProofTagSize bytes.
void tagOf(Bytes covered, const Secret& key, std::uint8_t* tag) {
    crypto_generichash(tag, kProofTagSize, covered.data(), covered.size(), key.data(),
                       key.size());
}

}  // namespace

void ensureSodium() {
    // Idempotent and safe from any thread; fails only without a random source.
    static const bool ready = sodium_init() >= 0;
    // The result of the first attempt is kept, so after a failure every later call throws as well,
    // without trying again.
    if (!ready) throw std::runtime_error("libsodium could not start");
}

static_assert(crypto_kdf_KEYBYTES == kSecretSize);
static_assert(crypto_secretbox_KEYBYTES == kSecretSize);
static_assert(crypto_secretbox_NONCEBYTES == kSealNonceSize);
static_assert(crypto_secretbox_MACBYTES == 16);
static_assert(crypto_verify_16_BYTES == kProofTagSize);

// The number behind the purpose selects the subkey, so renumbering KeyPurpose would change the
// keys and break agreement with peers that use the old numbers.
Secret purposeKey(const Secret& secret, KeyPurpose purpose) {
    ensureSodium();
    Secret key{};
    crypto_kdf_derive_from_key(key.data(), key.size(), static_cast<std::uint64_t>(purpose),
                               kKdfContext, secret.data());
    return key;
}

// The body must already be in the first bodyLength bytes of out, since the tag is computed over it
// in place.
std::size_t writeProof(MutableBytes out, std::size_t bodyLength, const Secret& key,
                       std::uint64_t counter) {
    if (out.size() < bodyLength + kProofSize) throw std::length_error("no room for the proof");
    ensureSodium();
    // Low byte first: a counter of 0x0102 is written as 02 01 and then zeros. openProof() rebuilds
    // it in the same order.
    for (std::size_t i = 0; i < kProofCounterSize; ++i) {
        out[bodyLength + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    }
    // The tag covers the counter too, so a datagram whose counter was altered fails just like one
    // with an altered body.
    const std::size_t covered = bodyLength + kProofCounterSize;
    tagOf(Bytes(out.data(), covered), key, out.data() + covered);
    return bodyLength + kProofSize;
}

std::optional<ProvenDatagram> openProof(Bytes datagram, const Secret& key) {
    // A datagram of exactly kProofSize passes this test and, if its tag holds, yields an empty
    // body.
    if (datagram.size() < kProofSize) return std::nullopt;
    ensureSodium();
    const std::size_t covered = datagram.size() - kProofTagSize;
    std::uint8_t tag[kProofTagSize];
    tagOf(datagram.first(covered), key, tag);
    // libsodium's constant-time comparison of a 16-byte tag (a fixed-size compare, where
    // sodium_memcmp walks the bytes one by one).
    if (crypto_verify_16(tag, datagram.data() + covered) != 0) return std::nullopt;
    const std::size_t bodyLength = datagram.size() - kProofSize;
    std::uint64_t counter = 0;
    for (std::size_t i = 0; i < kProofCounterSize; ++i) {
        counter |= std::uint64_t{datagram[bodyLength + i]} << (8 * i);
    }
    return ProvenDatagram{datagram.first(bodyLength), counter};
}

// A nonce must not be used twice with the same sealing key, or the two sealed secrets would reveal
// their XOR. It travels in front of the ciphertext, where openSealedSecret() finds it: 24 bytes of
// nonce, 16 of authenticator and 32 of secret make 72.
SealedSecret sealSecret(const Secret& secret, const Secret& sealingKey, const SealNonce& nonce) {
    ensureSodium();
    SealedSecret sealed{};
    std::copy(nonce.begin(), nonce.end(), sealed.begin());
    crypto_secretbox_easy(sealed.data() + kSealNonceSize, secret.data(), secret.size(),
                          nonce.data(), sealingKey.data());
    return sealed;
}

std::optional<Secret> openSealedSecret(Bytes sealed, const Secret& sealingKey) {
    if (sealed.size() < kSealedSecretSize) return std::nullopt;
    ensureSodium();
    Secret secret{};
    // A wrong key or any changed byte fails authentication here. Bytes beyond kSealedSecretSize
    // are ignored.
    if (crypto_secretbox_open_easy(secret.data(), sealed.data() + kSealNonceSize,
                                   kSealedSecretSize - kSealNonceSize, sealed.data(),
                                   sealingKey.data()) != 0) {
        return std::nullopt;
    }
    return secret;
}

std::string siteKeyText(const SiteKey& key) {
    ensureSodium();
    std::vector<std::uint8_t> raw(key.secret.begin(), key.secret.end());
    const std::string_view name = key.name.view();
    raw.insert(raw.end(), name.begin(), name.end());
    constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    // The encoded length includes a terminator, which the resize below cuts off. A 32-byte secret
    // with the name "ab" is 34 raw bytes and gives 46 characters.
    std::string text(sodium_base64_ENCODED_LEN(raw.size(), kVariant), '\0');
    sodium_bin2base64(text.data(), text.size(), raw.data(), raw.size(), kVariant);
    text.resize(text.find('\0'));
    sodium_memzero(raw.data(), raw.size());
    return text;
}

std::optional<SiteKey> parseSiteKey(std::string_view text) {
    ensureSodium();
    // Surrounding whitespace is trimmed here because the decoder is given no characters to ignore
    // and would stop at the first blank.
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return std::nullopt;
    const auto last = text.find_last_not_of(" \t\r\n");
    text = text.substr(first, last - first + 1);
    // One byte more than the longest valid key, so a name of 32 bytes still decodes and is then
    // refused by the length test.
    std::vector<std::uint8_t> raw(kSecretSize + SiteName::kMaxLength + 1);
    std::size_t length = 0;
    const char* end = nullptr;
    // With an end pointer given, the decoder reports success even when it stops at a foreign
    // character, so comparing end with the end of the text is what rejects trailing junk. A length
    // of just the secret means an empty name and is refused too.
    if (sodium_base642bin(raw.data(), raw.size(), text.data(), text.size(), nullptr, &length,
                          &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
        end != text.data() + text.size() || length <= kSecretSize ||
        length > kSecretSize + SiteName::kMaxLength) {
        sodium_memzero(raw.data(), raw.size());
        return std::nullopt;
    }
    SiteKey key;
    std::copy_n(raw.begin(), kSecretSize, key.secret.begin());
    const std::string_view name(reinterpret_cast<const char*>(raw.data()) + kSecretSize,
                                length - kSecretSize);
    // SiteName would silently cut the name at a NUL, so such a key is refused. The name is a view
    // into raw, so this test and the copy must both come before the wipe.
    const bool clean = name.find('\0') == std::string_view::npos;
    key.name = SiteName(name);
    sodium_memzero(raw.data(), raw.size());
    if (!clean) return std::nullopt;
    return key;
}

}  // namespace brisel
