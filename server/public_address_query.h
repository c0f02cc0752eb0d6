// The public address query: "Get Public IP" sends a STUN Binding Request (RFC 5389) from the
// dialog socket to every address of the chosen STUN server, UDP port 3478; the answer that
// comes back to the dialog socket gives the address under which the internet sees the server.
// One request per address, no retransmission, no time-out; only an answer to the last press
// counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/wire/bytes.h"
#include "common/wire/datagram_sender.h"
#include "common/wire/stun.h"

namespace brisel {

// The IPv4 addresses of a host name in the resolver's order, each once; a dotted address
// resolves to itself. Empty when the name does not resolve.
std::vector<std::uint32_t> resolveIpv4(const std::string& name);

class PublicAddressQuery {
public:
    explicit PublicAddressQuery(std::uint16_t stunPort = kStunPort) : stunPort_(stunPort) {}

    // Button "Get Public IP": a new transaction ID, then one request to each address of
    // serverName. Returns the text of the message box to show when the name does not resolve
    // ("Invalid URL:" and the name; nothing is sent then), else nullopt.
    std::optional<std::string> send(DatagramSender& socket, const std::string& serverName);

    // A datagram read from the dialog socket: the mapped address (network order) when it is a
    // Binding Success Response to the last request with a usable address; else nullopt.
    std::optional<std::uint32_t> takeAnswer(Bytes datagram) const;

private:
    std::uint16_t stunPort_;
    StunTransactionId lastId_{};
    bool sent_ = false;
};

}  // namespace brisel
