/*
 * Feeds two outlets from one sampler: tick() closes a period and pushes the state to the notifier,
 * while the endpoint's callback reads the figures when asked.
 */
#include "server/figures_reporter.h"

#include <utility>

#include "common/platform/service_manager.h"
#include "server/server_dialog.h"

namespace brisel {

FiguresReporter::FiguresReporter(const CBrisel_ServerDlg& dialog, Notifier notify)
    : dialog_(dialog),
      notify_(std::move(notify)),
      sampler_(dialog.service().stats(), dialog.registry(), dialog.relaySlots()) {
    if (!notify_) notify_ = [](const std::string& state) { notifyServiceManager(state); };
}

// The endpoint's callback uses this object, so it is stopped before any member goes.
FiguresReporter::~FiguresReporter() {
    endpoint_.stop();
}

bool FiguresReporter::startEndpoint(std::uint32_t addressNet, std::uint16_t port) {
    return endpoint_.start(addressNet, port, [this] { return prometheusText(figures()); });
}

void FiguresReporter::tick(Tick now) {
    // Sampling comes first so that the status line below carries the period just ended.
    sampler_.sample(now);
    // Checked at each tick, so a service started later is still announced, but a restart is not
    // announced again.
    if (!readySent_ && dialog_.service().isRunning()) {
        readySent_ = true;
        notify_("READY=1");
    }
    notify_(serviceStatusAssignment(statusText()));
    notify_("WATCHDOG=1");
}

std::string FiguresReporter::statusText() const {
    const RendezvousService& service = dialog_.service();
    std::string text = service.isRunning()
                           ? "service on port " + std::to_string(service.boundPort()) + ": "
                           : std::string("service stopped: ");
    return text + figuresLine(figures());
}

}  // namespace brisel
