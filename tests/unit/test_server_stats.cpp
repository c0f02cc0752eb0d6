// The operator's figures: what the rendezvous service counts for each kind of datagram, the
// rates over a sampling period on the manual clock, the figures line and the Prometheus
// text, what the service manager is told, and the Prometheus endpoint's answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "process_resources.h"
#include "server/figures_reporter.h"
#include "server/metrics_endpoint.h"
#include "server/server_stats.h"
#include "server_test_support.h"

namespace brisel {
namespace {

using namespace brisel::test;

ServerTotals totalsOf(const DialogBed& bed) {
    return bed.dialog->service().stats().totals();
}

std::string describe(const ServerTotals& t) {
    ServerFigures f;
    f.totals = t;
    return figuresLine(f);
}

// Waits until the counters are `expected` (they only grow, so a count that overshoots stays
// wrong and fails at the end of the bound).
bool countersReach(DialogBed& bed, const ServerTotals& expected) {
    return bed.pumpUntil([&] { return totalsOf(bed) == expected; }, 3s);
}

TEST(ServerStats, EachKindOfDatagramIsCountedAsWhatItDid) {
    DialogBed bed;
    const std::uint16_t port = bed.initAndStart();
    Site alpha(loopback(2));
    Site beta(loopback(3));
    Site intruder(loopback(4));
    Site gamma(loopback(5));
    Site delta(loopback(6));

    // Datagram in, from whom, and what it adds to each counter.
    struct Row {
        const char* what;
        Site* from;
        std::vector<std::uint8_t> datagram;
        ServerTotals adds;
    };
    const auto bytes = [](const auto& packet) {
        return std::vector<std::uint8_t>(packet.begin(), packet.end());
    };
    const std::vector<std::uint8_t> junk(120, 0x41);
    const Row rows[] = {
        // A login: its 'g' and the list to itself.
        {"alpha logs in", &alpha, bytes(build(Opcode::Login, 0, sitePeer("alpha"))),
         {.datagramsReceived = 1, .datagramsSent = 2, .logins = 1}},
        // The 'g', then the list to both sites.
        {"beta logs in", &beta, bytes(build(Opcode::Login, 0, sitePeer("beta"))),
         {.datagramsReceived = 1, .datagramsSent = 3, .logins = 1}},
        {"a keep-alive", &alpha, bytes(build(Opcode::KeepAlive, 0, sitePeer("alpha"))),
         {.datagramsReceived = 1}},
        {"not a rendezvous packet", &intruder, junk,
         {.datagramsReceived = 1, .datagramsMalformed = 1}},
        {"too short", &intruder, std::vector<std::uint8_t>{'p', 'r', 'e'},
         {.datagramsReceived = 1, .datagramsMalformed = 1}},
        {"a logout of alpha from elsewhere", &intruder,
         bytes(build(Opcode::Logout, 0, sitePeer("alpha"))),
         {.datagramsReceived = 1, .datagramsRefused = 1}},
        {"a keep-alive of alpha from elsewhere", &intruder,
         bytes(build(Opcode::KeepAlive, 0, sitePeer("alpha"))),
         {.datagramsReceived = 1, .datagramsRefused = 1}},
        {"an address report of alpha from elsewhere", &intruder,
         bytes(build(Opcode::AddressReport, 0, sitePeer("alpha"))),
         {.datagramsReceived = 1, .datagramsRefused = 1}},
        {"a connect request of alpha from elsewhere", &intruder,
         bytes(build(Opcode::ConnectRequest, 0, sitePeer("alpha"), SiteName("beta"))),
         {.datagramsReceived = 1, .datagramsRefused = 1}},
        // Refused, and no list goes out.
        {"a login under alpha's name from elsewhere", &intruder,
         bytes(build(Opcode::Login, 0, sitePeer("alpha"))),
         {.datagramsReceived = 1, .datagramsRefused = 1}},
        {"alpha's connect request to beta", &alpha,
         bytes(build(Opcode::ConnectRequest, 0, sitePeer("alpha"), SiteName("beta"))),
         {.datagramsReceived = 1, .datagramsSent = 1, .connectsForwarded = 1}},
        // The list to alpha, the one left.
        {"beta logs out", &beta, bytes(build(Opcode::Logout, 0, sitePeer("beta"))),
         {.datagramsReceived = 1, .datagramsSent = 1, .logouts = 1}},
        {"gamma logs in", &gamma, bytes(build(Opcode::Login, 0, sitePeer("gamma"))),
         {.datagramsReceived = 1, .datagramsSent = 3, .logins = 1}},
        // A keep-alive of a name the server does not know registers it.
        {"delta comes back by its keep-alive", &delta,
         bytes(build(Opcode::KeepAlive, 0, sitePeer("delta"))),
         {.datagramsReceived = 1, .datagramsSent = 4, .logins = 1}},
    };

    ServerTotals expected;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        row.from->send(port, row.datagram);
        expected.datagramsReceived += row.adds.datagramsReceived;
        expected.datagramsSent += row.adds.datagramsSent;
        expected.datagramsRefused += row.adds.datagramsRefused;
        expected.datagramsMalformed += row.adds.datagramsMalformed;
        expected.logins += row.adds.logins;
        expected.logouts += row.adds.logouts;
        expected.connectsForwarded += row.adds.connectsForwarded;
        ASSERT_TRUE(countersReach(bed, expected))
            << "expected " << describe(expected) << "\n     got " << describe(totalsOf(bed));
    }

    // The registry and the counters agree in the figures.
    FiguresReporter reporter(*bed.dialog, [](const std::string&) {});
    EXPECT_EQ(reporter.figures().sitesLoggedIn, 3u);  // alpha, gamma, delta
    EXPECT_EQ(reporter.figures().totals, expected);

    // The three fall silent: three time-outs, and the list that each time-out sends goes to
    // no one once all three are gone.
    bed.clock.advance(30000);
    expected.timeouts = 3;
    ASSERT_TRUE(bed.pumpUntil([&] { return bed.dialog->clientsList().empty(); }));
    EXPECT_EQ(totalsOf(bed).timeouts, 3u);
    EXPECT_EQ(reporter.figures().sitesLoggedIn, 0u);
}

TEST(ServerStats, RatesAreTheDatagramsOfTheLastPeriodPerSecond) {
    DialogBed bed;
    const std::uint16_t port = bed.initAndStart();
    FiguresReporter reporter(*bed.dialog, [](const std::string&) {});
    Site alpha(loopback(2));

    reporter.tick(1000);  // the first period starts
    EXPECT_EQ(reporter.figures().receivedPerSecond, 0.0);
    for (int i = 0; i < 10; ++i) alpha.send(port, std::vector<std::uint8_t>(120, 0x41));
    ASSERT_TRUE(bed.pumpUntil([&] { return totalsOf(bed).datagramsReceived == 10; }));
    bed.login(alpha, port, "alpha");  // one in; 'g' and the list out
    // The list leaves after the 'g' that login() waits for: count it before the period ends.
    ASSERT_TRUE(bed.pumpUntil([&] { return totalsOf(bed).datagramsSent == 2; }));

    reporter.tick(3000);  // 11 in and 2 out over two seconds
    EXPECT_EQ(reporter.figures().receivedPerSecond, 5.5);
    EXPECT_EQ(reporter.figures().sentPerSecond, 1.0);
    reporter.tick(3000);  // no time passed: the period goes on, the rates stay
    EXPECT_EQ(reporter.figures().receivedPerSecond, 5.5);
    reporter.tick(4000);  // a quiet second
    EXPECT_EQ(reporter.figures().receivedPerSecond, 0.0);
    EXPECT_EQ(reporter.figures().sentPerSecond, 0.0);
    EXPECT_EQ(reporter.figures().totals.datagramsReceived, 11u);
}

ServerFigures sampleFigures() {
    ServerFigures f;
    f.totals = {.datagramsReceived = 120,
                .datagramsSent = 310,
                .datagramsRefused = 2,
                .datagramsMalformed = 5,
                .logins = 3,
                .logouts = 1,
                .timeouts = 4,
                .connectsForwarded = 6};
    f.sitesLoggedIn = 2;
    f.relaySlotsInUse = 1;
    f.relaySlotCount = 32;
    f.receivedPerSecond = 4;
    f.sentPerSecond = 7.25;
    f.residentBytes = 10 * 1024 * 1024;
    return f;
}

// The line that scripts grep: its keys, order and number formats are part of the console.
TEST(ServerStats, FiguresLine) {
    ServerFigures f = sampleFigures();
    EXPECT_EQ(figuresLine(f),
              "sites=2 logins=3 logouts=1 timeouts=4 connects=6 relay=1/32 in/s=4.0 out/s=7.2 "
              "in=120 out=310 refused=2 malformed=5 rss_kib=10240");
    f.residentBytes.reset();
    EXPECT_NE(figuresLine(f).find(" rss_kib=?"), std::string::npos);
}

TEST(ServerStats, PrometheusTextHasHelpTypeAndValueOfEachMetric) {
    const std::string text = prometheusText(sampleFigures());
    const struct {
        const char* name;
        const char* type;
        const char* value;
    } metrics[] = {
        {"brisel_server_sites_logged_in", "gauge", "2"},
        {"brisel_server_logins_total", "counter", "3"},
        {"brisel_server_logouts_total", "counter", "1"},
        {"brisel_server_timeouts_total", "counter", "4"},
        {"brisel_server_connect_requests_forwarded_total", "counter", "6"},
        {"brisel_server_relay_slots_in_use", "gauge", "1"},
        {"brisel_server_relay_slots", "gauge", "32"},
        {"brisel_server_datagrams_received_total", "counter", "120"},
        {"brisel_server_datagrams_sent_total", "counter", "310"},
        {"brisel_server_datagrams_refused_total", "counter", "2"},
        {"brisel_server_datagrams_malformed_total", "counter", "5"},
        {"brisel_server_resident_memory_bytes", "gauge", "10485760"},
    };
    for (const auto& m : metrics) {
        SCOPED_TRACE(m.name);
        const std::string name = m.name;
        const std::size_t help = text.find("# HELP " + name + " ");
        const std::size_t type = text.find("# TYPE " + name + " " + m.type + "\n");
        const std::size_t sample = text.find("\n" + name + " " + m.value + "\n");
        ASSERT_NE(help, std::string::npos);
        ASSERT_NE(type, std::string::npos);
        ASSERT_NE(sample, std::string::npos);
        EXPECT_LT(help, type);
        EXPECT_LT(type, sample);
    }
    EXPECT_EQ(text.back(), '\n');
}

TEST(ServerStats, TheServiceManagerHearsReadyOnceTheSocketIsBoundThenStatusAndWatchdog) {
    DialogBed bed;
    std::vector<std::string> told;
    FiguresReporter reporter(*bed.dialog, [&](const std::string& s) { told.push_back(s); });
    ASSERT_TRUE(bed.dialog->OnInitDialog());

    reporter.tick(1000);  // not started: no readiness
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].rfind("STATUS=service stopped: sites=0 ", 0), 0u) << told[0];
    EXPECT_EQ(told[1], "WATCHDOG=1");

    bed.dialog->setServicePortText("0");
    bed.dialog->onStartStop();
    const std::string bound = std::to_string(bed.dialog->service().boundPort());
    told.clear();
    reporter.tick(2000);
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told[0], "READY=1");
    EXPECT_EQ(told[1].rfind("STATUS=service on port " + bound + ": sites=0 ", 0), 0u) << told[1];
    EXPECT_EQ(told[2], "WATCHDOG=1");

    told.clear();
    reporter.tick(3000);  // ready once only
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1], "WATCHDOG=1");
}

// A TCP client of the endpoint: sends `request` and reads the answer until the server closes
// the connection or `bound` passes.
std::string exchange(std::uint16_t port, const std::string& request,
                     std::chrono::milliseconds bound = 3s) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        if (!request.empty()) (void)!::write(fd, request.data(), request.size());
        const auto deadline = std::chrono::steady_clock::now() + bound;
        char buffer[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

TEST(MetricsEndpoint, AnswersGetMetricsOnlyAndEndsItsThread) {
    const std::size_t threadsBefore = baselineThreadCount();
    {
        MetricsEndpoint endpoint;
        ASSERT_TRUE(endpoint.start(htonl(INADDR_LOOPBACK), 0, [] { return "a_metric 1\n"; }));
        const std::uint16_t port = endpoint.port();
        ASSERT_NE(port, 0);
        const struct {
            const char* request;
            const char* status;
        } cases[] = {
            {"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
            {"GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404"},
            {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
             "HTTP/1.1 405"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.request);
            const std::string answer = exchange(port, c.request);
            EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
        }
        EXPECT_NE(exchange(port, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                      .find("\r\n\r\na_metric 1\n"),
                  std::string::npos);

        // A request head larger than a connection may hold is refused, not buffered.
        const std::string huge = "GET /metrics HTTP/1.1\r\nX-Long: " +
                                 std::string(4 * kMetricsConnectionMemory, 'a') + "\r\n\r\n";
        EXPECT_EQ(exchange(port, huge).find("a_metric"), std::string::npos);

        // Clients that connect and send nothing do not keep the next one waiting.
        std::vector<int> silent;
        for (int i = 0; i < 3; ++i) {
            silent.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(port);
            ASSERT_EQ(::connect(silent.back(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        }
        EXPECT_EQ(exchange(port, "GET /metrics HTTP/1.0\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
        for (int fd : silent) ::close(fd);

        // A second endpoint cannot take the same port.
        MetricsEndpoint second;
        EXPECT_FALSE(second.start(htonl(INADDR_LOOPBACK), port, [] { return ""; }));
        EXPECT_FALSE(second.isRunning());
    }
    EXPECT_EQ(threadCountOnceAt(threadsBefore), threadsBefore);
}

// A client that trickles a request head in, one byte every 4.5 s: each byte comes before the
// idle time-out, so only the deadline for a whole request ends its connection. Its socket is
// bound to a loopback address of its own choosing.
class Trickler {
public:
    Trickler(std::uint32_t sourceHost, std::uint16_t port) : sourceHost_(sourceHost), port_(port) {
        open();
    }
    ~Trickler() { ::close(fd_); }
    Trickler(const Trickler&) = delete;
    Trickler& operator=(const Trickler&) = delete;

    // Sends the next byte of its never-ending request head.
    void trickle() {
        const char byte = kHead[sent_++ % (sizeof kHead - 1)];
        (void)!::send(fd_, &byte, 1, MSG_NOSIGNAL);
    }
    // True when the endpoint has ended the connection (a refusal, or a cut).
    bool ended() const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        char buffer[256];
        return ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT | MSG_PEEK) <= 0;
    }
    // A new connection in place of an ended one, as a client that keeps at it does.
    void reopen() {
        ::close(fd_);
        open();
    }

private:
    static constexpr char kHead[] = "GET /metrics HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaa";

    void open() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(sourceHost_);
        (void)::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port_);
        (void)::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
        trickle();
    }

    std::uint32_t sourceHost_;
    std::uint16_t port_;
    int fd_ = -1;
    std::size_t sent_ = 0;
};

TEST(MetricsEndpoint, ClientsThatTrickleTheirRequestsDoNotStarveAScrape) {
    MetricsEndpoint endpoint;
    ASSERT_TRUE(endpoint.start(htonl(INADDR_LOOPBACK), 0, [] { return "a_metric 1\n"; }));
    const std::uint16_t port = endpoint.port();
    const std::string scrape = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // Prometheus gives up on a scrape after 10 s unless told otherwise.
    constexpr auto kScrapeTimeout = 10s;

    {
        // Eight from one address: that address gets its share of the connections, the other
        // connections are refused at once, and a scrape from another address is answered.
        std::vector<std::unique_ptr<Trickler>> one;
        for (int i = 0; i < 8; ++i) one.push_back(std::make_unique<Trickler>(0x7F000002u, port));
        int ended = 0;
        // Bounded: 50 turns of 20 ms.
        for (int turn = 0; turn < 50; ++turn) {
            ended = 0;
            for (const auto& t : one) ended += t->ended() ? 1 : 0;
            if (ended == 8 - static_cast<int>(kMetricsConnectionsPerAddress)) break;
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(ended, 8 - static_cast<int>(kMetricsConnectionsPerAddress));
        EXPECT_NE(exchange(port, scrape, kScrapeTimeout).find("a_metric 1\n"), std::string::npos);
    }

    // Eight from eight addresses hold every connection, and go on trickling, each connection
    // made again as soon as it is ended. The deadline cuts each of them, so the scrape that
    // waits for a connection is answered in time.
    std::vector<std::unique_ptr<Trickler>> many;
    for (std::uint32_t i = 0; i < 8; ++i) {
        many.push_back(std::make_unique<Trickler>(0x7F000002u + 1 + i, port));
    }
    std::atomic<bool> done{false};
    std::atomic<int> reopened{0};
    std::thread attacker([&] {
        const auto start = std::chrono::steady_clock::now();
        auto nextByte = start + 4500ms;
        // Bounded: ends with the scrape, and after 20 s at the latest.
        while (!done && std::chrono::steady_clock::now() - start < 20s) {
            for (const auto& t : many) {
                if (t->ended()) {
                    t->reopen();
                    ++reopened;
                }
            }
            if (std::chrono::steady_clock::now() >= nextByte) {
                for (const auto& t : many) t->trickle();
                nextByte += 4500ms;
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    std::this_thread::sleep_for(200ms);  // every connection taken
    const std::string answer = exchange(port, scrape, kScrapeTimeout);
    EXPECT_NE(answer.find("a_metric 1\n"), std::string::npos) << answer;
    // Bounded: 100 turns of 20 ms.
    for (int turn = 0; turn < 100 && reopened < 8; ++turn) std::this_thread::sleep_for(20ms);
    done = true;
    attacker.join();
    EXPECT_GE(reopened, 8) << "every trickling connection is cut at the deadline";
}

}  // namespace
}  // namespace brisel
