// The PC's STUN query on loopback: responders played by the test answer Binding requests with
// the mapped address they choose; the query keeps one answer per server, in the servers' order,
// from one socket, and skips what is not the answer to its request. Also the --stun option.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "client/console/console_main.h"
#include "client/nat_stun.h"
#include "common/wire/ipv4_address.h"
#include "common/platform/udp_socket.h"
#include "common/wire/stun.h"

namespace brisel {
namespace {

constexpr std::uint32_t kLoopback = ipv4FromOctets(127, 0, 0, 1);
using namespace std::chrono_literals;

// Answers every Binding request on its loopback port with XOR-MAPPED-ADDRESS of `mapped`
// (the request's own source when mapped.port is 0); first, once, an answer with another
// transaction ID when `strayFirst`. Serves until stopped, at most 5 s.
class Responder {
public:
    Responder(UdpEndpoint mapped, bool strayFirst) : mapped_(mapped), stray_(strayFirst) {
        EXPECT_TRUE(socket_.open());
        EXPECT_TRUE(socket_.bind(kLoopback, 0));
        thread_ = std::thread([this] { serve(); });
    }
    ~Responder() {
        stop_ = true;
        thread_.join();
    }
    UdpEndpoint endpoint() const { return {kLoopback, socket_.localPort()}; }
    UdpEndpoint lastSource() const { return {kLoopback, lastSourcePort_.load()}; }

private:
    void serve() {
        std::array<std::uint8_t, 512> in{};
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            const ReceiveResult r = socket_.receiveFrom(MutableBytes(in), 50ms);
            if (!r.received() || r.byteCount < kStunHeaderSize) continue;
            lastSourcePort_ = r.sourcePort;
            const UdpEndpoint mapped =
                mapped_.port != 0 ? mapped_ : UdpEndpoint{r.sourceAddressNet, r.sourcePort};
            std::array<std::uint8_t, 32> out{0x01, 0x01, 0x00, 0x0C};
            std::copy(in.begin() + 4, in.begin() + 20, out.begin() + 4);
            const std::uint16_t port = mapped.port ^ 0x2112;
            const std::uint32_t address = ntohl(mapped.addressNet) ^ kStunMagicCookie;
            const std::array<std::uint8_t, 12> attribute{0x00,
                                                         0x20,
                                                         0x00,
                                                         0x08,
                                                         0x00,
                                                         0x01,
                                                         static_cast<std::uint8_t>(port >> 8),
                                                         static_cast<std::uint8_t>(port),
                                                         static_cast<std::uint8_t>(address >> 24),
                                                         static_cast<std::uint8_t>(address >> 16),
                                                         static_cast<std::uint8_t>(address >> 8),
                                                         static_cast<std::uint8_t>(address)};
            std::copy(attribute.begin(), attribute.end(), out.begin() + 20);
            if (stray_.exchange(false)) {
                auto stray = out;
                stray[19] ^= 0xFF;  // another request's answer, with another mapped port
                stray[27] ^= 0xFF;
                socket_.sendTo(r.sourceAddressNet, r.sourcePort, stray);
            }
            socket_.sendTo(r.sourceAddressNet, r.sourcePort, out);
        }
    }
    UdpSocket socket_;
    UdpEndpoint mapped_;
    std::atomic<bool> stray_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint16_t> lastSourcePort_{0};
    std::thread thread_;
};

TEST(NatStun, OneAnswerPerServerFromOneSocket) {
    const UdpEndpoint elsewhere{ipv4FromOctets(203, 0, 113, 7), 40001};
    Responder own({}, true);  // maps the PC's socket to itself: the port kept
    Responder moved(elsewhere, false);
    // A bound port that never answers: left out after its tries.
    UdpSocket silent;
    ASSERT_TRUE(silent.open());
    ASSERT_TRUE(silent.bind(kLoopback, 0));
    const UdpEndpoint quiet{kLoopback, silent.localPort()};

    const StunView view = queryStun({own.endpoint(), quiet, moved.endpoint()}, 100ms, 2);
    ASSERT_EQ(view.answers.size(), 2u);
    EXPECT_EQ(view.answers[0].server, own.endpoint());
    EXPECT_EQ(view.answers[0].mapped, (UdpEndpoint{kLoopback, view.localPort}));
    EXPECT_EQ(view.answers[1].server, moved.endpoint());
    EXPECT_EQ(view.answers[1].mapped, elsewhere);
    // Both asked from the same socket.
    EXPECT_EQ(own.lastSource().port, view.localPort);
    EXPECT_EQ(moved.lastSource().port, view.localPort);
}

TEST(NatStun, ServerOptions) {
    struct Case {
        std::vector<const char*> argv;
        std::vector<UdpEndpoint> servers;
        std::vector<std::string> rest;
        std::string error;
    };
    const UdpEndpoint a{ipv4FromOctets(198, 51, 100, 1), 3478};
    const UdpEndpoint b{ipv4FromOctets(198, 51, 100, 1), 3479};
    const Case cases[] = {
        {{"prog", "--headless"}, {}, {"prog", "--headless"}, ""},
        {{"prog", "--stun", "198.51.100.1:3478", "--headless", "--stun", "198.51.100.1:3479"},
         {a, b},
         {"prog", "--headless"},
         ""},
        {{"prog", "--stun"}, {}, {"prog"}, "--stun needs HOST:PORT"},
        {{"prog", "--stun", "198.51.100.1"}, {}, {"prog"}, "--stun: bad server '198.51.100.1'"},
        {{"prog", "--stun", "198.51.100.1:0"}, {}, {"prog"}, "--stun: bad server '198.51.100.1:0'"},
        {{"prog", "--stun", "198.51.100.1:70000"},
         {},
         {"prog"},
         "--stun: bad server '198.51.100.1:70000'"},
        {{"prog", "--stun", ":3478"}, {}, {"prog"}, "--stun: bad server ':3478'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv.size() > 2 ? c.argv[2] : "no --stun");
        const console::StunArguments got =
            console::takeStunArguments(static_cast<int>(c.argv.size()), c.argv.data());
        EXPECT_EQ(got.servers, c.servers);
        EXPECT_EQ(std::vector<std::string>(got.rest.begin(), got.rest.end()), c.rest);
        EXPECT_EQ(got.error, c.error);
    }
}

}  // namespace
}  // namespace brisel
