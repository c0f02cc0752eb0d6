/*
 * Reads a link's history out for display. The rings bound it by count and recent() bounds it by
 * age, copying what is young enough in ring order. linkHistoryLines takes both copies at the same
 * `now` and merges them into one time line, so its head counts match the lines that follow.
 */
#include "client/link_history.h"

#include <algorithm>
#include <cstdio>

#include "common/wire/field_text.h"

namespace brisel {

namespace {

// The entries of a ring no older than kLinkHistoryMs at `now`, oldest first.
template <class T, std::size_t N>
std::vector<T> recent(const LatestRing<T, N>& ring, Tick now) {
    std::vector<T> out;
    out.reserve(ring.size());
    for (std::size_t i = 0; i < ring.size(); ++i) {
        // The limit is inclusive: an entry exactly 600000 ms old is still shown.
        if (ageAt(now, ring[i].at) <= kLinkHistoryMs) out.push_back(ring[i]);
    }
    return out;
}

std::string secondsBefore(Tick now, Tick at) {
    char text[32];
    // An age of 1250 ms or so shows in tenths of a second; a stamp later than `now` counts as age
    // 0 and gives "-0.0 s".
    std::snprintf(text, sizeof text, "-%.1f s", static_cast<double>(ageAt(now, at)) / 1000.0);
    return text;
}

}  // namespace

const char* linkMarkText(LinkMarkKind kind) {
    return kind == LinkMarkKind::Lost ? "lost" : "linked";
}

std::vector<RoundTripSample> LinkHistory::answers(Tick now) const {
    return recent(answers_, now);
}

std::vector<LinkMark> LinkHistory::marks(Tick now) const {
    return recent(marks_, now);
}

std::vector<std::string> linkHistoryLines(const SiteName& site, const LinkHistory& history,
                                          Tick now) {
    const std::vector<RoundTripSample> answers = history.answers(now);
    const std::vector<LinkMark> marks = history.marks(now);
    std::vector<std::string> lines;
    lines.push_back("history " + shownText(site.view()) + ": " + std::to_string(answers.size()) +
                    " answers, " + std::to_string(marks.size()) + " marks in the last " +
                    std::to_string(kLinkHistoryMs / 1000) + " s");
    // Both lists are oldest first: merged by age, a mark before an answer of the same tick.
    std::size_t a = 0;
    std::size_t m = 0;
    while (a < answers.size() || m < marks.size()) {
        // The greater age is the older entry, and >= lets a mark win a tie. The size tests come
        // first so that neither list is read past its end; once the marks run out, the loop
        // condition guarantees an answer is left.
        const bool markNext =
            m < marks.size() &&
            (a == answers.size() || ageAt(now, marks[m].at) >= ageAt(now, answers[a].at));
        if (markNext) {
            lines.push_back(std::string(linkMarkText(marks[m].kind)) + " " +
                            secondsBefore(now, marks[m].at));
            ++m;
        } else {
            char rtt[32];
            std::snprintf(rtt, sizeof rtt, " %.1f ms", answers[a].rttMs);
            lines.push_back("rtt " + secondsBefore(now, answers[a].at) + rtt);
            ++a;
        }
    }
    return lines;
}

}  // namespace brisel
