// The replay window of one sender under one key: a proven datagram's counter is taken once.
//
// The counters a sender uses only grow (common/platform/proof_counter.h), but datagrams may
// arrive out of order, so the window keeps the highest kKept counters it took: a counter is
// taken when it is above the floor (the highest counter the window let go) and not among those
// kept. They are kept in ascending order in a ring, so that a counter that arrives in order
// (above every kept one: nearly all of them) is taken without a search, and a reordered one
// with a binary search. The first counter of an empty window (a new member, a new link, or a
// receiver that restarted) must lie within the freshness bound of the receiver's real-time clock,
// so that a datagram recorded long ago is refused then too; once a counter is taken the window no
// longer looks at the clock, and a clock that jumps on either side changes nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace brisel {

// How far the first counter of an empty window may lie from the receiver's clock.
inline constexpr std::uint64_t kProofFreshnessUs = 60'000'000;

class ReplayWindow {
public:
    static constexpr std::size_t kKept = 64;

    enum class Verdict {
        Taken,     // new: act on the datagram
        Replayed,  // taken before
        TooOld,    // at or below the floor: older than every counter the window keeps
        Stale,     // the first counter, too far from the receiver's clock
    };

    Verdict take(std::uint64_t counter, std::uint64_t nowUs,
                 std::uint64_t freshnessUs = kProofFreshnessUs) {
        if (counter == 0) return Verdict::TooOld;  // never a counter
        if (count_ == 0) {
            const std::uint64_t distance = counter > nowUs ? counter - nowUs : nowUs - counter;
            if (distance > freshnessUs) return Verdict::Stale;
            floor_ = counter - 1;  // nothing from before the first counter
            pushBack(counter);
            return Verdict::Taken;
        }
        if (counter <= floor_) return Verdict::TooOld;
        // In order, the usual case: above every kept counter, so new; when full, the lowest
        // kept one goes and becomes the floor. No search.
        if (counter > at(count_ - 1)) {
            if (count_ == kKept) popFront();
            pushBack(counter);
            return Verdict::Taken;
        }
        // Reordered: among the kept counters (they are in ascending order).
        std::size_t low = 0;
        std::size_t high = count_;
        while (low < high) {
            const std::size_t middle = (low + high) / 2;
            if (at(middle) < counter) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        if (at(low) == counter) return Verdict::Replayed;
        if (count_ == kKept) {
            // Lower than every kept one: taken, and it becomes the floor itself.
            if (low == 0) {
                floor_ = counter;
                return Verdict::Taken;
            }
            popFront();
            --low;
        }
        for (std::size_t i = count_; i > low; --i) at(i) = at(i - 1);
        at(low) = counter;
        ++count_;
        return Verdict::Taken;
    }

    bool empty() const { return count_ == 0; }

private:
    static_assert((kKept & (kKept - 1)) == 0, "the ring's index is masked");
    // The i-th lowest kept counter.
    std::uint64_t& at(std::size_t i) { return kept_[(head_ + i) & (kKept - 1)]; }
    void pushBack(std::uint64_t counter) { at(count_++) = counter; }
    // The lowest kept counter leaves the window: nothing at or below it is taken any more.
    void popFront() {
        floor_ = kept_[head_];
        head_ = (head_ + 1) & (kKept - 1);
        --count_;
    }

    // The kept counters in ascending order, a ring of count_ from head_.
    std::array<std::uint64_t, kKept> kept_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::uint64_t floor_ = 0;
};

}  // namespace brisel
