#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <vector>

#include "common/wire/ipv4_address.h"
#include "common/platform/udp_socket.h"

namespace brisel {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kLoopback = ipv4FromOctets(127, 0, 0, 1);
constexpr std::uint32_t kGroup = ipv4FromOctets(224, 0, 0, 222);

// EXPECT is needed here because a failing ASSERT returns without a value, which does not compile
// in a function returning UdpSocket. A failed open or bind is therefore recorded and the test
// carries on.
UdpSocket boundSocket(std::uint32_t address = kLoopback, std::uint16_t port = 0) {
    UdpSocket s;
    EXPECT_TRUE(s.open());
    EXPECT_TRUE(s.bind(address, port));
    return s;
}

TEST(UdpSocket, LoopbackDatagramCarriesSourceAddressAndPort) {
    UdpSocket receiver = boundSocket();
    UdpSocket sender = boundSocket();
    ASSERT_NE(receiver.localPort(), 0);
    EXPECT_EQ(receiver.localAddressNet(), kLoopback);

    // The zero byte before 42 checks that the length comes from the payload's size, not from a
    // terminator.
    const std::array<std::uint8_t, 5> payload{'p', 'r', 'e', 0, 42};
    ASSERT_TRUE(sender.sendTo(kLoopback, receiver.localPort(), payload));

    std::array<std::uint8_t, 1500> buffer{};
    const ReceiveResult r = receiver.receiveFrom(buffer, 10s);
    ASSERT_EQ(r.status, ReceiveStatus::Received);
    EXPECT_EQ(r.byteCount, payload.size());
    EXPECT_FALSE(r.truncated);
    EXPECT_EQ(r.sourceAddressNet, kLoopback);
    EXPECT_EQ(r.sourcePort, sender.localPort());
    EXPECT_EQ(std::memcmp(buffer.data(), payload.data(), payload.size()), 0);
}

TEST(UdpSocket, LongDatagramIsReportedTruncated) {
    UdpSocket receiver = boundSocket();
    UdpSocket sender = boundSocket();
    std::vector<std::uint8_t> big(200, 0xAB);
    ASSERT_TRUE(sender.sendTo(kLoopback, receiver.localPort(), big));
    std::array<std::uint8_t, 64> small{};
    // 200 bytes meet a 64-byte buffer: byteCount is the 64 stored, not the length sent.
    const ReceiveResult r = receiver.receiveFrom(small, 10s);
    ASSERT_EQ(r.status, ReceiveStatus::Received);
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.byteCount, small.size());
}

TEST(UdpSocket, ReceiveTimesOutWithoutDatagram) {
    UdpSocket s = boundSocket();
    std::array<std::uint8_t, 16> buffer{};
    EXPECT_EQ(s.receiveFrom(buffer, 20ms).status, ReceiveStatus::TimedOut);
    // Nothing sets this event, so the zero timeout has to end as TimedOut, not Interrupted.
    Event quiet;
    EXPECT_EQ(s.receiveFrom(buffer, quiet, 0ms).status, ReceiveStatus::TimedOut);
}

TEST(UdpSocket, AnotherThreadInterruptsABlockedReceive) {
    UdpSocket s = boundSocket();
    Event stop(Event::Reset::Manual);
    std::array<std::uint8_t, 16> buffer{};
    // The task uses the locals by reference. They are declared before the future, whose destructor
    // waits for the task, so they outlive it.
    auto f = std::async(std::launch::async, [&] { return s.receiveFrom(buffer, stop); });
    EXPECT_NE(f.wait_for(20ms), std::future_status::ready);
    stop.set();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "receive did not wake";
    EXPECT_EQ(f.get().status, ReceiveStatus::Interrupted);
    EXPECT_TRUE(stop.isSet()) << "a manual-reset stop request stays set";
}

TEST(UdpSocket, StopRequestWinsOverAWaitingDatagramAndAutoResetIsTaken) {
    UdpSocket s = boundSocket();
    UdpSocket sender = boundSocket();
    const std::uint8_t one[1] = {1};
    ASSERT_TRUE(sender.sendTo(kLoopback, s.localPort(), one));
    // Starts set: the first receive consumes the signal, which lets the second, given the same
    // event, reach the datagram.
    Event stop(Event::Reset::Auto, true);
    std::array<std::uint8_t, 16> buffer{};
    EXPECT_EQ(s.receiveFrom(buffer, stop, 10s).status, ReceiveStatus::Interrupted);
    EXPECT_FALSE(stop.isSet());
    // The datagram is still there for the next receive.
    const ReceiveResult r = s.receiveFrom(buffer, stop, 10s);
    ASSERT_EQ(r.status, ReceiveStatus::Received);
    EXPECT_EQ(r.byteCount, 1u);
}

TEST(UdpSocket, BindConflictIsReportedAndReuseAddressShares) {
    UdpSocket first = boundSocket();
    const std::uint16_t port = first.localPort();
    UdpSocket second;
    ASSERT_TRUE(second.open());
    const SocketStatus st = second.bind(kLoopback, port);
    EXPECT_FALSE(st);
    EXPECT_EQ(st.error, EADDRINUSE);

    UdpSocket a, b;
    ASSERT_TRUE(a.open());
    ASSERT_TRUE(b.open());
    // Sharing takes the flag on both sockets, so a and b each pass true.
    ASSERT_TRUE(a.bind(kLoopback, 0, true));
    EXPECT_TRUE(b.bind(kLoopback, a.localPort(), true));
    EXPECT_EQ(b.localPort(), a.localPort());
}

TEST(UdpSocket, ClosedSocketReportsErrorsAsValues) {
    UdpSocket s;
    EXPECT_FALSE(s.isOpen());
    EXPECT_EQ(s.bind(kLoopback, 0).error, EBADF);
    const std::uint8_t one[1] = {1};
    EXPECT_EQ(s.sendTo(kLoopback, 9, one).error, EBADF);
    std::array<std::uint8_t, 4> buffer{};
    const ReceiveResult r = s.receiveFrom(buffer, 10ms);
    EXPECT_EQ(r.status, ReceiveStatus::WaitFailed);
    EXPECT_EQ(r.error, EBADF);
    EXPECT_EQ(s.localPort(), 0);
}

TEST(UdpSocket, MovingHandsOverTheSocket) {
    UdpSocket a = boundSocket();
    const std::uint16_t port = a.localPort();
    UdpSocket b(std::move(a));
    EXPECT_FALSE(a.isOpen());  // NOLINT(bugprone-use-after-move): moved-from is closed
    EXPECT_EQ(b.localPort(), port);
    UdpSocket c;
    // Covers assignment into a closed socket, after construction above. The unchanged port shows
    // that the binding itself moved.
    c = std::move(b);
    EXPECT_EQ(c.localPort(), port);
    EXPECT_FALSE(b.isOpen());  // NOLINT(bugprone-use-after-move)
}

TEST(UdpSocket, PortConversionsAreExplicit) {
    EXPECT_EQ(portFromNet(portToNet(9887)), 9887);
    // The round trip above would also pass if neither function swapped anything; looking at the
    // bytes in memory pins network order, 0x12 first, on any host.
    const std::uint16_t net = portToNet(0x1234);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&net);
    EXPECT_EQ(bytes[0], 0x12);
    EXPECT_EQ(bytes[1], 0x34);
}

TEST(UdpSocket, MulticastOnLoopbackJoinAndLeave) {
    UdpSocket receiver;
    ASSERT_TRUE(receiver.open());
    ASSERT_TRUE(receiver.bind(kGroup, 0, true));
    // On Linux, a socket with this option left on can also get groups joined by other sockets on
    // the host, which would blur the check after leaving.
    ASSERT_TRUE(receiver.setMulticastAll(false));
    if (SocketStatus st = receiver.joinGroup(kGroup, kLoopback); !st)
        GTEST_SKIP() << "multicast membership on 127.0.0.1 refused: " << std::strerror(st.error);

    UdpSocket sender = boundSocket();
    // The sending interface has to match the one the receiver joined on.
    ASSERT_TRUE(sender.setMulticastInterface(kLoopback));
    ASSERT_TRUE(sender.setMulticastTtl(8));
    ASSERT_TRUE(sender.setMulticastLoop(true));
    const std::uint8_t hello[3] = {'h', 'i', '!'};
    if (SocketStatus st = sender.sendTo(kGroup, receiver.localPort(), hello); !st)
        GTEST_SKIP() << "multicast send on 127.0.0.1 refused: " << std::strerror(st.error);

    std::array<std::uint8_t, 64> buffer{};
    const ReceiveResult r = receiver.receiveFrom(buffer, 10s);
    ASSERT_EQ(r.status, ReceiveStatus::Received);
    EXPECT_EQ(r.byteCount, 3u);
    EXPECT_EQ(r.sourceAddressNet, kLoopback);
    EXPECT_EQ(r.sourcePort, sender.localPort());

    ASSERT_TRUE(receiver.leaveGroup(kGroup, kLoopback));
    // This send must succeed, so that the timeout below comes from the ended membership and not
    // from a datagram that never left.
    ASSERT_TRUE(sender.sendTo(kGroup, receiver.localPort(), hello));
    EXPECT_EQ(receiver.receiveFrom(buffer, 100ms).status, ReceiveStatus::TimedOut);
    EXPECT_FALSE(receiver.leaveGroup(kGroup, kLoopback)) << "not a member any more";
}

}  // namespace
}  // namespace brisel
