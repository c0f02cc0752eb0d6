// The PC's STUN query for the NAT judgement (client/nat_kind.h): Binding requests (RFC 5389)
// from one socket of the PC to each STUN server given, and the mapped address each answered.
// The query runs from the PC, not through the device: the device's forwarding filter passes
// only datagrams that begin with 'p' or 'r', so a STUN answer cannot come back through it. The
// PC sits behind the site's router, so its mapping shows how that router treats a flow.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "client/nat_kind.h"
#include "common/wire/datagram_sender.h"

namespace brisel {

// "HOST:PORT": a dotted IPv4 address or a name (resolved to its first IPv4 address), and a port
// 1..65535. nullopt when either is not.
std::optional<UdpEndpoint> parseStunServer(std::string_view text);

// Asks each server in turn from one socket bound to any port: up to `tries` requests, each
// waiting up to `wait` for its answer. The answers come in the servers' order; a server that
// did not answer is left out. At most servers.size() * tries * wait in all.
StunView queryStun(const std::vector<UdpEndpoint>& servers,
                   std::chrono::milliseconds wait = std::chrono::milliseconds(400), int tries = 3);

}  // namespace brisel
