/*
 * Draws random values from libsodium, either straight into the caller's value or through a
 * per-thread stock that is refilled when it runs out, and reads the wall clock. Single values and
 * the refill both go through randomFill, so ensureSodium() runs before the bytes are drawn.
 */
#include "common/platform/secure_random.h"

#include <sodium.h>

#include <array>
#include <chrono>
#include <cstring>

namespace brisel {

void randomFill(MutableBytes out) {
    ensureSodium();
    randombytes_buf(out.data(), out.size());
}

Secret randomSecret() {
    Secret secret{};
    randomFill(secret);
    return secret;
}

SealNonce randomNonce() {
    SealNonce nonce{};
    randomFill(nonce);
    return nonce;
}

namespace {

// Count values of Size random bytes, drawn together; a value handed out is wiped from it.
template <std::size_t Size, std::size_t Count>
class RandomBatch {
public:
    RandomBatch() = default;
    RandomBatch(const RandomBatch&) = delete;
    RandomBatch& operator=(const RandomBatch&) = delete;
    ~RandomBatch() { sodium_memzero(bytes_.data(), bytes_.size()); }

    void take(std::uint8_t* out) {
        if (left_ == 0) {
            randomFill(MutableBytes(bytes_.data(), bytes_.size()));
            left_ = Count;
        }
        // Values leave from the end: with left_ at 32 the slot is 31, at 1 it is slot 0, and the
        // call after that refills.
        std::uint8_t* const value = bytes_.data() + --left_ * Size;
        std::memcpy(out, value, Size);
        sodium_memzero(value, Size);
    }

private:
    std::array<std::uint8_t, Size * Count> bytes_{};
    std::size_t left_ = 0;
};

constexpr std::size_t kBatched = 32;

}  // namespace

Secret batchedSecret() {
    // Being thread_local, the batch needs no lock; secrets and nonces have separate ones because
    // the slot size is part of the type.
    thread_local RandomBatch<kSecretSize, kBatched> batch;
    Secret secret{};
    batch.take(secret.data());
    return secret;
}

SealNonce batchedNonce() {
    thread_local RandomBatch<kSealNonceSize, kBatched> batch;
    SealNonce nonce{};
    batch.take(nonce.data());
    return nonce;
}

std::uint32_t randomBelow(std::uint32_t upper) {
    ensureSodium();
    return randombytes_uniform(upper);
}

std::uint64_t realTimeUs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace brisel
