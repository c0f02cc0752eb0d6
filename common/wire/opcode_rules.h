// The rules of every opcode, in one table: for each kind and each side that acts on it, the
// shape the sender builds, the least length a receiver takes, and who may send it. The packet
// builders (common/wire/packet.h), the client's dispatcher and the server's service all read
// their rules here; a datagram that breaks its row is dropped before any handler sees it.
//
//   op  received by  shape            least  who may send it
//   e   server       120              120    anyone (the registry refuses a taken name)
//   f   server       120              120    the registered site, from its public address
//   k   server       120              120    the registered site, or a name not registered
//   i   server       120              120    the registered site
//   p   server       152 (target)     152    the registered site
//   r   server       228 (route)      228    the registered site
//   x   server       122 (relay port) 122    the registered site
//   w   relay port   120              120    the receiving site of the slot's route
//   g h p u v  client  120 / 228      shape  the server's endpoint (address and port)
//   s t i      client  228 / 120      shape  the server's address, or a linked site's direct-link
//                                            endpoint with that site's name (for 'i': this site's)
//   q y        client  228 / 120      shape  a linked site's direct-link endpoint, with its name
//   l m z      client  120 / 236      shape  anyone (the handlers judge: a probe links only a
//                                            site this site is linking to, from its address)
//   {          client  120            120    a linked site's direct-link endpoint
//   n j        client  120 / 192      shape  the server's endpoint (closed communities only)
//   o   server       120              120    the registered site (from any port of its address)
//   o   client (PC)  120              120    the server's endpoint, at the PC port it was asked
//                                            from (client/port_prediction.h; not the engine's)
//
// Each entry of a client list 'h' is a whole 120-byte packet. A 'p' has two shapes: 152 bytes
// from a client to the server, its first 120 bytes from the server to the target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stdexcept>

namespace brisel {

// Every kind in the system; the value is the opcode letter on the wire. A received opcode byte
// may hold any value: receivers ignore codes that are not listed here (see isKnownOpcode).
enum class Opcode : std::uint8_t {
    Login = 'e',                   // client to server, 120
    Logout = 'f',                  // client to server, 120
    LoginAccepted = 'g',           // server to client, 120
    ClientList = 'h',              // server to every client, N x 120
    AddressReport = 'i',           // peer to peer, or client to server, 120
    KeepAlive = 'k',               // client to server, 120
    Probe = 'l',                   // peer to peer, 120
    ProbeAnswer = 'm',             // peer to peer, 236
    ConnectRequest = 'p',          // client to server 152 (aux = reach mode), server to target 120
    RouteRequest = 'q',            // peer to peer, 228
    RelayRequest = 'r',            // client to server, 228
    StopReceiving = 's',           // peer to peer or server to receiving site, 228
    StopTransmitting = 't',        // peer to peer or server to transmitting site, 228
    RelayAnswerTransmitter = 'u',  // server to transmitting site, 228
    RelayAnswerReceiver = 'v',     // server to receiving site, 228
    RelayOpening = 'w',            // receiving site to a relay port, 120
    RelayRelease = 'x',            // client to server, 122
    Disconnect = 'y',              // peer to peer, 120
    LinkKeepAlive = 'z',           // peer to peer, 120
    LinkKeepAliveAnswer = '{',     // peer to peer, 120
    // Closed communities only (server/member_proofs.h); a receiver of the open community
    // ignores both, as every code it does not know.
    LoginRefused = 'n',  // server to a site whose login it refuses, 120 (aux = why)
    LinkSecret = 'j',    // server to the requester of a link, 192 (the target, the sealed secret)
    // Where the server sees a site's datagram: asked from a new local port of the site's PC,
    // answered to where it came from with publicAddress/publicPort set to its source
    // (client/port_prediction.h). A server without it ignores the code, and the site predicts
    // nothing.
    PortEcho = 'o',  // client to server and back, 120
};

// Sizes of the packet kinds (common/wire/packet.h lays them out).
inline constexpr std::size_t kBasicPacketSize = 120;
inline constexpr std::size_t kRelayReleaseSize = 122;     // 'x'
inline constexpr std::size_t kConnectRequestSize = 152;   // 'p' from a client to the server
inline constexpr std::size_t kRoutePacketSize = 228;      // 'q' 'r' 's' 't' 'u' 'v'
inline constexpr std::size_t kProbeAnswerSize = 236;      // 'm'
inline constexpr std::size_t kClientListEntrySize = 120;  // one entry of 'h'
inline constexpr std::size_t kLinkSecretPacketSize = 192;  // 'j', and 'p' to a member target

// The side that acts on a kind.
enum class Receiver : std::uint8_t {
    Server,     // the server's service socket
    RelayPort,  // a relay port of the server
    Client,     // a client's engine socket
};

// Who may send a kind, as its receiver checks it.
enum class SenderRule : std::uint8_t {
    Anyone,
    // Server: the packet's name is registered and the datagram comes from that site's public
    // address (any port: a keep-alive may come from a new one).
    RegisteredSite,
    // Server, 'k': as RegisteredSite; a name that is not registered at all comes back with its
    // keep-alive and is registered as its login would be.
    RegisteredSiteOrNewName,
    // Client: the server's endpoint of the login, address and port.
    Server,
    // Client: the server's address (any port), or the direct-link endpoint (address and port)
    // of a linked site, in a packet that names that site (an address report: this site).
    ServerOrPeer,
    // Client: the direct-link endpoint of a linked site, in a packet that names that site.
    Peer,
    // Relay port: the receiving site of the slot's route (the address in its route record, or
    // that site's registered public address). The relay slots check it themselves.
    SlotReceiver,
};

// The shape a sender builds; its size is the least length a receiver takes.
enum class Shape : std::uint8_t {
    Basic,           // 120: header and PeerInfo
    RelayRelease,    // 122: and the relay port
    ConnectRequest,  // 152: and the target site's name
    Route,           // 228: and a CRouteInfo
    ProbeAnswer,     // 236: and a second PeerInfo
    LinkSecret,      // 192: and a link's secret sealed for the addressee
};

constexpr std::size_t sizeOf(Shape shape) {
    switch (shape) {
        case Shape::Basic: return kBasicPacketSize;
        case Shape::RelayRelease: return kRelayReleaseSize;
        case Shape::ConnectRequest: return kConnectRequestSize;
        case Shape::Route: return kRoutePacketSize;
        case Shape::ProbeAnswer: return kProbeAnswerSize;
        case Shape::LinkSecret: return kLinkSecretPacketSize;
    }
    return kBasicPacketSize;
}

struct OpcodeRule {
    Opcode opcode;
    Receiver receiver;
    Shape shape;
    SenderRule sender;
    // A received datagram of this kind shorter than this is dropped.
    constexpr std::size_t leastLength() const { return sizeOf(shape); }
};

inline constexpr OpcodeRule kOpcodeRules[] = {
    {Opcode::Login, Receiver::Server, Shape::Basic, SenderRule::Anyone},
    {Opcode::Logout, Receiver::Server, Shape::Basic, SenderRule::RegisteredSite},
    {Opcode::KeepAlive, Receiver::Server, Shape::Basic, SenderRule::RegisteredSiteOrNewName},
    {Opcode::AddressReport, Receiver::Server, Shape::Basic, SenderRule::RegisteredSite},
    {Opcode::ConnectRequest, Receiver::Server, Shape::ConnectRequest, SenderRule::RegisteredSite},
    {Opcode::RelayRequest, Receiver::Server, Shape::Route, SenderRule::RegisteredSite},
    {Opcode::RelayRelease, Receiver::Server, Shape::RelayRelease, SenderRule::RegisteredSite},
    {Opcode::PortEcho, Receiver::Server, Shape::Basic, SenderRule::RegisteredSite},
    {Opcode::RelayOpening, Receiver::RelayPort, Shape::Basic, SenderRule::SlotReceiver},
    {Opcode::LoginAccepted, Receiver::Client, Shape::Basic, SenderRule::Server},
    {Opcode::ClientList, Receiver::Client, Shape::Basic, SenderRule::Server},
    {Opcode::ConnectRequest, Receiver::Client, Shape::Basic, SenderRule::Server},
    {Opcode::RelayAnswerTransmitter, Receiver::Client, Shape::Route, SenderRule::Server},
    {Opcode::RelayAnswerReceiver, Receiver::Client, Shape::Route, SenderRule::Server},
    // The server sends no route request and no disconnect: only a linked site does.
    {Opcode::RouteRequest, Receiver::Client, Shape::Route, SenderRule::Peer},
    {Opcode::StopReceiving, Receiver::Client, Shape::Route, SenderRule::ServerOrPeer},
    {Opcode::StopTransmitting, Receiver::Client, Shape::Route, SenderRule::ServerOrPeer},
    {Opcode::AddressReport, Receiver::Client, Shape::Basic, SenderRule::ServerOrPeer},
    {Opcode::Disconnect, Receiver::Client, Shape::Basic, SenderRule::Peer},
    {Opcode::Probe, Receiver::Client, Shape::Basic, SenderRule::Anyone},
    {Opcode::ProbeAnswer, Receiver::Client, Shape::ProbeAnswer, SenderRule::Anyone},
    {Opcode::LinkKeepAlive, Receiver::Client, Shape::Basic, SenderRule::Anyone},
    // The answer is read only for the link's round trip.
    {Opcode::LinkKeepAliveAnswer, Receiver::Client, Shape::Basic, SenderRule::Peer},
    {Opcode::LoginRefused, Receiver::Client, Shape::Basic, SenderRule::Server},
    {Opcode::LinkSecret, Receiver::Client, Shape::LinkSecret, SenderRule::Server},
};

// One row per kind and side.
constexpr bool eachKindOnceASide() {
    for (const OpcodeRule& a : kOpcodeRules) {
        int rows = 0;
        for (const OpcodeRule& b : kOpcodeRules) {
            rows += a.opcode == b.opcode && a.receiver == b.receiver ? 1 : 0;
        }
        if (rows != 1) return false;
    }
    return true;
}
static_assert(eachKindOnceASide());

// The position in kOpcodeRules of the row of `opcode` on the side `receiver`, or kNoRule
// when that side ignores the kind (every code outside the table, and every kind of the other
// side).
inline constexpr std::size_t kNoRule = std::size(kOpcodeRules);
constexpr std::size_t ruleIndex(Opcode opcode, Receiver receiver) {
    for (std::size_t i = 0; i < std::size(kOpcodeRules); ++i) {
        if (kOpcodeRules[i].opcode == opcode && kOpcodeRules[i].receiver == receiver) return i;
    }
    return kNoRule;
}

// That row, or null.
constexpr const OpcodeRule* findRule(Opcode opcode, Receiver receiver) {
    const std::size_t i = ruleIndex(opcode, receiver);
    return i == kNoRule ? nullptr : &kOpcodeRules[i];
}

// The row of a kind that `receiver` acts on; a kind it does not act on is an error in the
// calling code (and does not compile where the call is evaluated at compile time).
constexpr const OpcodeRule& ruleOf(Opcode opcode, Receiver receiver) {
    const std::size_t i = ruleIndex(opcode, receiver);
    if (i == kNoRule) throw std::logic_error("no rule for this opcode on this side");
    return kOpcodeRules[i];
}

// The kinds only a server of a closed community sends ('n', 'j'); a client's handlers of them
// are shown with the closed community's tests.
constexpr bool sentOnlyByClosedServers(Opcode opcode) {
    return opcode == Opcode::LoginRefused || opcode == Opcode::LinkSecret;
}

// True for the codes of the table (on any side).
constexpr bool isKnownOpcode(Opcode opcode) {
    for (const OpcodeRule& rule : kOpcodeRules) {
        if (rule.opcode == opcode) return true;
    }
    return false;
}

// True when some row of `opcode` has `shape`: what the builders of that shape accept. A code
// outside the table fits every shape (tests build such codes to show they are ignored).
constexpr bool fitsShape(Opcode opcode, Shape shape) {
    bool known = false;
    for (const OpcodeRule& rule : kOpcodeRules) {
        if (rule.opcode != opcode) continue;
        if (rule.shape == shape) return true;
        known = true;
    }
    return !known;
}

}  // namespace brisel
