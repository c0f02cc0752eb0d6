// The server's message log: kept lines bounded, repeats of a line folded into a count, and the
// count reported when another line comes or on the dialog's timer.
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
                if (auto report = log.reportRepeats()) shown.push_back(*report);
            } else {
                for (std::string& line : log.append(step)) shown.push_back(std::move(line));
            }
        }
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(log.text(), c.text);
        EXPECT_LE(log.lineCount(), c.keptLines);
    }
}

TEST(ServerMessageLog, ClearForgetsTheLinesAndTheCount) {
    MessageLog log(10);
    log.append(A);
    log.append(A);
    log.clear();
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(log.pendingRepeats(), 0u);
    // The same line again is shown: it is the first since the log was emptied.
    EXPECT_EQ(log.append(A), std::vector<std::string>{A});
    EXPECT_EQ(log.text(), A);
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

}  // namespace
}  // namespace brisel
