// The server's Prometheus endpoint: an HTTP listener on a local address that answers
// GET /metrics with the figures in the Prometheus text format. It is off unless the operator
// turns it on (--metrics-port). libmicrohttpd does the HTTP work on one thread of its own,
// with a bounded number of connections in all and per client address, a bounded request size,
// an idle time-out and a deadline for a whole request (a watcher thread cuts a connection
// whose request has not been answered in time, however steadily it trickles in), so slow or
// bad clients cannot hold it; stop() (and the destructor) ends both threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct MHD_Daemon;

namespace brisel {

inline constexpr unsigned kMetricsConnectionLimit = 8;
// Connections from one client address at a time: one address never takes every connection.
inline constexpr unsigned kMetricsConnectionsPerAddress = 4;
inline constexpr unsigned kMetricsIdleTimeoutSeconds = 5;
// A request must have been answered (its answer sent) this long after its connection was
// opened, or after the connection's previous answer; otherwise the connection is cut.
inline constexpr unsigned kMetricsRequestDeadlineMs = 3000;
// Memory for one connection's request line, headers and answer head.
inline constexpr std::size_t kMetricsConnectionMemory = 16 * 1024;

class MetricsEndpoint {
public:
    // The text of one answer; called on the endpoint's thread.
    using TextSource = std::function<std::string()>;

    MetricsEndpoint();
    ~MetricsEndpoint();
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    // Listens on addressNet:port (network byte order; port 0: the system picks one) and
    // answers GET /metrics with source()'s text, any other path with 404 and any other method
    // with 405. False, with nothing running, when the address cannot be bound.
    bool start(std::uint32_t addressNet, std::uint16_t port, TextSource source);
    void stop();
    bool isRunning() const { return daemon_ != nullptr; }
    // The port listened on (0 while stopped).
    std::uint16_t port() const;

    // The connections open now, and their deadlines.
    struct Connections;

private:
    MHD_Daemon* daemon_ = nullptr;
    TextSource source_;
    std::unique_ptr<Connections> connections_;
};

}  // namespace brisel
