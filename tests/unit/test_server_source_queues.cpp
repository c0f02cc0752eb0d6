#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "server/source_queues.h"

namespace brisel {
namespace {

// A datagram as the tests see it: its source and its bytes.
struct Seen {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    std::string bytes;
    bool operator==(const Seen&) const = default;
};

Bytes bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool push(SourceQueues& q, const Seen& d) {
    return q.push(bytesOf(d.bytes), d.address, d.port);
}

// One round; nothing (and a failure) when nothing waits, where take() would wait.
std::vector<Seen> takeRound(SourceQueues& q) {
    if (q.waiting() == 0) {
        ADD_FAILURE() << "no round waiting";
        return {};
    }
    SourceQueues::Round round;
    EXPECT_TRUE(q.take(round));
    std::vector<Seen> out;
    for (std::size_t i = 0; i < round.size(); ++i) {
        const SourceQueues::Datagram& d = round[i];
        out.push_back({d.sourceAddressNet, d.sourcePort,
                       std::string(reinterpret_cast<const char*>(d.bytes.data()), d.bytes.size())});
    }
    return out;
}

constexpr SourceQueues::Limits kSmall{.perSource = 8, .total = 20, .slotSize = 64, .budget = 3};

// Sources: F and Q at one address but other ports (two sources), R at another address.
constexpr std::uint32_t kAddressA = 0x0100007F;
constexpr std::uint32_t kAddressB = 0x0200007F;
const Seen F{kAddressA, 5000, ""}, Q{kAddressA, 5001, ""}, R{kAddressB, 5000, ""};

Seen from(const Seen& source, std::string bytes) {
    return {source.address, source.port, std::move(bytes)};
}

TEST(SourceQueues, WithinTheBudgetEveryDatagramComesOutInArrivalOrderWithItsBytes) {
    SourceQueues q(kSmall);
    // Bytes of every length up to the slot, zero bytes inside included.
    const std::vector<Seen> sent = {
        from(F, "f1"), from(R, std::string("r\0\x01", 3)), from(Q, "q1"), from(F, "f2"),
        from(R, std::string(64, 'x')), from(Q, ""), from(F, "f3")};
    for (const Seen& d : sent) ASSERT_TRUE(push(q, d));
    EXPECT_EQ(q.waiting(), sent.size());
    EXPECT_EQ(takeRound(q), sent);
    EXPECT_EQ(q.waiting(), 0u);
}

TEST(SourceQueues, AFloodingSourceWaitsBehindItsOwnDatagramsOnly) {
    SourceQueues q(kSmall);
    std::vector<Seen> flood;
    for (int i = 0; i < 8; ++i) flood.push_back(from(F, "f" + std::to_string(i)));
    for (const Seen& d : flood) ASSERT_TRUE(push(q, d));
    ASSERT_TRUE(push(q, from(Q, "q0")));  // arrives after all of F's

    // Round by round: three of F's (its budget) and Q's at once; F's order kept across rounds.
    const std::vector<std::vector<Seen>> rounds = {
        {flood[0], flood[1], flood[2], from(Q, "q0")},
        {flood[3], flood[4], flood[5]},
        {flood[6], flood[7]},
    };
    for (const auto& want : rounds) EXPECT_EQ(takeRound(q), want);
}

TEST(SourceQueues, DropsWhatDoesNotFit) {
    struct Case {
        const char* what;
        std::vector<Seen> before;  // pushed first, all kept
        Seen then;                 // then this one
        bool kept;
    };
    std::vector<Seen> fullSource, allSlots;
    for (int i = 0; i < 8; ++i) fullSource.push_back(from(F, "f"));
    for (std::uint16_t port = 0; port < 20; ++port) allSlots.push_back({kAddressA, port, "x"});
    const std::vector<Case> cases = {
        {"the source's queue full", fullSource, from(F, "one more"), false},
        {"another source while one is full", fullSource, from(Q, "q"), true},
        {"every slot taken", allSlots, from(R, "r"), false},
        {"longer than a slot", {}, from(R, std::string(65, 'x')), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SourceQueues q(kSmall);
        for (const Seen& d : c.before) ASSERT_TRUE(push(q, d));
        EXPECT_EQ(push(q, c.then), c.kept);
        EXPECT_EQ(q.dropped(), c.kept ? 0u : 1u);
    }
}

TEST(SourceQueues, ATakenRoundFreesItsSlotsAndQueueRoom) {
    SourceQueues q(kSmall);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(push(q, from(F, "f" + std::to_string(i))));
    ASSERT_FALSE(push(q, from(F, "late")));
    takeRound(q);  // three of F's
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(push(q, from(F, "g" + std::to_string(i))));
    EXPECT_FALSE(push(q, from(F, "late again")));
    // 20 slots: 8 of F's wait, 12 are free for other sources.
    for (std::uint16_t port = 0; port < 12; ++port) EXPECT_TRUE(push(q, {kAddressB, port, "r"}));
    EXPECT_FALSE(push(q, from(R, "no slot")));
    // Everything comes out, F's in the order they were kept.
    std::vector<std::string> fromF;
    for (int round = 0; round < 10 && q.waiting() > 0; ++round) {
        for (const Seen& d : takeRound(q)) {
            if (d.port == F.port && d.address == F.address) fromF.push_back(d.bytes);
        }
    }
    EXPECT_EQ(fromF, (std::vector<std::string>{"f3", "f4", "f5", "f6", "f7", "g0", "g1", "g2"}));
    EXPECT_EQ(q.waiting(), 0u);
}

TEST(SourceQueues, CloseEndsAWaitingTakeAndDiscardsWhatWaits) {
    SourceQueues q(kSmall);
    bool taken = true;
    std::thread waiter([&] {
        SourceQueues::Round round;
        taken = q.take(round);
    });
    q.close();
    waiter.join();
    EXPECT_FALSE(taken);
    EXPECT_FALSE(push(q, from(F, "after close")));
    SourceQueues::Round round;
    EXPECT_FALSE(q.take(round));
    EXPECT_EQ(round.size(), 0u);
}

TEST(SourceQueues, AReadOverTheBudgetIsOneWithASourceAboveIt) {
    struct Case {
        const char* what;
        std::vector<Seen> read;
        bool over;
    };
    auto times = [](std::size_t n, const Seen& source) {
        return std::vector<Seen>(n, from(source, "x"));
    };
    auto joined = [](std::vector<Seen> a, const std::vector<Seen>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // 256 datagrams, two from each of 128 sources at scattered addresses and ports.
    std::vector<Seen> manySources;
    std::uint32_t scatter = 12345;
    for (int source = 0; source < 128; ++source) {
        scatter = scatter * 1103515245u + 12345u;
        const Seen s{scatter, static_cast<std::uint16_t>(scatter >> 16), "m"};
        manySources.push_back(s);
        manySources.push_back(s);
    }
    // kSmall's budget is 3.
    const std::vector<Case> cases = {
        {"nothing", {}, false},
        {"the budget from one source", times(3, F), false},
        {"one more than the budget", times(4, F), true},
        {"the budget from each of three sources", joined(joined(times(3, F), times(3, Q)), times(3, R)), false},
        {"F's fourth among others", joined(joined(times(3, F), times(3, Q)), times(1, F)), true},
        {"F and Q share an address, not a port", joined(times(2, F), times(2, Q)), false},
        {"many sources, none over", manySources, false},
        {"one over among many", joined(times(4, R), {manySources.begin(), manySources.end() - 4}), true},
    };
    SourceQueues q(kSmall);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<SourceQueues::Datagram> read;
        for (const Seen& d : c.read) read.push_back({bytesOf(d.bytes), d.address, d.port});
        EXPECT_EQ(q.overBudget(read), c.over);
    }
}

// Reading by turns: the handler reads while the queues are not in use, and never while anything
// waits in them.
TEST(SourceQueues, TheHandlerReadsOnlyWhenReadingIsItsAndNothingWaits) {
    using Next = SourceQueues::Next;
    SourceQueues q(kSmall);
    SourceQueues::Round round;
    EXPECT_EQ(q.next(round), Next::Read);  // at the start the handler reads
    EXPECT_EQ(round.size(), 0u);

    q.startQueueing();
    EXPECT_TRUE(q.waitForQueueing());  // the reader's turn, at once
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(push(q, from(F, "f" + std::to_string(i))));
    ASSERT_TRUE(push(q, from(Q, "q0")));
    // More waits than the reader may leave behind: it reads on.
    EXPECT_FALSE(q.handBack(5));
    EXPECT_TRUE(q.handBack(6));
    // Handed back, but what waits is served first, in rounds, before the handler reads.
    EXPECT_EQ(q.next(round), Next::Round);
    EXPECT_EQ(round.size(), 4u);  // three of F's and Q's
    EXPECT_EQ(q.next(round), Next::Round);
    EXPECT_EQ(round.size(), 2u);
    EXPECT_EQ(q.next(round), Next::Read);
    EXPECT_EQ(round.size(), 0u);
}

TEST(SourceQueues, HandingReadingOverWakesTheOtherSide) {
    using Next = SourceQueues::Next;
    constexpr auto kBound = std::chrono::seconds(10);  // a bound on a hang, not a speed goal
    // Gives a thread just started the time to reach its wait (so that the wake is what ends it).
    auto letItWait = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
    auto nextOf = [](SourceQueues& q) {
        SourceQueues::Round round;
        return q.next(round);
    };
    SourceQueues q(kSmall);
    SourceQueues q2(kSmall);
    // A wait that did not end is ended by closing its queues; if even that does not end it,
    // the test program stops rather than hang.
    auto ends = [&](auto& waiting) {
        if (waiting.wait_for(kBound) == std::future_status::ready) return true;
        q.close();
        q2.close();
        if (waiting.wait_for(kBound) != std::future_status::ready) {
            std::fprintf(stderr, "a wait did not end, not even with close()\n");
            std::abort();
        }
        return false;
    };
    // The reader waits for its turn until the handler hands it over.
    auto reader = std::async(std::launch::async, [&] { return q.waitForQueueing(); });
    letItWait();
    q.startQueueing();
    ASSERT_TRUE(ends(reader));
    EXPECT_TRUE(reader.get());
    // The handler, with nothing queued, waits until reading is handed back to it...
    auto handler = std::async(std::launch::async, [&] { return nextOf(q); });
    letItWait();
    EXPECT_TRUE(q.handBack(0));
    ASSERT_TRUE(ends(handler));
    EXPECT_EQ(handler.get(), Next::Read);
    // ...or until something is queued.
    q.startQueueing();
    auto served = std::async(std::launch::async, [&] { return nextOf(q); });
    letItWait();
    ASSERT_TRUE(push(q, from(R, "r")));
    ASSERT_TRUE(ends(served));
    EXPECT_EQ(served.get(), Next::Round);
    // close() ends a handler waiting for a round (reading is still the reader's) and a reader
    // waiting for its turn.
    auto closedHandler = std::async(std::launch::async, [&] { return nextOf(q); });
    auto closedReader = std::async(std::launch::async, [&] { return q2.waitForQueueing(); });
    letItWait();
    q.close();
    q2.close();
    ASSERT_TRUE(ends(closedHandler));
    EXPECT_EQ(closedHandler.get(), Next::Closed);
    ASSERT_TRUE(ends(closedReader));
    EXPECT_FALSE(closedReader.get());
    EXPECT_FALSE(q.waitForQueueing());
    EXPECT_FALSE(q.handBack(0));
}

// The reader waits for room for a whole read instead of reading what it would have to drop:
// at once while the slots are free, until a round frees enough of them, and never past close().
TEST(SourceQueues, TheReaderWaitsForRoomUntilARoundFreesIt) {
    constexpr auto kBound = std::chrono::seconds(10);  // a bound on a hang, not a speed goal
    SourceQueues q(kSmall);
    EXPECT_TRUE(q.waitForRoom(20));  // every slot free
    EXPECT_TRUE(q.waitForRoom(64));  // more than there are: as many as there are
    // 20 slots taken by three sources (8, 8 and 4): no room for even one more.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(push(q, from(F, "f")));
        ASSERT_TRUE(push(q, from(Q, "q")));
    }
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(push(q, from(R, "r")));
    EXPECT_FALSE(push(q, {kAddressB, 7, "no slot"}));
    auto reader = std::async(std::launch::async, [&] { return q.waitForRoom(9); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it reach its wait
    EXPECT_EQ(reader.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // A round takes three of each source: nine slots free, which is what the reader waits for.
    EXPECT_EQ(takeRound(q).size(), 9u);
    if (reader.wait_for(kBound) != std::future_status::ready) {
        q.close();
        ASSERT_EQ(reader.wait_for(kBound), std::future_status::ready) << "did not end even with close()";
        FAIL() << "a round that freed the room did not end the wait";
    }
    EXPECT_TRUE(reader.get());
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(push(q, {kAddressB, static_cast<std::uint16_t>(i), "r"}));
    // Full again: close() ends the wait, and later ones, with false.
    auto closed = std::async(std::launch::async, [&] { return q.waitForRoom(1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    q.close();
    ASSERT_EQ(closed.wait_for(kBound), std::future_status::ready);
    EXPECT_FALSE(closed.get());
    EXPECT_FALSE(q.waitForRoom(1));
}

}  // namespace
}  // namespace brisel
