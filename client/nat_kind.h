// What kind of NAT a site is behind, judged from what the site already sees:
//   - the server's view: the public address and port the login answer 'g' names, against the
//     device address and the engine port the site sends from (is the port kept?);
//   - the peers' views: a probe answer 'm' carries this site's record as that peer heard it
//     (peerAddress/peerPort): does the mapping change with the destination?
//   - STUN Binding queries (RFC 5389) from the PC's own socket, when STUN servers are given: the
//     device's forwarding filter passes only datagrams that begin with 'p' or 'r', so a STUN
//     answer cannot come back through the device; the PC sits behind the same router, so its
//     mapping shows how that router treats a flow (port kept? one mapping for two
//     destinations?).
// Observations in, a judgement out, with the sentence of what it rests on and what it means for
// direct links. Plain data, no locks, no clock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/wire/datagram_sender.h"
#include "common/wire/peer_info.h"

namespace brisel {

enum class NatKind {
    Unknown,        // nothing seen yet (not logged in)
    None,           // the server sees the device's own address and port: no NAT
    PortKept,       // one mapping, the local port kept (as far as seen)
    PortChanged,    // one mapping for every destination seen, on a port other than the local one
    NewPortUnsure,  // the port changed; whether it changes with the destination is not seen yet
    Sequential,     // a new port for every destination, a few ports past the last
    Symmetric,      // a new port for every destination, far from the last (random, or wide steps)
};

// "unknown", "no NAT", "port kept", ... (see the .cpp): the words the console and the window use.
const char* natKindText(NatKind kind);

// A port change between two destinations at most this far (above the earlier port) is taken
// for a router that counts its ports: within the reach of the 32-port probe sweep and a few
// flows more.
inline constexpr int kSequentialStepReach = 64;

// One STUN query from the PC: its socket's local port and the mapped address each answering
// server gave (in the order asked; the same socket for all).
struct StunView {
    std::uint16_t localPort = 0;
    struct Answer {
        UdpEndpoint server;
        UdpEndpoint mapped;
    };
    std::vector<Answer> answers;
};

class NatObservations {
public:
    // The login answer: the server sees the site at `publicView`; the site sends from the
    // device address and the engine port of its own record. A view other than the last one
    // forgets the peers' views (they were of the old mapping).
    void serverSaw(UdpEndpoint device, UdpEndpoint publicView);
    // A peer heard this site at `seenAs` (from its 'm' answer). A view on the site's own
    // device address is a link across the shared LAN and says nothing of the router.
    void peerSaw(const std::string& peer, UdpEndpoint seenAs);
    // The same from the records the engine holds: the login answer's (device address, public
    // address and port) with the engine port, and a probe answer's record of this site as
    // `peer` heard it (peerAddress, peerPort).
    void serverSaw(const PeerInfo& registered, std::uint16_t enginePort);
    void peerSaw(const SiteName& peer, const PeerInfo& seenAs);
    // The latest STUN query's answers (empty answers: no server answered).
    void stunSaw(StunView view);

    const std::optional<UdpEndpoint>& device() const { return device_; }
    const std::optional<UdpEndpoint>& publicView() const { return public_; }
    const std::map<std::string, UdpEndpoint>& peerViews() const { return peers_; }
    const std::optional<StunView>& stun() const { return stun_; }

private:
    std::optional<UdpEndpoint> device_;
    std::optional<UdpEndpoint> public_;
    std::map<std::string, UdpEndpoint> peers_;
    std::optional<StunView> stun_;
};

struct NatJudgement {
    NatKind kind = NatKind::Unknown;
    std::string restsOn;  // what was seen, one sentence
    std::string means;    // what it means for direct links, one sentence
};

NatJudgement judgeNat(const NatObservations& seen);

}  // namespace brisel
