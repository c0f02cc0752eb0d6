// The lines the server appends to its message log, and the log that keeps them. Each line
// carries its own CR LF line end; the texts (spelling and blanks included) are the ones
// operators know from the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "common/peer_info.h"

namespace brisel {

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

// The message log keeps this many lines, the newest; older ones are dropped.
inline constexpr std::size_t kMessageLogKeptLines = 1000;
// While a line keeps repeating, its repeats are reported this often (milliseconds).
inline constexpr std::uint32_t kLogRepeatReportMs = 2000;

// The message log, bounded: it keeps the last `keptLines` lines, and a line equal to the one
// appended before it is not kept again but counted. The count is reported as one
// repeatedLogLine() when a different line arrives or when the owner asks for it
// (reportRepeats(), on a timer), so a flood of one line costs one line and a count, while the
// first occurrence of every line is shown at once.
class MessageLog {
public:
    explicit MessageLog(std::size_t keptLines = kMessageLogKeptLines);

    // Takes a line (with its CR LF). Gives the lines to show, in order, which the log now
    // keeps: nothing when the line repeats the one before (it is counted), else the report of
    // the repeats counted so far (when there are any) and the line.
    std::vector<std::string> append(const std::string& line);
    // The report of the repeats counted since the last report, which the log now keeps (the
    // count starts again from 0); nothing when none were counted.
    std::optional<std::string> reportRepeats();
    // Repeats counted and not reported yet.
    std::uint64_t pendingRepeats() const { return repeats_; }

    // The kept lines, oldest first, joined.
    const std::string& text() const;
    std::size_t lineCount() const { return lines_.size(); }
    bool empty() const { return lines_.empty(); }
    // Empties the log and forgets the line before and its count.
    void clear();

private:
    void keep(std::string line);

    std::size_t keptLines_;
    std::deque<std::string> lines_;
    std::string previous_;  // the last line appended (not a report)
    std::uint64_t repeats_ = 0;
    mutable std::string text_;
    mutable bool textStale_ = false;
};

}  // namespace brisel
