// The lines the server appends to its message log, and the log that keeps them. Each line
// carries its own CR LF line end; the texts (spelling and blanks included) are the ones
// operators know from the log.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "common/wire/peer_info.h"
#include "common/platform/clock.h"

namespace brisel {

// The site's name in these lines is shown as shownText() gives it (field_text.h): a name of
// printable text as it is, control bytes and invalid UTF-8 escaped.
// "<name>(<a.b.c.d>:<port>)login.\r\n"
std::string loginLogLine(const PeerInfo& record);
// "<name>(<a.b.c.d>:<port> ) logout.\r\n" (a blank before the closing parenthesis)
std::string logoutLogLine(const PeerInfo& record);
// "<name>(<a.b.c.d>:<port>) timeout.\r\n"
std::string timeoutLogLine(const PeerInfo& record);
// "Foward p2p_connect.\r\n"
std::string connectForwardedLogLine();
// "<name>  p2p_port : <peerPort>.\r\n"
std::string peerPortLogLine(const PeerInfo& record);
// "(last line repeated <count> times)\r\n": the repeats of the line before, folded.
std::string repeatedLogLine(std::uint64_t count);

// The kinds of line a site can make the server log as often as it sends datagrams; each has
// its own rate limit. Every other line (the operator's actions, socket errors, the relay) is
// Other and is not limited.
enum class LogLineKind { Login, Logout, Timeout, ConnectForwarded, PeerPort, Other };
// The kind of a line, read from the fixed part of its text (the end, after the name and the
// address, which the site chooses).
LogLineKind logLineKind(const std::string& line);
// "(<count> similar lines suppressed: <kind>)\r\n", kind one of login, logout, timeout,
// p2p_connect, p2p_port: lines of that kind left out by the rate limit.
std::string suppressedLogLine(std::uint64_t count, LogLineKind kind);

// The message log keeps this many lines, the newest; older ones are dropped.
inline constexpr std::size_t kMessageLogKeptLines = 1000;
// While a line keeps repeating, its repeats are reported this often (milliseconds).
inline constexpr std::uint32_t kLogRepeatReportMs = 2000;
// Lines of one limited kind shown at once (a full bucket), and the lines per second shown
// after that while the kind keeps coming.
inline constexpr std::uint32_t kLogKindBurstLines = 100;
inline constexpr std::uint32_t kLogKindLinesPerSecond = 10;

struct LogLineRate {
    std::uint32_t burstLines = kLogKindBurstLines;
    std::uint32_t linesPerSecond = kLogKindLinesPerSecond;
};

// The message log, bounded: it keeps the last `keptLines` lines, and a line equal to the one
// appended before it is not kept again but counted. Lines that differ but come as a flood are
// limited per kind (a token bucket: `rate.burstLines` at once, then `rate.linesPerSecond`); a
// line over the limit is neither shown nor kept but counted. The counts are reported as one
// repeatedLogLine() when a different line is shown, and with one suppressedLogLine() per kind
// when the owner asks for them (report(), on a timer). So a flood costs a few lines and the
// counts, while the first occurrence of every line (of every kind after a pause) is shown at
// once.
class MessageLog {
public:
    explicit MessageLog(std::size_t keptLines = kMessageLogKeptLines, LogLineRate rate = {});

    // Takes a line (with its CR LF) at tick `now`. Gives the lines to show, in order, which the
    // log now keeps: nothing when the line repeats the one before or is over its kind's limit
    // (it is counted), else the report of the repeats counted so far (when there are any) and
    // the line.
    std::vector<std::string> append(const std::string& line, Tick now);
    // The reports of everything counted since the last report, which the log now keeps: the
    // repeats of the last line shown, then the suppressed lines of each kind. The counts start
    // again from 0. Empty when nothing was counted.
    std::vector<std::string> report();
    // Repeats counted and not reported yet.
    std::uint64_t pendingRepeats() const { return repeats_; }
    // Everything counted and not reported yet: the owner's timer starts when this becomes 1.
    std::uint64_t pending() const { return repeats_ + suppressedTotal_; }

    // The kept lines, oldest first, joined.
    const std::string& text() const;
    std::size_t lineCount() const { return lines_.size(); }
    bool empty() const { return lines_.empty(); }
    // Empties the log, forgets the line before and every count, and fills the buckets again.
    void clear();

private:
    static constexpr std::size_t kLimitedKinds = static_cast<std::size_t>(LogLineKind::Other);
    // One kind's token bucket, in thousandths of a line.
    struct Bucket {
        std::uint64_t milliLines = 0;
        Tick refilledAt = 0;
        bool started = false;  // no line of the kind yet: the bucket is full
        std::uint64_t suppressed = 0;
    };

    // Takes a line's worth from the kind's bucket; false when it is empty.
    bool takeToken(LogLineKind kind, Tick now);
    void keep(std::string line);

    std::size_t keptLines_;
    LogLineRate rate_;
    std::deque<std::string> lines_;
    std::string previous_;  // the last line appended (not a report)
    bool previousSuppressed_ = false;
    std::uint64_t repeats_ = 0;  // of the last line shown
    std::array<Bucket, kLimitedKinds> buckets_{};
    std::uint64_t suppressedTotal_ = 0;
    mutable std::string text_;
    mutable bool textStale_ = false;
};

}  // namespace brisel
