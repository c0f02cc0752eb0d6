// The server's Prometheus endpoint: an HTTP listener on a local address that answers
// GET /metrics with the figures in the Prometheus text format. It is off unless the operator
// turns it on (--metrics-port). libmicrohttpd does the HTTP work on one thread of its own,
// with a bounded number of connections, a bounded request size and an idle time-out, so a slow
// or bad client cannot hold it; stop() (and the destructor) ends that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct MHD_Daemon;

namespace brisel {

inline constexpr unsigned kMetricsConnectionLimit = 8;
inline constexpr unsigned kMetricsIdleTimeoutSeconds = 5;
// Memory for one connection's request line, headers and answer head.
inline constexpr std::size_t kMetricsConnectionMemory = 16 * 1024;

class MetricsEndpoint {
public:
    // The text of one answer; called on the endpoint's thread.
    using TextSource = std::function<std::string()>;

    MetricsEndpoint() = default;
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

private:
    MHD_Daemon* daemon_ = nullptr;
    TextSource source_;
};

}  // namespace brisel
