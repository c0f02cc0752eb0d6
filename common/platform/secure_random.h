// The system's random source (libsodium's randombytes: getrandom(2)) for every secret, nonce and
// random choice that matters, and the counter that proven datagrams carry.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/wire/bytes.h"
#include "common/wire/proof.h"

namespace brisel {

void randomFill(MutableBytes out);
Secret randomSecret();
SealNonce randomNonce();
// The same, from the calling thread's own batch of the system's random bytes, drawn 32 at a time:
// one system call for 32, where each costs about as much as the rest of a connect request's
// handling on a paravirtualised machine. Each is wiped from the batch as it is handed out, and
// the rest when the thread ends. For the service's hot path (a link's secret, a seal's nonce);
// the programs do not fork, so no two processes share a batch.
Secret batchedSecret();
SealNonce batchedNonce();
// A value in [0, upper) without bias (upper > 0).
std::uint32_t randomBelow(std::uint32_t upper);

// Microseconds since 1970 on the real-time clock.
std::uint64_t realTimeUs();

// The counter of one sender's proofs: the real-time clock in microseconds, and never lower than
// one more than the last it gave (a clock set back does not make it repeat). Safe from any
// thread.
class ProofCounter {
public:
    std::uint64_t next() { return next(realTimeUs()); }
    std::uint64_t next(std::uint64_t nowUs) {
        std::uint64_t last = last_.load(std::memory_order_relaxed);
        for (;;) {
            const std::uint64_t value = nowUs > last ? nowUs : last + 1;
            if (last_.compare_exchange_weak(last, value, std::memory_order_relaxed)) return value;
        }
    }

private:
    std::atomic<std::uint64_t> last_{0};
};

}  // namespace brisel
