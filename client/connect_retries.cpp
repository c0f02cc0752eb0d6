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
        listFresh_ = false;
        peerName_ = std::move(peerName);
        timerRunning_ = true;
        return Step::Retry;
    }
    count_ = 0;
    return Step::GiveUp;
}

std::optional<std::string> ConnectRetries::timerFired() {
    if (!listFresh_) return std::nullopt;
    timerRunning_ = false;
    return peerName_;
}

std::optional<std::size_t> ConnectRetries::findSite(const std::vector<SiteName>& items,
                                                    std::string_view name) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (beginsWithNoCase(items[i].view(), name)) return i;
    }
    return std::nullopt;
}

}  // namespace brisel
