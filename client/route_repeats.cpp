#include "client/route_repeats.h"

#include <algorithm>

namespace brisel {

namespace {

struct Schedule {
    std::uint32_t periodMs;
    int times;
};

Schedule scheduleOf(RouteRepeats::Kind kind) {
    switch (kind) {
        case RouteRepeats::Kind::Direct:
        case RouteRepeats::Kind::Opening:
            return {1000, 2};
        case RouteRepeats::Kind::RelayRequest:
            return {8000, 1};
        case RouteRepeats::Kind::ReleaseTx:
        case RouteRepeats::Kind::ReleaseRx:
            return {2000, 3};
    }
    return {1000, 0};
}

bool keyedByReceiver(RouteRepeats::Kind kind) {
    return kind == RouteRepeats::Kind::Direct || kind == RouteRepeats::Kind::RelayRequest;
}

}  // namespace

void RouteRepeats::sent(const Datagram& datagram, Tick now) {
    // The latest word about a receiving site wins, by either path: a direct 'q', 's' or 't'
    // and a relay request for the same site end each other's repeats (a stop sent again after
    // the relayed route that followed it would take that route down at the receiver).
    std::erase_if(pending_, [&](const Pending& p) {
        if (keyedByReceiver(datagram.kind)) {
            return keyedByReceiver(p.datagram.kind) &&
                   p.datagram.route.rxName == datagram.route.rxName;
        }
        return p.datagram.kind == datagram.kind;
    });
    const int times = scheduleOf(datagram.kind).times;
    if (times > 0) pending_.push_back(Pending{datagram, now, times});
}

void RouteRepeats::answered(Kind kind) {
    std::erase_if(pending_, [kind](const Pending& p) { return p.datagram.kind == kind; });
}

std::vector<RouteRepeats::Datagram> RouteRepeats::due(Tick now) {
    std::vector<Datagram> out;
    for (Pending& p : pending_) {
        if (ticksSince(now, p.sentAt) < scheduleOf(p.datagram.kind).periodMs) continue;
        out.push_back(p.datagram);
        p.sentAt = now;
        --p.left;
    }
    std::erase_if(pending_, [](const Pending& p) { return p.left <= 0; });
    return out;
}

}  // namespace brisel
