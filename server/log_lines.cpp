/*
 * Builds the log's line texts and keeps a bounded log that folds floods into counts. A line given
 * to append() is first compared with the one before it, then classified by its ending and charged
 * to its kind's token bucket; only a line that passes is kept and returned for showing. What was
 * held back stays in counters until append() or report() turns it into report lines, which are
 * kept like other lines. The classifier relies on the exact endings the builders write, so the two
 * must change together.
 */
#include "server/log_lines.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "common/wire/field_text.h"
#include "common/wire/ipv4_address.h"

namespace brisel {

namespace {

// The site's name as a line shows it: control bytes and invalid UTF-8 escaped, so a name can
// neither end the line nor forge, hide or colour another.
std::string shownName(const PeerInfo& record) {
    return shownText(record.name.view());
}

std::string addressAndPort(const PeerInfo& record) {
    return formatIpv4(record.publicAddress) + ":" + std::to_string(record.publicPort);
}

bool endsWith(std::string_view text, std::string_view end) {
    // The size test comes first because substr() throws when the subtraction wraps round on a
    // shorter text.
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// "...  p2p_port : <digits>.\r\n"
bool isPeerPortLine(std::string_view line) {
    constexpr std::string_view kEnd = ".\r\n";
    constexpr std::string_view kLabel = "  p2p_port : ";
    if (!endsWith(line, kEnd)) return false;
    line.remove_suffix(kEnd.size());
    std::size_t digits = 0;
    while (digits < line.size() && line[line.size() - 1 - digits] >= '0' &&
           line[line.size() - 1 - digits] <= '9') {
        ++digits;
    }
    if (digits == 0) return false;
    line.remove_suffix(digits);
    return endsWith(line, kLabel);
}

// The price of one line in a bucket, which counts thousandths so that whole milliseconds can
// refill it without rounding.
constexpr std::uint64_t kMilli = 1000;

}  // namespace

std::string loginLogLine(const PeerInfo& record) {
    return shownName(record) + "(" + addressAndPort(record) + ")login.\r\n";
}

std::string logoutLogLine(const PeerInfo& record) {
    return shownName(record) + "(" + addressAndPort(record) + " ) logout.\r\n";
}

std::string timeoutLogLine(const PeerInfo& record) {
    return shownName(record) + "(" + addressAndPort(record) + ") timeout.\r\n";
}

std::string connectForwardedLogLine() {
    return "Foward p2p_connect.\r\n";
}

std::string peerPortLogLine(const PeerInfo& record) {
    return shownName(record) + "  p2p_port : " + std::to_string(record.peerPort) + ".\r\n";
}

std::string repeatedLogLine(std::uint64_t count) {
    return "(last line repeated " + std::to_string(count) + " times)\r\n";
}

// Logout is told from the others by the blank before its parenthesis as well as by its word.
LogLineKind logLineKind(const std::string& line) {
    if (line == connectForwardedLogLine()) return LogLineKind::ConnectForwarded;
    if (endsWith(line, ")login.\r\n")) return LogLineKind::Login;
    if (endsWith(line, " ) logout.\r\n")) return LogLineKind::Logout;
    if (endsWith(line, ") timeout.\r\n")) return LogLineKind::Timeout;
    if (isPeerPortLine(line)) return LogLineKind::PeerPort;
    return LogLineKind::Other;
}

std::string suppressedLogLine(std::uint64_t count, LogLineKind kind) {
    const char* word = "other";
    switch (kind) {
        case LogLineKind::Login: word = "login"; break;
        case LogLineKind::Logout: word = "logout"; break;
        case LogLineKind::Timeout: word = "timeout"; break;
        case LogLineKind::ConnectForwarded: word = "p2p_connect"; break;
        case LogLineKind::PeerPort: word = "p2p_port"; break;
        case LogLineKind::Other: break;
    }
    return "(" + std::to_string(count) + " similar lines suppressed: " + word + ")\r\n";
}

MessageLog::MessageLog(std::size_t keptLines, LogLineRate rate)
    : keptLines_(keptLines), rate_(rate) {}

// For A, A, A, B with tokens left, the calls give A, nothing, nothing, then "(last line repeated 2
// times)" and B. Repeats cost no token.
std::vector<std::string> MessageLog::append(const std::string& line, Tick now) {
    std::vector<std::string> shown;
    if (!previous_.empty() && line == previous_) {
        // A repeat joins the counter its first occurrence went to. The flag is set only for
        // limited kinds, so the index stays inside the buckets.
        if (previousSuppressed_) {
            ++buckets_[static_cast<std::size_t>(logLineKind(line))].suppressed;
            ++suppressedTotal_;
        } else {
            ++repeats_;
        }
        return shown;
    }
    // Remembered before the limit is checked, so that repeats of a suppressed line are recognised
    // too.
    previous_ = line;
    const LogLineKind kind = logLineKind(line);
    if (kind != LogLineKind::Other && !takeToken(kind, now)) {
        // Over the limit: counted, and its repeats with it; the repeats of the last line shown
        // wait for the next line shown or the next report.
        previousSuppressed_ = true;
        ++buckets_[static_cast<std::size_t>(kind)].suppressed;
        ++suppressedTotal_;
        return shown;
    }
    previousSuppressed_ = false;
    if (repeats_ != 0) {
        shown.push_back(repeatedLogLine(repeats_));
        repeats_ = 0;
        keep(shown.back());
    }
    keep(line);
    shown.push_back(line);
    return shown;
}

// The remembered line is left alone, so a line still repeating after a report goes on being
// counted, from 0.
std::vector<std::string> MessageLog::report() {
    std::vector<std::string> reports;
    if (repeats_ != 0) {
        reports.push_back(repeatedLogLine(repeats_));
        repeats_ = 0;
        keep(reports.back());
    }
    // The total equals the sum of the buckets' counts, so the loop can stop once it reaches 0.
    for (std::size_t k = 0; k < buckets_.size() && suppressedTotal_ != 0; ++k) {
        Bucket& bucket = buckets_[k];
        if (bucket.suppressed == 0) continue;
        reports.push_back(suppressedLogLine(bucket.suppressed, static_cast<LogLineKind>(k)));
        suppressedTotal_ -= bucket.suppressed;
        bucket.suppressed = 0;
        keep(reports.back());
    }
    return reports;
}

// With the default rate a bucket starts at 100000 and is empty after 100 lines at once. 50 ms
// later it holds 500 and refuses; at 100 ms it holds 1000 and lets one line through.
bool MessageLog::takeToken(LogLineKind kind, Tick now) {
    Bucket& bucket = buckets_[static_cast<std::size_t>(kind)];
    const std::uint64_t capacity = std::uint64_t{rate_.burstLines} * kMilli;
    if (!bucket.started) {
        bucket.started = true;
        bucket.milliLines = capacity;
    } else {
        // linesPerSecond lines a second are linesPerSecond thousandths of a line a millisecond.
        const std::uint64_t refill = std::uint64_t{ticksSince(now, bucket.refilledAt)} *
                                     rate_.linesPerSecond;
        bucket.milliLines = std::min(capacity, bucket.milliLines + refill);
    }
    // Moved on even when the line is refused, since that time is already credited and would
    // otherwise count twice.
    bucket.refilledAt = now;
    if (bucket.milliLines < kMilli) return false;
    bucket.milliLines -= kMilli;
    return true;
}

// Joined only when asked for after a change. The const call may rewrite the cached text, and the
// returned reference shows later rebuilds.
const std::string& MessageLog::text() const {
    if (textStale_) {
        text_.clear();
        for (const std::string& line : lines_) text_ += line;
        textStale_ = false;
    }
    return text_;
}

void MessageLog::clear() {
    lines_.clear();
    previous_.clear();
    previousSuppressed_ = false;
    repeats_ = 0;
    // Resets the started flags too, which is what makes each bucket full at its next line.
    buckets_ = {};
    suppressedTotal_ = 0;
    text_.clear();
    textStale_ = false;
}

void MessageLog::keep(std::string line) {
    lines_.push_back(std::move(line));
    while (lines_.size() > keptLines_) lines_.pop_front();
    textStale_ = true;
}

}  // namespace brisel
