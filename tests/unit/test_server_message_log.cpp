// The server's message log: kept lines bounded, repeats of a line folded into a count, lines
// of one kind that come as a flood limited, and the counts reported when another line comes or
// on the dialog's timer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/log_lines.h"
#include "server/server_messages.h"
#include "server_test_support.h"

namespace brisel {
namespace {

using namespace brisel::test;

// A step: append a line, or (an empty line) ask for the report of the repeats.
constexpr const char* kReport = "";

struct FoldCase {
    const char* name;
    std::size_t keptLines;
    std::vector<std::string> steps;
    std::vector<std::string> shown;  // every line shown, in order
    std::string text;                // what the log keeps at the end
};

std::string rep(std::uint64_t n) {
    return repeatedLogLine(n);
}

const std::string A = "Foward p2p_connect.\r\n";
const std::string B = "alpha(198.51.100.7:40001)login.\r\n";
const std::string C = "alpha  p2p_port : 14350.\r\n";

std::string port(int n) {
    return "alpha  p2p_port : " + std::to_string(n) + ".\r\n";
}
std::string login(const std::string& name) {
    return name + "(198.51.100.7:40001)login.\r\n";
}
std::string suppressed(std::uint64_t n, LogLineKind kind) {
    return suppressedLogLine(n, kind);
}

TEST(ServerMessageLog, FoldsRepeatsAndKeepsTheLastLines) {
    const std::vector<FoldCase> cases = {
        {"different lines are all shown", 10, {A, B, C}, {A, B, C}, A + B + C},
        {"repeats are counted, reported when another line comes",
         10,
         {A, A, A, B},
         {A, rep(2), B},
         A + rep(2) + B},
        {"the report on the timer, then the run goes on",
         10,
         {A, A, A, kReport, A, A, B},
         {A, rep(2), rep(2), B},
         A + rep(2) + rep(2) + B},
        {"nothing counted: no report", 10, {A, kReport, B, kReport}, {A, B}, A + B},
        {"a report does not end the run", 10, {A, A, kReport, A}, {A, rep(1)}, A + rep(1)},
        {"alternating lines are no repeats", 10, {A, B, A, B}, {A, B, A, B}, A + B + A + B},
        {"the oldest lines go first", 3, {A, B, C, B, C}, {A, B, C, B, C}, C + B + C},
        {"reports count among the kept lines", 2, {A, A, B}, {A, rep(1), B}, rep(1) + B},
        {"a run keeps one line however long", 3, std::vector<std::string>(5000, A), {A}, A},
    };
    for (const FoldCase& c : cases) {
        SCOPED_TRACE(c.name);
        MessageLog log(c.keptLines);
        std::vector<std::string> shown;
        for (const std::string& step : c.steps) {
            if (step.empty()) {
                for (std::string& line : log.report()) shown.push_back(std::move(line));
            } else {
                for (std::string& line : log.append(step, 0)) shown.push_back(std::move(line));
            }
        }
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(log.text(), c.text);
        EXPECT_LE(log.lineCount(), c.keptLines);
    }
}

TEST(ServerMessageLog, TellsTheKindOfALineFromItsFixedPart) {
    PeerInfo tricky;
    tricky.name = SiteName("x)login.");
    tricky.peerPort = 7;
    const struct {
        std::string line;
        LogLineKind kind;
    } cases[] = {
        {A, LogLineKind::ConnectForwarded},
        {B, LogLineKind::Login},
        {"alpha(198.51.100.7:40001 ) logout.\r\n", LogLineKind::Logout},
        {"alpha(198.51.100.7:40001) timeout.\r\n", LogLineKind::Timeout},
        {C, LogLineKind::PeerPort},
        // A name that looks like another line's end does not change the kind.
        {peerPortLogLine(tricky), LogLineKind::PeerPort},
        {"alpha  p2p_port : .\r\n", LogLineKind::Other},
        {"Registe fd_read error.\r\n", LogLineKind::Other},
        {repeatedLogLine(3), LogLineKind::Other},
        {suppressed(3, LogLineKind::Login), LogLineKind::Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(logLineKind(c.line), c.kind);
    }
    EXPECT_EQ(suppressed(12, LogLineKind::PeerPort), "(12 similar lines suppressed: p2p_port)\r\n");
}

// A step of a limit case: at a tick, append a line, or (an empty line) ask for the reports.
struct TimedStep {
    Tick at;
    std::string line;
};

struct LimitCase {
    const char* name;
    std::vector<TimedStep> steps;
    std::vector<std::string> shown;  // every line shown (and kept), in order
};

TEST(ServerMessageLog, LimitsEachKindOfLineAndCountsWhatItLeavesOut) {
    // Two lines at once, then one a millisecond.
    const LogLineRate rate{2, 1000};
    const auto P = LogLineKind::PeerPort;
    const std::vector<LimitCase> cases = {
        {"a kind's burst is shown, the rest counted and reported",
         {{0, port(1)}, {0, port(2)}, {0, port(3)}, {0, port(4)}, {0, kReport}},
         {port(1), port(2), suppressed(2, P)}},
        {"each kind has its own bucket",
         {{0, port(1)}, {0, port(2)}, {0, port(3)}, {0, login("a")}, {0, login("b")},
          {0, login("c")}, {0, kReport}},
         {port(1), port(2), login("a"), login("b"), suppressed(1, LogLineKind::Login),
          suppressed(1, P)}},
        {"the bucket fills again with time",
         {{0, port(1)}, {0, port(2)}, {0, port(3)}, {1, port(4)}, {1, port(5)}, {3, port(6)},
          {3, port(7)}, {3, port(8)}, {3, kReport}},
         {port(1), port(2), port(4), port(6), port(7), suppressed(3, P)}},
        {"lines of no limited kind are never held back",
         {{0, "one\r\n"}, {0, "two\r\n"}, {0, "three\r\n"}, {0, "four\r\n"}},
         {"one\r\n", "two\r\n", "three\r\n", "four\r\n"}},
        {"repeats of a left-out line are left out too; the shown line's repeats come before "
         "the next line shown",
         {{0, port(1)}, {0, port(2)}, {0, port(2)}, {0, port(3)}, {0, port(3)}, {0, A},
          {0, kReport}},
         {port(1), port(2), repeatedLogLine(1), A, suppressed(2, P)}},
        {"nothing left out: no report", {{0, port(1)}, {0, kReport}}, {port(1)}},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        MessageLog log(100, rate);
        std::vector<std::string> shown;
        for (const TimedStep& step : c.steps) {
            std::vector<std::string> lines =
                step.line.empty() ? log.report() : log.append(step.line, step.at);
            for (std::string& line : lines) shown.push_back(std::move(line));
        }
        EXPECT_EQ(shown, c.shown);
        std::string text;
        for (const std::string& line : c.shown) text += line;
        EXPECT_EQ(log.text(), text);
        EXPECT_EQ(log.pending(), 0u);
    }
}

// Ten seconds of 30,000 different lines a second with the system's limits: at most the burst
// and the rate of the kind reach the log, and every line left out is counted.
TEST(ServerMessageLog, AFloodOfDifferentLinesIsShownAtTheKindsRate) {
    MessageLog log;
    std::uint64_t shownLines = 0;
    std::uint64_t counted = 0;
    auto take = [&](const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
            if (line.rfind("(", 0) == 0) {
                counted += std::stoull(line.substr(1));
            } else {
                ++shownLines;
            }
        }
    };
    constexpr int kLines = 300000;
    for (int i = 0; i < kLines; ++i) {
        const Tick at = static_cast<Tick>(i / 30);  // 30 lines a millisecond
        take(log.append(port(40000 + i % 2), at));
        if (at % kLogRepeatReportMs == 0 && i % 30 == 0) take(log.report());
    }
    take(log.report());
    EXPECT_EQ(shownLines + counted, static_cast<std::uint64_t>(kLines));
    EXPECT_LE(shownLines, kLogKindBurstLines + 10 * kLogKindLinesPerSecond + 1);
    EXPECT_GE(shownLines, kLogKindBurstLines);
}

TEST(ServerMessageLog, ClearForgetsTheLinesAndTheCount) {
    MessageLog log(10);
    log.append(A, 0);
    log.append(A, 0);
    log.clear();
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(log.pendingRepeats(), 0u);
    // The same line again is shown: it is the first since the log was emptied.
    EXPECT_EQ(log.append(A, 0), std::vector<std::string>{A});
    EXPECT_EQ(log.text(), A);

    // A kind over its limit: clearing forgets the count and fills the bucket again.
    MessageLog limited(10, LogLineRate{1, 1});
    EXPECT_EQ(limited.append(C, 0).size(), 1u);
    EXPECT_TRUE(limited.append(port(2), 0).empty());
    limited.clear();
    EXPECT_EQ(limited.pending(), 0u);
    EXPECT_EQ(limited.append(port(3), 0), std::vector<std::string>{port(3)});
    EXPECT_TRUE(limited.report().empty());
}

// Through the dialog: a flood of forwarded connect requests shows one line at once, and the
// dialog's timer reports the count while nothing else comes.
TEST(ServerMessageLog, TheDialogShowsAFloodAsOneLineAndItsCount) {
    DialogBed bed([](ServerDialogOptions& o) { o.logRepeatReportMs = 20; });
    ASSERT_TRUE(bed.dialog->OnInitDialog());
    constexpr int kFlood = 20000;
    for (int i = 0; i < kFlood; ++i) bed.queue.post(WM_CONNECT_FORWARDED);
    ASSERT_TRUE(bed.pumpUntil([&] { return bed.view.lines().size() >= 2; }));
    EXPECT_EQ(bed.view.lines(), (std::vector<std::string>{A, rep(kFlood - 1)}));
    EXPECT_EQ(bed.dialog->logText(), A + rep(kFlood - 1));

    // Another site's line: shown at once, after the run it ended (nothing more was counted).
    bed.queue.post(WM_CONNECT_FORWARDED);
    bed.queue.post(WM_CONNECT_FORWARDED);
    PeerInfo alpha;
    alpha.name = SiteName("alpha");
    alpha.peerPort = 14350;
    bed.queue.post(WM_PEER_PORT, 0, 0, alpha);
    ASSERT_TRUE(bed.pumpUntil([&] { return bed.view.lines().size() >= 4; }));
    EXPECT_EQ(bed.view.lines(), (std::vector<std::string>{A, rep(kFlood - 1), rep(2), C}));
}

// Through the dialog: a flood of address reports whose port alternates shows the kind's burst
// at once and the count of the rest on the timer; another kind's line is still shown at once.
TEST(ServerMessageLog, TheDialogLimitsAFloodOfDifferentLines) {
    DialogBed bed([](ServerDialogOptions& o) { o.logRepeatReportMs = 20; });
    ASSERT_TRUE(bed.dialog->OnInitDialog());
    constexpr int kFlood = 20000;
    PeerInfo alpha;
    alpha.name = SiteName("alpha");
    for (int i = 0; i < kFlood; ++i) {
        alpha.peerPort = static_cast<std::uint16_t>(40000 + i % 2);
        bed.queue.post(WM_PEER_PORT, 0, 0, alpha);
    }
    PeerInfo beta;
    beta.name = SiteName("beta");
    beta.publicAddress = ipv4FromOctets(198, 51, 100, 7);
    beta.publicPort = 40001;
    bed.queue.post(WM_CLIENT_LOGIN, 0, 0, beta);
    const std::size_t expected = kLogKindBurstLines + 2;
    ASSERT_TRUE(bed.pumpUntil([&] { return bed.view.lines().size() >= expected; }));
    const std::vector<std::string>& lines = bed.view.lines();
    ASSERT_EQ(lines.size(), expected);
    for (std::size_t i = 0; i < kLogKindBurstLines; ++i) {
        EXPECT_EQ(lines[i], port(40000 + static_cast<int>(i % 2)));
    }
    EXPECT_EQ(lines[kLogKindBurstLines], "beta(198.51.100.7:40001)login.\r\n");
    EXPECT_EQ(lines[kLogKindBurstLines + 1],
              suppressed(kFlood - kLogKindBurstLines, LogLineKind::PeerPort));
}

}  // namespace
}  // namespace brisel
