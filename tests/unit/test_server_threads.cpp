// The rendezvous service on several threads: one socket per thread on the service port. The
// sites get the same answers as from one thread, from the port they know; every sender's
// datagrams reach their destination in the order sent; stop ends every thread and frees the
// port.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "common/wire/ipv4_address.h"
#include "common/wire/packet.h"
#include "common/platform/clock.h"
#include "common/platform/message_queue.h"
#include "common/platform/udp_batch.h"
#include "common/platform/udp_socket.h"
#include "server/client_registry.h"
#include "server/rendezvous_service.h"
#include "tests/unit/process_resources.h"

namespace brisel {
namespace {

using namespace std::chrono_literals;

// IPv4 UDP sockets bound to `port` on any address, asked of the kernel's socket diagnostics
// with the port as the filter. /proc/net/udp would do in a quiet machine, but it is read a page
// at a time and each page is found again by counting from the start, so sockets that other
// programs open and close meanwhile make it skip or repeat lines; the filtered dump walks the
// port's one hash slot under its lock and answers in one message.
std::size_t socketsOnPort(std::uint16_t port) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        ADD_FAILURE() << "netlink socket: " << std::strerror(errno);
        return 0;
    }
    const timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = AF_INET;
    ask.request.sdiag_protocol = IPPROTO_UDP;
    ask.request.idiag_states = ~0u;
    ask.request.id.idiag_sport = htons(port);
    ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    std::size_t n = 0;
    bool done = false;
    if (::send(fd, &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) {
        ADD_FAILURE() << "netlink send: " << std::strerror(errno);
        done = true;
    }
    alignas(nlmsghdr) char buffer[16384];
    for (int reads = 0; !done && reads < 100; ++reads) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            ADD_FAILURE() << "netlink recv: " << std::strerror(errno);
            break;
        }
        int left = static_cast<int>(got);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE) {
                done = true;
            } else if (h->nlmsg_type == NLMSG_ERROR) {
                ADD_FAILURE() << "netlink error "
                              << -reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
                done = true;
            } else if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
                const auto* entry = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                if (ntohs(entry->id.idiag_sport) == port) ++n;
            }
        }
    }
    ::close(fd);
    return n;
}

PeerInfo siteRecord(const std::string& name) {
    PeerInfo p;
    p.name = SiteName(name);
    p.txChannelCount = 8;
    p.rxChannelCount = 8;
    p.enginePort = 14350;
    return p;
}

// A site on its own loopback address; lists ('h') that arrive between are skipped.
class Site {
public:
    Site(std::string name, std::uint32_t address) : name_(std::move(name)), address_(address) {
        EXPECT_TRUE(socket_.open().ok());
        EXPECT_TRUE(socket_.bind(address, 0).ok());
        setReceiveBufferSize(socket_, 2 << 20);
    }
    const std::string& name() const { return name_; }
    std::uint32_t address() const { return address_; }
    std::uint16_t port() const { return socket_.localPort(); }
    void send(std::uint16_t serverPort, Bytes bytes) {
        socket_.sendTo(ipv4FromOctets(127, 0, 0, 1), serverPort, bytes);
    }
    // The next datagram that is not a list, with the port it came from.
    struct Got {
        std::vector<std::uint8_t> bytes;
        std::uint16_t fromPort = 0;
    };
    std::optional<Got> next(std::chrono::milliseconds timeout = 3s) {
        std::vector<std::uint8_t> buffer(65536);
        for (int i = 0; i < 10000; ++i) {
            const ReceiveResult r = socket_.receiveFrom(buffer, timeout);
            if (!r.received()) return std::nullopt;
            if (r.byteCount >= 3 && buffer[2] == 'h') continue;
            return Got{{buffer.begin(), buffer.begin() + static_cast<long>(r.byteCount)},
                       r.sourcePort};
        }
        return std::nullopt;
    }

private:
    std::string name_;
    std::uint32_t address_;
    UdpSocket socket_;
};

// The service with `threads` threads on a free port, its lists sent at once (no gap).
struct Bed {
    explicit Bed(std::size_t threads) : service(registry, queue, clock, nullptr, 0) {
        service.setThreadCount(threads);
    }
    ~Bed() { service.stop(); }
    ClientRegistry registry;
    MessageQueue queue;
    ManualClock clock{1000};
    RendezvousService service;
};

std::vector<std::unique_ptr<Site>> makeSites(std::size_t n) {
    std::vector<std::unique_ptr<Site>> sites;
    for (std::size_t i = 0; i < n; ++i) {
        sites.push_back(std::make_unique<Site>("site" + std::to_string(i),
                                               ipv4FromOctets(127, 0, 3, static_cast<std::uint8_t>(10 + i))));
    }
    return sites;
}

// Each site logs in and gets its 'g' with its public address and port, from the service port.
void logIn(std::vector<std::unique_ptr<Site>>& sites, std::uint16_t port) {
    for (auto& site : sites) site->send(port, build(Opcode::Login, 0, siteRecord(site->name())));
    for (auto& site : sites) {
        SCOPED_TRACE(site->name());
        const std::optional<Site::Got> g = site->next();
        ASSERT_TRUE(g.has_value());
        ASSERT_EQ(g->bytes.size(), kBasicPacketSize);
        EXPECT_EQ(g->bytes[2], 'g');
        EXPECT_EQ(g->fromPort, port);
        const std::optional<PeerInfo> answer = readPeerInfo(g->bytes);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->name.str(), site->name());
        EXPECT_EQ(answer->publicAddress, site->address());
        EXPECT_EQ(answer->publicPort, site->port());
    }
}

ConnectRequestPacket connectRequest(const Site& from, const Site& to, std::uint32_t number) {
    PeerInfo me = siteRecord(from.name());
    me.peerAddress = number;  // tells the requests apart
    return build(Opcode::ConnectRequest, kReachModeProbe, me, SiteName(to.name()));
}

TEST(ServerThreads, EveryThreadCountGivesTheSameAnswersFromTheServicePort) {
    for (const std::size_t threads : {1u, 3u, 8u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        Bed bed(threads);
        ASSERT_TRUE(bed.service.start(0).ok());
        const std::uint16_t port = bed.service.boundPort();
        // One socket per thread, all on the service port.
        EXPECT_EQ(socketsOnPort(port), threads);
        auto sites = makeSites(16);
        logIn(sites, port);
        // Each site asks to connect to the next: the next gets the request's first 120 bytes.
        for (std::size_t i = 0; i < sites.size(); ++i) {
            sites[i]->send(port, connectRequest(*sites[i], *sites[(i + 1) % sites.size()],
                                                static_cast<std::uint32_t>(i)));
        }
        for (std::size_t i = 0; i < sites.size(); ++i) {
            SCOPED_TRACE(sites[i]->name());
            const Site& from = *sites[(i + sites.size() - 1) % sites.size()];
            const ConnectRequestPacket sent =
                connectRequest(from, *sites[i], static_cast<std::uint32_t>((i + 15) % 16));
            const std::optional<Site::Got> p = sites[i]->next();
            ASSERT_TRUE(p.has_value());
            EXPECT_EQ(p->fromPort, port);
            EXPECT_EQ(p->bytes, std::vector<std::uint8_t>(sent.begin(), sent.begin() + kBasicPacketSize));
        }
        bed.service.stop();
        EXPECT_EQ(socketsOnPort(port), 0u);
    }
}

TEST(ServerThreads, EverySendersRequestsReachTheTargetInTheOrderSent) {
    Bed bed(8);
    ASSERT_TRUE(bed.service.start(0).ok());
    const std::uint16_t port = bed.service.boundPort();
    auto sites = makeSites(5);  // four senders and the target, the last
    logIn(sites, port);
    Site& target = *sites.back();
    constexpr std::uint32_t kBursts = 4;
    constexpr std::uint32_t kPerBurst = 40;  // past a round's budget of one source
    std::map<std::string, std::vector<std::uint32_t>> seen;
    for (std::uint32_t burst = 0; burst < kBursts; ++burst) {
        for (std::uint32_t k = 0; k < kPerBurst; ++k) {
            for (std::size_t s = 0; s + 1 < sites.size(); ++s)
                sites[s]->send(port, connectRequest(*sites[s], target, burst * kPerBurst + k));
        }
        for (std::uint32_t k = 0; k < kPerBurst * (sites.size() - 1); ++k) {
            const std::optional<Site::Got> p = target.next();
            ASSERT_TRUE(p.has_value()) << "burst " << burst << ", datagram " << k;
            ASSERT_EQ(p->bytes[2], 'p');
            const std::optional<PeerInfo> info = readPeerInfo(p->bytes);
            ASSERT_TRUE(info.has_value());
            seen[info->name.str()].push_back(info->peerAddress);
        }
    }
    ASSERT_EQ(seen.size(), sites.size() - 1);
    std::vector<std::uint32_t> inOrder;
    for (std::uint32_t n = 0; n < kBursts * kPerBurst; ++n) inOrder.push_back(n);
    for (const auto& [name, numbers] : seen) EXPECT_EQ(numbers, inOrder) << name;
}

TEST(ServerThreads, StopEndsEveryThreadAndFreesThePort) {
    const std::size_t baseline = test::baselineThreadCount();
    Bed bed(6);
    ASSERT_TRUE(bed.service.start(0).ok());
    const std::uint16_t port = bed.service.boundPort();
    auto sites = makeSites(6);
    logIn(sites, port);
    // Stopped while requests are still arriving.
    for (int k = 0; k < 50; ++k) {
        for (std::size_t s = 0; s < sites.size(); ++s)
            sites[s]->send(port, connectRequest(*sites[s], *sites[(s + 1) % sites.size()], k));
    }
    bed.service.stop();
    EXPECT_FALSE(bed.service.isRunning());
    EXPECT_EQ(test::threadCountOnceAt(baseline), baseline);
    EXPECT_EQ(socketsOnPort(port), 0u);
    {
        UdpSocket plain;
        ASSERT_TRUE(plain.open().ok());
        EXPECT_TRUE(plain.bind(0, port).ok());
    }
    // Started again on the same port, it answers as before; stopped again, nothing is left.
    ASSERT_TRUE(bed.service.start(port).ok());
    EXPECT_EQ(socketsOnPort(port), 6u);
    for (int i = 0; i < 1000 && sites[2]->next(100ms); ++i) {
    }
    sites[1]->send(port, connectRequest(*sites[1], *sites[2], 1234));
    const std::optional<Site::Got> p = sites[2]->next();
    ASSERT_TRUE(p.has_value());
    const ConnectRequestPacket sent = connectRequest(*sites[1], *sites[2], 1234);
    EXPECT_EQ(p->bytes, std::vector<std::uint8_t>(sent.begin(), sent.begin() + kBasicPacketSize));
    bed.service.stop();
    EXPECT_EQ(test::threadCountOnceAt(baseline), baseline);
}

TEST(ServerThreads, APortThatAnotherSocketSharesIsRefused) {
    // A socket of this user that also asked to share the port would take part of the service's
    // datagrams: the start is refused, as with one socket.
    UdpSocket holder;
    ASSERT_TRUE(holder.open().ok());
    ASSERT_TRUE(setReusePort(holder).ok());
    ASSERT_TRUE(holder.bind(0, 0).ok());
    Bed bed(4);
    const SocketStatus status = bed.service.start(holder.localPort());
    EXPECT_EQ(status.error, EADDRINUSE);
    EXPECT_FALSE(bed.service.isRunning());
    EXPECT_EQ(socketsOnPort(holder.localPort()), 1u);
}

}  // namespace
}  // namespace brisel
