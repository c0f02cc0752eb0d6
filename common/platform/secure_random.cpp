#include "common/platform/secure_random.h"

#include <sodium.h>

#include <chrono>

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
