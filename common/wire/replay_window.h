// The replay window of one sender under one key: a proven datagram's counter is taken once.
//
// The counters a sender uses only grow (common/platform/proof_counter.h), but datagrams may
// arrive out of order, so the window keeps the highest kKept counters it took: a counter is
// taken when it is above the floor (the highest counter the window let go) and not among those
// kept. The first counter of an empty window (a new member, a new link, or a receiver that
// restarted) must lie within the freshness bound of the receiver's real-time clock, so that a
// datagram recorded long ago is refused then too; once a counter is taken the window no longer
// looks at the clock, and a clock that jumps on either side changes nothing.
#pragma once

#include <algorithm>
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
            kept_[count_++] = counter;
            return Verdict::Taken;
        }
        if (counter <= floor_) return Verdict::TooOld;
        const auto end = kept_.begin() + static_cast<std::ptrdiff_t>(count_);
        if (std::find(kept_.begin(), end, counter) != end) return Verdict::Replayed;
        if (count_ < kKept) {
            kept_[count_++] = counter;
            return Verdict::Taken;
        }
        // Full: the lowest kept counter goes (it becomes the floor), unless the new one is lower.
        const auto lowest = std::min_element(kept_.begin(), end);
        if (counter < *lowest) {
            floor_ = counter;
            return Verdict::Taken;
        }
        floor_ = *lowest;
        *lowest = counter;
        return Verdict::Taken;
    }

    bool empty() const { return count_ == 0; }

private:
    std::array<std::uint64_t, kKept> kept_{};
    std::size_t count_ = 0;
    std::uint64_t floor_ = 0;
};

}  // namespace brisel
