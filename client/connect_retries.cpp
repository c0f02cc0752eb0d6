/*
 * Turns a failed connect into a bounded series of new attempts. connectFailed() starts a wait,
 * peerListArrived() sets the flag that ends it, and timerFired() looks at that flag on each tick.
 */
#include "client/connect_retries.h"

#include <cctype>
#include <utility>

namespace brisel {

namespace {

bool beginsWithNoCase(std::string_view item, std::string_view prefix) {
    if (prefix.size() > item.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(item[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

ConnectRetries::Step ConnectRetries::connectFailed(std::string peerName) {
    if (count_ < kConnectRetries) {
        ++count_;
        // A list from before this failure must not end the wait, so the flag is cleared along with
        // both wait counters.
        listFresh_ = false;
        ticksWithoutList_ = 0;
        listAsks_ = 0;
        peerName_ = std::move(peerName);
        timerRunning_ = true;
        return Step::Retry;
    }
    count_ = 0;
    return Step::GiveUp;
}

ConnectRetries::TimerStep ConnectRetries::timerFired() {
    using Kind = TimerStep::Kind;
    if (listFresh_) {
        // count_ stays as it is, so another failure of this connect uses up the next retry.
        timerRunning_ = false;
        return {Kind::Connect, peerName_};
    }
    // Without a list, tick 50 asks, tick 100 asks again and tick 150 gives up.
    if (++ticksWithoutList_ < kListWaitTicks) return {Kind::Wait, {}};
    ticksWithoutList_ = 0;
    if (listAsks_ < kListAsks) {
        ++listAsks_;
        return {Kind::AskForList, {}};
    }
    timerRunning_ = false;
    count_ = 0;
    return {Kind::GiveUp, peerName_};
}

std::optional<std::size_t> ConnectRetries::findSite(const std::vector<SiteName>& items,
                                                    std::string_view name) {
    // An empty name matches the first item.
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (beginsWithNoCase(items[i].view(), name)) return i;
    }
    return std::nullopt;
}

}  // namespace brisel
