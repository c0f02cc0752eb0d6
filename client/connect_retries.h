// The automatic retries of a failed connect: after a connect through the server found no path
// (1037), the dialog restarts its link on a new engine port and logs in again, up to three
// times; a reconnect timer (every 200 ms) waits for the new login's peer list and then connects
// again to the site of the same name. After the third retry the failure is reported and the
// count starts again. This class holds the state; the dialog runs the timer and the link.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/peer_info.h"

namespace brisel {

inline constexpr int kConnectRetries = 3;

class ConnectRetries {
public:
    enum class Step {
        Retry,   // restart the link, log in again and start the reconnect timer
        GiveUp,  // report the failure; the count is back at 0
    };
    // 1037 for the connect to `peerName` (empty when no site is selected).
    Step connectFailed(std::string peerName);
    // A new peer list arrived.
    void peerListArrived() { listFresh_ = true; }
    // The reconnect timer fired. Empty while no new peer list has come (the timer goes on);
    // otherwise the timer is done and the name of the site to connect again (maybe empty).
    std::optional<std::string> timerFired();
    // The dialog stopped the timer (the dialog ended).
    void timerStopped() { timerRunning_ = false; }

    // The first item that begins with the name, without regard to case (the list box's
    // prefix search).
    static std::optional<std::size_t> findSite(const std::vector<SiteName>& items,
                                               std::string_view name);

    int count() const { return count_; }
    bool timerRunning() const { return timerRunning_; }

private:
    int count_ = 0;
    bool listFresh_ = false;
    bool timerRunning_ = false;
    std::string peerName_;
};

}  // namespace brisel
