#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/message_queue.h"

namespace brisel {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `pred` holds; for states another thread reaches without a signal.
template <class Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 2000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

TEST(MessageQueue, SendWaitsUntilTheOwnerHandledIt) {
    MessageQueue queue;
    std::vector<std::uint32_t> seen;  // owner-thread state
    queue.setHandler([&](Message& m) -> std::intptr_t {
        seen.push_back(m.id);
        // The sender's buffer is valid while the message is handled: write into it.
        std::strcpy(reinterpret_cast<char*>(m.lParam), "handled");
        return m.wParam * 2;
    });

    char buffer[16] = "waiting";
    auto sender = std::async(std::launch::async, [&] {
        return queue.send(1038, 21, reinterpret_cast<std::intptr_t>(buffer));
    });
    ASSERT_TRUE(eventually([&] { return queue.pendingCount() == 1; }));
    EXPECT_NE(sender.wait_for(0ms), std::future_status::ready) << "returned before handled";

    std::thread owner([&] { queue.run(); });
    ASSERT_EQ(sender.wait_for(10s), std::future_status::ready);
    const std::optional<std::intptr_t> result = sender.get();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 42);
    EXPECT_STREQ(buffer, "handled");
    queue.shutdown();
    owner.join();
    EXPECT_EQ(seen, std::vector<std::uint32_t>{1038});
}

TEST(MessageQueue, PostsKeepTheirOrderAndHandOverTheirPayload) {
    MessageQueue queue;
    std::vector<std::intptr_t> order;
    std::string lastRecord;
    queue.setHandler([&](Message& m) -> std::intptr_t {
        order.push_back(m.wParam);
        if (auto* s = std::any_cast<std::string>(&m.payload)) lastRecord = *s;
        return 0;
    });
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i)
            queue.post(11025, i, 0, std::string("record ") + std::to_string(i));
    });
    poster.join();
    EXPECT_EQ(queue.dispatchPending(), 100u);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(lastRecord, "record 99");
}

TEST(MessageQueue, ShutdownReleasesABlockedSenderAndRefusesLaterMessages) {
    MessageQueue queue;
    std::atomic<int> handled{0};
    queue.setHandler([&](Message&) -> std::intptr_t { return ++handled; });
    auto sender = std::async(std::launch::async, [&] { return queue.send(1031); });
    ASSERT_TRUE(eventually([&] { return queue.pendingCount() == 1; }));

    auto record = std::make_shared<int>(7);
    std::weak_ptr<int> watch = record;
    ASSERT_TRUE(queue.post(1029, 0, 0, std::move(record)));

    queue.shutdown();
    ASSERT_EQ(sender.wait_for(10s), std::future_status::ready) << "sender still blocked";
    EXPECT_FALSE(sender.get().has_value());
    EXPECT_TRUE(watch.expired()) << "the dropped message's record is freed";

    EXPECT_FALSE(queue.post(1029));
    EXPECT_FALSE(queue.send(1031).has_value());  // from the owner thread too
    auto lateSender = std::async(std::launch::async, [&] { return queue.send(1031); });
    ASSERT_EQ(lateSender.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(lateSender.get().has_value());
    EXPECT_EQ(queue.dispatchPending(), 0u);
    queue.run();  // returns at once
    EXPECT_EQ(handled.load(), 0);
}

TEST(MessageQueue, SendOnTheOwnerThreadCallsTheHandlerDirectly) {
    MessageQueue queue;  // owned by this thread
    EXPECT_TRUE(queue.isOwnerThread());
    int depth = 0;
    queue.setHandler([&](Message& m) -> std::intptr_t {
        ++depth;
        // A handler that sends to its own queue does not deadlock either.
        if (m.id == 1) return 10 + queue.send(2).value_or(-1000);
        return 5;
    });
    EXPECT_EQ(queue.send(1), std::optional<std::intptr_t>(15));
    EXPECT_EQ(depth, 2);
    EXPECT_EQ(queue.pendingCount(), 0u);
}

// Shuts a queue down when a test leaves early, so that no sender is left blocked.
struct ShutdownOnExit {
    MessageQueue& queue;
    ~ShutdownOnExit() { queue.shutdown(); }
};

TEST(MessageQueue, CancelledSendIsWithdrawnSoTheOwnerCanJoinTheSender) {
    MessageQueue queue;  // this thread is the owner and never dispatches here
    Event stop(Event::Reset::Manual);
    std::atomic<int> handled{0};
    queue.setHandler([&](Message&) -> std::intptr_t { return ++handled; });
    auto worker = std::async(std::launch::async, [&] { return queue.send(2, 0, 0, &stop); });
    ShutdownOnExit guard{queue};
    ASSERT_TRUE(eventually([&] { return queue.pendingCount() == 1; }));

    // The owner asks the worker to stop while the worker waits for the owner.
    stop.set();
    ASSERT_EQ(worker.wait_for(10s), std::future_status::ready) << "send not released";
    EXPECT_FALSE(worker.get().has_value());
    EXPECT_EQ(queue.pendingCount(), 0u) << "the message was withdrawn";
    EXPECT_EQ(queue.dispatchPending(), 0u);
    EXPECT_EQ(handled.load(), 0);

    // With the stop request already set, a send from another thread does not queue at all.
    auto late = std::async(std::launch::async, [&] { return queue.send(3, 0, 0, &stop); });
    ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(late.get().has_value());
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST(MessageQueue, CancelDoesNotCutShortAHandlerThatAlreadyRuns) {
    MessageQueue queue;
    Event stop(Event::Reset::Manual);
    Event handlerEntered, releaseHandler;
    queue.setHandler([&](Message& m) -> std::intptr_t {
        handlerEntered.set();
        releaseHandler.waitFor(10'000);
        // Still allowed to use the sender's buffer: the sender has not returned.
        return *reinterpret_cast<const int*>(m.lParam);
    });
    std::thread owner([&] { queue.run(); });
    int senderValue = 77;
    auto worker = std::async(std::launch::async, [&] {
        return queue.send(1, 0, reinterpret_cast<std::intptr_t>(&senderValue), &stop);
    });
    ASSERT_TRUE(handlerEntered.waitFor(10'000));
    stop.set();
    EXPECT_NE(worker.wait_for(20ms), std::future_status::ready);
    releaseHandler.set();
    ASSERT_EQ(worker.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(worker.get(), std::optional<std::intptr_t>(77));
    queue.shutdown();
    owner.join();
}

TEST(MessageQueue, WakeHandlerLetsAnEventLoopDispatchOnItsThread) {
    MessageQueue queue;  // this thread plays the GUI thread
    Event wake(Event::Reset::Auto);
    std::atomic<int> wakes{0};
    queue.setWakeHandler([&] {
        ++wakes;
        wake.set();
    });
    std::vector<std::uint32_t> handled;
    queue.setHandler([&](Message& m) -> std::intptr_t {
        handled.push_back(m.id);
        if (m.id == 1) queue.post(3);  // queued during dispatch: handled in a later round
        return 100 + m.id;
    });
    ASSERT_TRUE(queue.post(1));
    auto sender = std::async(std::launch::async, [&] { return queue.send(2); });
    ShutdownOnExit guard{queue};
    ASSERT_TRUE(eventually([&] { return queue.pendingCount() == 2; }));

    // One round of the event loop: the messages queued before it, in order.
    ASSERT_TRUE(wake.waitFor(10'000));
    EXPECT_EQ(queue.dispatchPending(), 2u);
    EXPECT_EQ(handled, (std::vector<std::uint32_t>{1, 2}));
    ASSERT_EQ(sender.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(sender.get(), std::optional<std::intptr_t>(102));
    EXPECT_EQ(queue.dispatchPending(), 1u);
    EXPECT_EQ(handled.back(), 3u);
    EXPECT_EQ(wakes.load(), 3);
}

TEST(MessageQueue, TimerPostsEveryPeriodOfTheQueueClock) {
    ManualClock clock(0xFFFFFFFFu - 1500);  // the periods run across the tick's wrap
    MessageQueue queue(clock);
    Event wake(Event::Reset::Auto);
    queue.setWakeHandler([&] { wake.set(); });
    std::vector<std::intptr_t> timerIds;
    queue.setHandler([&](Message& m) -> std::intptr_t {
        if (m.id == 2000) timerIds.push_back(m.wParam);
        return 0;
    });

    queue.setTimer(7, 1000, 2000);
    ASSERT_TRUE(clock.waitForWaiters(1));
    const std::uint64_t waits = clock.waitsStarted();
    clock.advance(999);
    EXPECT_EQ(queue.pendingCount(), 0u);
    clock.advance(1);
    ASSERT_TRUE(wake.waitFor(10'000));
    EXPECT_EQ(queue.pendingCount(), 1u);
    ASSERT_TRUE(clock.waitForWaitsStarted(waits + 1));

    // Not handled yet: further periods do not pile up messages.
    clock.advance(1000);
    ASSERT_TRUE(clock.waitForWaitsStarted(waits + 2));
    EXPECT_EQ(queue.pendingCount(), 1u);
    EXPECT_EQ(queue.dispatchPending(), 1u);
    EXPECT_EQ(timerIds, std::vector<std::intptr_t>{7});

    clock.advance(1000);
    ASSERT_TRUE(wake.waitFor(10'000));
    ASSERT_TRUE(clock.waitForWaitsStarted(waits + 3));
    EXPECT_TRUE(queue.killTimer(7));
    EXPECT_EQ(queue.pendingCount(), 0u) << "killing the timer drops its waiting message";
    EXPECT_FALSE(queue.killTimer(7));
    clock.advance(5000);
    EXPECT_EQ(queue.dispatchPending(), 0u);
    EXPECT_EQ(timerIds, std::vector<std::intptr_t>{7});
}

}  // namespace
}  // namespace brisel
