// How a link's round trip moved: the round trip of every link keep-alive answer ('{' to this
// site's 'z') over the last 10 minutes, and the moments the link was lost and made again. Each
// site's PeerLink keeps one (client/peer_link.h), bounded: a ring of the latest answers and a
// ring of the latest marks, so a link kept for days holds no more than a link of ten minutes.
// Plain data on the engine's ticks; nothing of it changes a datagram.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/platform/clock.h"
#include "common/wire/peer_info.h"

namespace brisel {

// The span of time a history shows.
inline constexpr std::uint32_t kLinkHistoryMs = 10 * 60 * 1000;
// Answers and marks kept: more than ten minutes of keep-alives hold (one every 8 s is 75).
inline constexpr std::size_t kLinkHistoryAnswers = 128;
inline constexpr std::size_t kLinkHistoryMarks = 32;

// One link keep-alive answered: when, and the round trip of that one answer (not smoothed).
struct RoundTripSample {
    Tick at = 0;
    double rttMs = 0;
    friend bool operator==(const RoundTripSample&, const RoundTripSample&) = default;
};

// Lost: the link was found lost. Linked: the link came up (made, or made again after a loss).
enum class LinkMarkKind : std::uint8_t { Lost, Linked };

// "lost", "linked".
const char* linkMarkText(LinkMarkKind kind);

struct LinkMark {
    Tick at = 0;
    LinkMarkKind kind = LinkMarkKind::Lost;
    friend bool operator==(const LinkMark&, const LinkMark&) = default;
};

// A fixed ring: the latest N entries, oldest first.
template <class T, std::size_t N>
class LatestRing {
public:
    void push(const T& value) {
        items_[(first_ + size_) % N] = value;
        if (size_ < N) {
            ++size_;
        } else {
            first_ = (first_ + 1) % N;
        }
    }
    std::size_t size() const { return size_; }
    // Entry i, 0 the oldest.
    const T& operator[](std::size_t i) const { return items_[(first_ + i) % N]; }

private:
    std::array<T, N> items_{};
    std::size_t first_ = 0;
    std::size_t size_ = 0;
};

class LinkHistory {
public:
    void answered(Tick at, double rttMs) { answers_.push({at, rttMs}); }
    void mark(Tick at, LinkMarkKind kind) { marks_.push({at, kind}); }

    // The answers and marks of the last kLinkHistoryMs before `now`, oldest first. A stamp
    // written after `now` was read counts as now (ageAt).
    std::vector<RoundTripSample> answers(Tick now) const;
    std::vector<LinkMark> marks(Tick now) const;

private:
    LatestRing<RoundTripSample, kLinkHistoryAnswers> answers_;
    LatestRing<LinkMark, kLinkHistoryMarks> marks_;
};

// The lines of the console's `history NAME`: a head line
//   "history NAME: A answers, M marks in the last 600 s"
// then one line per answer and mark, oldest first, its age in seconds before now:
//   "rtt -S.S s R.R ms", "lost -S.S s", "linked -S.S s".
std::vector<std::string> linkHistoryLines(const SiteName& site, const LinkHistory& history,
                                          Tick now);

}  // namespace brisel
