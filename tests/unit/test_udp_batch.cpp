#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "common/wire/ipv4_address.h"
#include "common/platform/udp_batch.h"
#include "common/platform/udp_socket.h"

namespace brisel {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kLoopback = ipv4FromOctets(127, 0, 0, 1);

UdpSocket boundSocket() {
    UdpSocket s;
    EXPECT_TRUE(s.open());
    EXPECT_TRUE(s.bind(kLoopback, 0));
    return s;
}

// Everything waiting at the socket, one receiveFrom at a time (bounded).
std::vector<std::vector<std::uint8_t>> takeAll(UdpSocket& s) {
    std::vector<std::vector<std::uint8_t>> got;
    std::array<std::uint8_t, 2048> buffer{};
    for (int i = 0; i < 1000; ++i) {
        const ReceiveResult r = s.receiveFrom(buffer, got.empty() ? 5000ms : 200ms);
        if (!r.received()) break;
        got.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(r.byteCount));
    }
    return got;
}

TEST(UdpBatch, SendToEachReachesEveryDestinationInOrderPastOneBatch) {
    UdpSocket sender = boundSocket();
    UdpSocket first = boundSocket();
    UdpSocket second = boundSocket();
    // 150 destinations (more than one system call takes), alternating between two receivers.
    std::vector<UdpEndpoint> to;
    for (int i = 0; i < 150; ++i)
        to.push_back({kLoopback, i % 2 ? second.localPort() : first.localPort()});
    const std::vector<std::uint8_t> payload(1000, 0x5A);
    EXPECT_EQ(sendToEach(sender, to, payload), 150u);
    for (UdpSocket* s : {&first, &second}) {
        const auto got = takeAll(*s);
        ASSERT_EQ(got.size(), 75u);
        for (const auto& d : got) EXPECT_EQ(d, payload);
    }
}

TEST(UdpBatch, SendToEachSkipsADestinationTheKernelRefuses) {
    UdpSocket sender = boundSocket();
    UdpSocket receiver = boundSocket();
    const std::array<std::uint8_t, 3> payload{'p', 'r', 'h'};
    // Port 0 cannot be sent to: that one fails, the ones after it still go out.
    const std::vector<UdpEndpoint> to{
        {kLoopback, receiver.localPort()}, {kLoopback, 0}, {kLoopback, receiver.localPort()}};
    EXPECT_EQ(sendToEach(sender, to, payload), 2u);
    EXPECT_EQ(takeAll(receiver).size(), 2u);

    UdpSocket closed;
    EXPECT_EQ(sendToEach(closed, to, payload), 0u);
}

// A send batch of 4 slots of 16 bytes: 10 datagrams of different lengths and bytes to two
// receivers, one of them longer than a slot and one to a port the kernel refuses, queued
// between flushes. Each receiver gets its datagrams with their bytes, in the order queued.
TEST(UdpBatch, SendBatchKeepsBytesAndOrderPerDestination) {
    UdpSocket sender = boundSocket();
    UdpSocket first = boundSocket();
    UdpSocket second = boundSocket();
    UdpSendBatch batch(4, 16);
    std::vector<std::vector<std::uint8_t>> toFirst, toSecond;
    for (std::uint8_t i = 0; i < 10; ++i) {
        // Datagram 6 is longer than a slot: it goes out alone, after those queued before it.
        std::vector<std::uint8_t> d(i == 6 ? 40 : 1 + i, i);
        d.front() = static_cast<std::uint8_t>(100 + i);
        UdpSocket& to = i % 3 == 0 ? second : first;
        (i % 3 == 0 ? toSecond : toFirst).push_back(d);
        batch.queue(sender, kLoopback, to.localPort(), d);
        if (i == 2) batch.queue(sender, kLoopback, 0, d);  // refused, skipped
        if (i == 7) {
            EXPECT_GT(batch.flush(sender), 0u);
        }
    }
    EXPECT_EQ(batch.queued(), 2u);
    EXPECT_EQ(batch.flush(sender), 2u);
    EXPECT_EQ(batch.queued(), 0u);
    EXPECT_EQ(batch.flush(sender), 0u);
    EXPECT_EQ(takeAll(first), toFirst);
    EXPECT_EQ(takeAll(second), toSecond);
}

TEST(UdpBatch, ReceiveTakesWaitingDatagramsInOrderWithSourcesAndMarksLongOnes) {
    UdpSocket receiver = boundSocket();
    UdpSocket a = boundSocket();
    UdpSocket b = boundSocket();
    const std::vector<std::uint8_t> longOne(300, 0xEE);
    ASSERT_TRUE(a.sendTo(kLoopback, receiver.localPort(), std::vector<std::uint8_t>{1}));
    ASSERT_TRUE(b.sendTo(kLoopback, receiver.localPort(), longOne));
    ASSERT_TRUE(a.sendTo(kLoopback, receiver.localPort(), std::vector<std::uint8_t>{3, 3}));

    // Loopback queues each datagram before sendTo returns, so one call takes all three. The
    // watchdog bounds the wait should they not be there.
    Event stop;
    std::jthread watchdog([&stop](std::stop_token token) {
        for (int i = 0; i < 500 && !token.stop_requested(); ++i) std::this_thread::sleep_for(10ms);
        stop.set();
    });
    UdpReceiveBatch batch(8, 256);
    ASSERT_EQ(batch.receive(receiver, stop), ReceiveStatus::Received);
    ASSERT_EQ(batch.size(), 3u);
    std::vector<UdpReceiveBatch::Datagram> got;
    std::vector<std::vector<std::uint8_t>> bytes;
    for (std::size_t k = 0; k < batch.size(); ++k) {
        got.push_back(batch[k]);
        bytes.emplace_back(batch[k].bytes.begin(), batch[k].bytes.end());
    }
    EXPECT_EQ(bytes[0], std::vector<std::uint8_t>{1});
    EXPECT_FALSE(got[0].truncated);
    EXPECT_EQ(got[0].sourceAddressNet, kLoopback);
    EXPECT_EQ(got[0].sourcePort, a.localPort());
    EXPECT_TRUE(got[1].truncated);
    EXPECT_EQ(bytes[1].size(), 256u);
    EXPECT_EQ(got[1].sourcePort, b.localPort());
    EXPECT_EQ(bytes[2], (std::vector<std::uint8_t>{3, 3}));
}

TEST(UdpBatch, StopWinsOverWaitingDatagramsAndLeavesThemThere) {
    UdpSocket receiver = boundSocket();
    UdpSocket sender = boundSocket();
    ASSERT_TRUE(sender.sendTo(kLoopback, receiver.localPort(), std::vector<std::uint8_t>{7}));
    Event stop(Event::Reset::Manual, true);
    UdpReceiveBatch batch(4, 64);
    EXPECT_EQ(batch.receive(receiver, stop), ReceiveStatus::Interrupted);
    EXPECT_EQ(batch.size(), 0u);
    stop.reset();
    ASSERT_EQ(batch.receive(receiver, stop), ReceiveStatus::Received);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].bytes[0], 7);

    UdpSocket closed;
    EXPECT_EQ(batch.receive(closed, stop), ReceiveStatus::WaitFailed);
}

// receiveNow takes what waits without waiting, read after read with the same slots: each read
// gives its own datagrams whole (or marked long), with their sources, however many the reads
// before it took.
TEST(UdpBatch, ReceiveNowTakesWhatWaitsReadAfterReadAndNothingWhenNoneWaits) {
    UdpSocket receiver = boundSocket();
    UdpSocket a = boundSocket();
    UdpSocket b = boundSocket();
    UdpReceiveBatch batch(4, 64);
    struct Step {
        const char* what;
        std::vector<std::pair<UdpSocket*, std::size_t>> sends;  // sender, length
        std::size_t expected;  // taken by the read (at most the capacity, 4)
    };
    const std::vector<Step> steps = {
        {"nothing waits", {}, 0},
        {"one", {{&a, 5}}, 1},
        {"three after one", {{&b, 70}, {&a, 1}, {&b, 64}}, 3},
        {"more than the capacity", {{&a, 2}, {&b, 3}, {&a, 4}, {&b, 5}, {&a, 6}}, 4},
        {"the one left over", {}, 1},
        {"nothing again", {}, 0},
    };
    std::vector<std::pair<UdpSocket*, std::size_t>> waiting;
    std::uint8_t fill = 0;
    std::vector<std::uint8_t> fills;  // the byte each waiting datagram is filled with
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        for (const auto& [from, length] : step.sends) {
            ++fill;
            ASSERT_TRUE(from->sendTo(kLoopback, receiver.localPort(),
                                     std::vector<std::uint8_t>(length, fill)));
            waiting.push_back({from, length});
            fills.push_back(fill);
        }
        // Loopback queues each datagram before sendTo returns.
        ASSERT_EQ(batch.receiveNow(receiver), ReceiveStatus::Received);
        ASSERT_EQ(batch.size(), step.expected);
        for (std::size_t k = 0; k < batch.size(); ++k) {
            const auto [from, length] = waiting[k];
            EXPECT_EQ(batch[k].sourcePort, from->localPort());
            EXPECT_EQ(batch[k].sourceAddressNet, kLoopback);
            EXPECT_EQ(batch[k].truncated, length > 64);
            EXPECT_EQ(std::vector<std::uint8_t>(batch[k].bytes.begin(), batch[k].bytes.end()),
                      std::vector<std::uint8_t>(std::min<std::size_t>(length, 64), fills[k]));
        }
        waiting.erase(waiting.begin(), waiting.begin() + static_cast<long>(batch.size()));
        fills.erase(fills.begin(), fills.begin() + static_cast<long>(batch.size()));
    }
    UdpSocket closed;
    EXPECT_EQ(batch.receiveNow(closed), ReceiveStatus::WaitFailed);
}

}  // namespace
}  // namespace brisel
