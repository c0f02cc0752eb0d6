/*
 * Asks STUN servers, over one UDP socket of the PC, which public endpoint they see.
 * parseStunServer() turns configured text into endpoints, and queryStun() sends requests to them
 * in turn and collects the mapped addresses for the NAT judgement. One socket serves all servers,
 * because only mappings of the same local port can be compared. Both calls can block, on name
 * lookup or on waiting for answers.
 */
#include "client/nat_stun.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <exception>
#include <string>

#include "common/wire/ipv4_address.h"
#include "common/platform/udp_socket.h"
#include "common/wire/stun.h"

namespace brisel {

namespace {

std::optional<std::uint32_t> resolveFirstIpv4(const std::string& name) {
    if (const auto dotted = parseIpv4(name)) return dotted;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) return std::nullopt;
    std::optional<std::uint32_t> out;
    // Only the head of the list is read; the hints already limit it to IPv4. sin_addr is in
    // network byte order, as UdpEndpoint expects.
    if (list != nullptr && list->ai_family == AF_INET && list->ai_addr != nullptr) {
        out = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
    }
    ::freeaddrinfo(list);
    return out;
}

}  // namespace

std::optional<UdpEndpoint> parseStunServer(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view portText = text.substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // The whole text after the colon must be the number: "3478x" stops early, an empty text is an
    // error, and "70000" parses but is out of range.
    if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 ||
        port > 65535) {
        return std::nullopt;
    }
    const auto address = resolveFirstIpv4(std::string(text.substr(0, colon)));
    if (!address) return std::nullopt;
    return UdpEndpoint{*address, static_cast<std::uint16_t>(port)};
}

StunView queryStun(const std::vector<UdpEndpoint>& servers, std::chrono::milliseconds wait,
                   int tries) {
    StunView view;
    UdpSocket socket;
    // Without a socket the result looks the same as one where no server answered.
    if (!socket.open() || !socket.bind(0, 0)) return view;
    view.localPort = socket.localPort();
    std::array<std::uint8_t, kMaxStunAnswer> buffer{};
    for (const UdpEndpoint& server : servers) {
        bool answered = false;
        for (int t = 0; t < tries && !answered; ++t) {
            // Each try gets a new id, so a late answer to an earlier try no longer matches and is
            // skipped.
            StunTransactionId id{};
            try {
                id = newTransactionId();
            } catch (const std::exception&) {
                // Without an id no request can be matched; the answers gathered so far are still
                // returned.
                return view;
            }
            socket.sendTo(server.addressNet, server.port, buildBindingRequest(id));
            // Datagrams that are not this answer are skipped until the wait is over; each
            // receive takes one datagram, so the loop ends with the deadline.
            const auto deadline = std::chrono::steady_clock::now() + wait;
            for (int skipped = 0; skipped < 64 && !answered; ++skipped) {
                // The remaining time is worked out anew for each receive, so skipped datagrams do
                // not prolong the wait.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                const ReceiveResult r = socket.receiveFrom(MutableBytes(buffer), left);
                if (!r.received()) break;
                const Bytes datagram = Bytes(buffer).first(r.byteCount);
                if (r.truncated || r.sourceAddressNet != server.addressNet ||
                    r.sourcePort != server.port || !matchesRequest(datagram, id)) {
                    continue;
                }
                // A matching answer without a readable mapped address does not count, and the try
                // goes on waiting.
                if (const auto mapped = ParseBindingResponse(datagram)) {
                    view.answers.push_back({server, {mapped->addressNet, mapped->port}});
                    answered = true;
                }
            }
        }
    }
    return view;
}

}  // namespace brisel
