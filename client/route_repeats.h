// Route repeats: the route datagrams that the client sends again, paced and a bounded number of
// times, so that one lost datagram does not leave a route half made or half taken down. A route
// datagram has no answer of its own (a direct route's 'q', 's' and 't'), or its answer may be
// lost on the way (the relay request 'r' and its 'u'/'v', the release 'x' and its 't'/'s'):
//
//   Direct       'q', 's' or 't' to the peer: sent twice more, 1 s apart. The peer applies a
//                repeat as it applied the first (the same descriptors written again).
//   RelayRequest 'r' to the server: sent once more after 8 s when this site has had no answer
//                ('u' or 'v', or the refusal) by then. Our server sends its answers twice more
//                in those seconds, so the request goes again only when it was lost itself (or
//                every answer was): a request sent again reserves another slot.
//   Opening      'w' to the relay port: sent twice more, 1 s apart (the relay listener takes
//                the first that arrives).
//   ReleaseTx/Rx 'x' to the server: sent again every 2 s, at most 3 times, until this site's
//                stop ('t' when it transmits, 's' when it receives) has come. Our server
//                answers a repeated release of a slot it released with the stops again.
//
// A newer datagram for the same receiving site (Direct or RelayRequest, either replacing
// either) or of the same kind (the others) replaces the older one's repeats: a Clear Route right
// after a Set Route never has the Set Route's 'q' sent after it, and a relayed route set right
// after a direct Clear Route never has the direct stop sent after it. Pure state; the dialog sends what is due on its
// repeat timer.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/wire/datagram_sender.h"
#include "common/wire/packet.h"
#include "common/wire/peer_info.h"
#include "common/platform/clock.h"
#include "common/wire/route_info.h"

namespace brisel {

inline constexpr std::uint32_t kRouteRepeatTimerMs = 250;  // the dialog's repeat timer

class RouteRepeats {
public:
    enum class Kind { Direct, RelayRequest, Opening, ReleaseTx, ReleaseRx };
    struct Datagram {
        Kind kind = Kind::Direct;
        Opcode opcode = Opcode::RouteRequest;
        CRouteInfo route;                 // Direct, RelayRequest
        std::optional<UdpEndpoint> peer;  // Direct: the peer's direct-link endpoint
        std::uint16_t relayPort = 0;      // Opening, ReleaseTx, ReleaseRx
    };

    // The datagram has just been sent (at `now`): its repeats are scheduled.
    void sent(const Datagram& datagram, Tick now);
    // This site has the answer the kind waits for (RelayRequest, ReleaseTx, ReleaseRx): no more
    // repeats of it.
    void answered(Kind kind);
    // Everything due at `now`, each counted as sent again.
    std::vector<Datagram> due(Tick now);
    // Forget everything (a new login, the dialog's end).
    void clear() { pending_.clear(); }
    bool empty() const { return pending_.empty(); }
    std::size_t size() const { return pending_.size(); }

private:
    struct Pending {
        Datagram datagram;
        Tick sentAt = 0;
        int left = 0;
    };
    std::vector<Pending> pending_;
};

}  // namespace brisel
