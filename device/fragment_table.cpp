/*
 * Keeps one forward-or-drop verdict per fragmented datagram, and copies of fragments that came
 * before their verdict. While verdict() says Unknown a fragment can wait in hold(); decide() then
 * records the verdict and hands the waiting frames back. Both deques grow at the back and are
 * trimmed at the front, so expire() relies on `now` not going backwards between calls. heldBytes_
 * must change with each frame added or removed.
 */
#include "device/fragment_table.h"

#include <algorithm>

namespace brisel {

FragmentTable::Verdict FragmentTable::verdict(const FragmentKey& key) const {
    // The newest verdict counts: an identification may come round again.
    const auto it = std::find_if(verdicts_.rbegin(), verdicts_.rend(),
                                 [&](const Decided& d) { return d.key == key; });
    if (it == verdicts_.rend()) return Verdict::Unknown;
    return it->forward ? Verdict::Forward : Verdict::Drop;
}

std::vector<std::vector<std::uint8_t>> FragmentTable::decide(const FragmentKey& key,
                                                            bool forward, std::int64_t now) {
    // Erasing the old entry first lets a repeated key replace its own verdict instead of pushing
    // out another datagram's.
    std::erase_if(verdicts_, [&](const Decided& d) { return d.key == key; });
    if (verdicts_.size() >= limits_.maxDatagrams) verdicts_.pop_front();
    verdicts_.push_back(Decided{key, now, forward});

    std::vector<std::vector<std::uint8_t>> released;
    std::deque<Held> kept;
    for (Held& h : held_) {
        if (h.key == key) {
            // Must come before the move, which takes the size away.
            heldBytes_ -= h.frame.size();
            released.push_back(std::move(h.frame));
        } else {
            kept.push_back(std::move(h));
        }
    }
    held_ = std::move(kept);
    return released;
}

std::size_t FragmentTable::hold(const FragmentKey& key, Bytes frame, std::int64_t now) {
    if (frame.size() > limits_.maxHeldBytes) return 1;
    std::size_t dropped = 0;
    // Ends at the latest when nothing is held, because the check above ensures that the frame fits
    // alone.
    while (!held_.empty() && (held_.size() >= limits_.maxHeldFragments ||
                              heldBytes_ + frame.size() > limits_.maxHeldBytes)) {
        dropOldestHeld();
        ++dropped;
    }
    held_.push_back(Held{key, now, {frame.begin(), frame.end()}});
    heldBytes_ += frame.size();
    return dropped;
}

std::size_t FragmentTable::expire(std::int64_t now) {
    while (!verdicts_.empty() && now - verdicts_.front().decided > limits_.maxAge) {
        verdicts_.pop_front();
    }
    std::size_t dropped = 0;
    while (!held_.empty() && now - held_.front().arrived > limits_.maxAge) {
        dropOldestHeld();
        ++dropped;
    }
    return dropped;
}

void FragmentTable::dropOldestHeld() {
    heldBytes_ -= held_.front().frame.size();
    held_.pop_front();
}

}  // namespace brisel
