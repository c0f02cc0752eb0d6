// What the device remembers about fragmented datagrams while it passes them on piece by piece:
// for each datagram whose first fragment (the one with the UDP header) it has seen, whether
// its fragments go to the PC or are dropped; and the fragments that arrived before their
// first one, held until it decides. Both are bounded in entries, bytes and age, so a flood of
// fragments costs a fixed amount of memory: what does not fit, or waits too long, is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "common/wire/bytes.h"

namespace brisel {

// One datagram: what IPv4 reassembly keys its fragments by.
struct FragmentKey {
    std::uint32_t sourceAddress = 0;       // network order
    std::uint32_t destinationAddress = 0;  // network order
    std::uint8_t protocol = 0;
    std::uint16_t identification = 0;
    bool operator==(const FragmentKey&) const = default;
};

struct FragmentLimits {
    std::size_t maxHeldFragments = 64;
    std::size_t maxHeldBytes = 96 * 1024;  // 64 full-size frames fit
    std::size_t maxDatagrams = 256;        // datagrams whose verdict is remembered
    std::int64_t maxAge = 2'000'000'000;  // ns, of a held fragment and of a verdict
};

class FragmentTable {
public:
    enum class Verdict { Unknown, Forward, Drop };

    explicit FragmentTable(FragmentLimits limits = {}) : limits_(limits) {}

    // The verdict on the datagram, Unknown before its first fragment came (or after it aged
    // out).
    Verdict verdict(const FragmentKey& key) const;

    // Records the verdict on a datagram (its first fragment came) and returns the fragments
    // held for it, in the order they arrived; they are held no longer.
    std::vector<std::vector<std::uint8_t>> decide(const FragmentKey& key, bool forward,
                                                  std::int64_t now);

    // Keeps a copy of a fragment whose datagram has no verdict yet. Returns how many
    // fragments were dropped to stay within the bounds (the oldest first; this one too when
    // it alone is larger than the byte bound).
    std::size_t hold(const FragmentKey& key, Bytes frame, std::int64_t now);

    // Forgets verdicts and drops held fragments older than the age bound; returns how many
    // held fragments were dropped.
    std::size_t expire(std::int64_t now);

    std::size_t heldFragments() const { return held_.size(); }
    std::size_t heldBytes() const { return heldBytes_; }
    std::size_t datagrams() const { return verdicts_.size(); }

private:
    struct Held {
        FragmentKey key;
        std::int64_t arrived;
        std::vector<std::uint8_t> frame;
    };
    struct Decided {
        FragmentKey key;
        std::int64_t decided;
        bool forward;
    };
    void dropOldestHeld();

    FragmentLimits limits_;
    std::deque<Held> held_;         // in order of arrival
    std::deque<Decided> verdicts_;  // in order of decision
    std::size_t heldBytes_ = 0;
};

}  // namespace brisel
