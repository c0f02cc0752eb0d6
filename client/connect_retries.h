// The automatic retries of a failed connect: after a connect through the server found no path
// (1037), the dialog restarts its link on a new engine port and logs in again, up to three
// times; a reconnect timer (every 200 ms) waits for the new login's peer list and then connects
// again to the site of the same name. After the third retry the failure is reported and the
// count starts again. This class holds the state; the dialog runs the timer and the link.
//
// The wait for the new peer list is bounded: a list lost on the way would otherwise keep the
// timer waiting for ever (the server sends lists only on logins and logouts). After 10 s
// without one the dialog asks for the list again (the login packet once more, which a server
// answers with the list), twice at most; 10 s after the second ask the failure is reported.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/wire/peer_info.h"

namespace brisel {

inline constexpr int kConnectRetries = 3;
// Reconnect timer ticks (200 ms each) without a new peer list before the list is asked for
// again, and how often it is asked for before the failure is reported.
inline constexpr int kListWaitTicks = 50;
inline constexpr int kListAsks = 2;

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
    // The reconnect timer fired.
    struct TimerStep {
        enum class Kind {
            Wait,        // no new peer list yet: the timer goes on
            AskForList,  // no list for kListWaitTicks: ask for it again; the timer goes on
            Connect,     // the list came: the timer is done; connect again to `peer` (if any)
            GiveUp,      // no list after kListAsks asks: the timer is done; report `peer`
        };
        Kind kind = Kind::Wait;
        std::string peer;
    };
    TimerStep timerFired();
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
    int ticksWithoutList_ = 0;
    int listAsks_ = 0;
    std::string peerName_;
};

}  // namespace brisel
