// What the server tells its operator once a second: the figures (server_stats.h) taken on the
// dialog's thread, handed to the service manager (readiness once the service socket is bound,
// a watchdog keep-alive, the figures as its status line) and, when the operator turned it on,
// served by the Prometheus endpoint. The front ends call tick() from a one-second timer and
// show figures().
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/platform/clock.h"
#include "server/metrics_endpoint.h"
#include "server/server_stats.h"

namespace brisel {

class CBrisel_ServerDlg;

// The figures timer of the front ends (the dialog's own timers are in server_messages.h).
inline constexpr std::uintptr_t IDT_FIGURES = 2;
inline constexpr std::uint32_t kFiguresPeriodMs = 1000;

// The local address the Prometheus endpoint listens on unless the operator names another.
inline constexpr const char* kDefaultMetricsAddress = "127.0.0.1";

// Where the Prometheus endpoint listens, when the operator turned it on.
struct MetricsListen {
    std::uint32_t addressNet = 0;  // network byte order
    std::uint16_t port = 0;
};

class FiguresReporter {
public:
    // Hands one sd_notify state ("READY=1", "STATUS=...", "WATCHDOG=1") to the service manager.
    using Notifier = std::function<void(const std::string&)>;

    // notify: empty sends to the system's service manager (nothing without one).
    explicit FiguresReporter(const CBrisel_ServerDlg& dialog, Notifier notify = {});
    ~FiguresReporter();
    FiguresReporter(const FiguresReporter&) = delete;
    FiguresReporter& operator=(const FiguresReporter&) = delete;

    // Turns the Prometheus endpoint on at addressNet:port (network byte order; port 0: any).
    // False when it cannot listen there.
    bool startEndpoint(std::uint32_t addressNet, std::uint16_t port);
    const MetricsEndpoint& endpoint() const { return endpoint_; }

    // The timer's work (dialog thread): ends a sampling period at `now`, then READY=1 the first
    // time the service runs, STATUS= with the figures and WATCHDOG=1.
    void tick(Tick now);
    // The figures now, with the datagram rates of the last period.
    ServerFigures figures() const { return sampler_.figures(); }
    // The service manager's status line: the service's state, then the figures line.
    std::string statusText() const;

private:
    const CBrisel_ServerDlg& dialog_;
    Notifier notify_;
    ServerFiguresSampler sampler_;
    bool readySent_ = false;
    MetricsEndpoint endpoint_;  // last: its thread reads the sampler
};

}  // namespace brisel
