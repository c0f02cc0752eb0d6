#include "server/metrics_endpoint.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace brisel {

// The connections libmicrohttpd has open, each with the time its current request began (the
// connection's start, or its previous answer). The watcher shuts down the socket of every one
// past the deadline; libmicrohttpd then sees the connection end and closes it. A connection
// leaves the table (under the lock) before libmicrohttpd closes its socket, so the watcher
// never touches a socket that is no longer the connection's.
struct MetricsEndpoint::Connections {
    using Clock = std::chrono::steady_clock;
    struct Open {
        int fd = -1;
        Clock::time_point since;
        bool cut = false;
    };

    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::unordered_map<MHD_Connection*, Open> open;
    std::thread watcher;

    void watch() {
        constexpr auto kDeadline = std::chrono::milliseconds(kMetricsRequestDeadlineMs);
        constexpr auto kTurn = std::chrono::milliseconds(100);
        std::unique_lock lock(mutex);
        // Ends when stop() sets stopping; one turn every 100 ms until then.
        while (!wake.wait_for(lock, kTurn, [this] { return stopping; })) {
            const Clock::time_point now = Clock::now();
            for (auto& [connection, entry] : open) {
                if (entry.cut || now - entry.since < kDeadline) continue;
                ::shutdown(entry.fd, SHUT_RDWR);
                entry.cut = true;
            }
        }
    }
};

namespace {

using Connections = MetricsEndpoint::Connections;

constexpr const char* kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";

MHD_Result answer(MHD_Connection* connection, unsigned status, const std::string& body,
                  const char* contentType) {
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                     const char* /*version*/, const char* /*uploadData*/,
                     std::size_t* uploadDataSize, void** /*state*/) {
    const auto& source = *static_cast<const MetricsEndpoint::TextSource*>(cls);
    // A body sent with the request is not read: the answer goes out at once.
    *uploadDataSize = 0;
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
        std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
        return answer(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n", "text/plain");
    }
    if (std::strcmp(url, "/metrics") != 0) {
        return answer(connection, MHD_HTTP_NOT_FOUND, "the figures are at /metrics\n",
                      "text/plain");
    }
    return answer(connection, MHD_HTTP_OK, source(), kPrometheusContentType);
}

void onConnection(void* cls, MHD_Connection* connection, void** /*socketContext*/,
                  MHD_ConnectionNotificationCode code) {
    auto& connections = *static_cast<Connections*>(cls);
    const std::lock_guard lock(connections.mutex);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        connections.open.erase(connection);
        return;
    }
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    connections.open[connection] = {info->connect_fd, Connections::Clock::now(), false};
}

// An answer has gone out (or the request ended otherwise): the connection's next request has
// its own deadline.
void onRequestEnded(void* cls, MHD_Connection* connection, void** /*state*/,
                    MHD_RequestTerminationCode /*how*/) {
    auto& connections = *static_cast<Connections*>(cls);
    const std::lock_guard lock(connections.mutex);
    const auto it = connections.open.find(connection);
    if (it != connections.open.end()) it->second.since = Connections::Clock::now();
}

}  // namespace

MetricsEndpoint::MetricsEndpoint() = default;

MetricsEndpoint::~MetricsEndpoint() {
    stop();
}

bool MetricsEndpoint::start(std::uint32_t addressNet, std::uint16_t port, TextSource source) {
    if (isRunning()) return true;
    source_ = std::move(source);
    connections_ = std::make_unique<Connections>();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = addressNet;
    address.sin_port = htons(port);
    daemon_ = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, port, nullptr, nullptr, &onRequest,
        &source_, MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr*>(&address),
        MHD_OPTION_CONNECTION_LIMIT, kMetricsConnectionLimit,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, kMetricsConnectionsPerAddress,
        MHD_OPTION_CONNECTION_TIMEOUT, kMetricsIdleTimeoutSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kMetricsConnectionMemory,
        MHD_OPTION_NOTIFY_CONNECTION, &onConnection, connections_.get(),
        MHD_OPTION_NOTIFY_COMPLETED, &onRequestEnded, connections_.get(), MHD_OPTION_END);
    if (daemon_ == nullptr) {
        connections_.reset();
        return false;
    }
    connections_->watcher = std::thread([c = connections_.get()] { c->watch(); });
    return true;
}

void MetricsEndpoint::stop() {
    if (daemon_ == nullptr) return;
    {
        const std::lock_guard lock(connections_->mutex);
        connections_->stopping = true;
    }
    connections_->wake.notify_all();
    connections_->watcher.join();
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    connections_.reset();
}

std::uint16_t MetricsEndpoint::port() const {
    if (daemon_ == nullptr) return 0;
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    return info != nullptr ? info->port : 0;
}

}  // namespace brisel
