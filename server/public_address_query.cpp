/*
 * Turns a STUN server's name into IPv4 addresses, sends the same Binding Request to each of them
 * and reads the mapped address out of a matching reply. send() stores the transaction ID and
 * takeAnswer() compares each datagram with it, so a new send() ends the wait for replies to the
 * one before. The name lookup blocks the calling thread.
 */
#include "server/public_address_query.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>

namespace brisel {

std::vector<std::uint32_t> resolveIpv4(const std::string& name) {
    std::vector<std::uint32_t> out;
    if (name.empty()) return out;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // With the socket type left open, getaddrinfo would list each address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) return out;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        if (a->ai_family != AF_INET || a->ai_addr == nullptr) continue;
        const std::uint32_t address =
            reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
        if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
    }
    ::freeaddrinfo(list);
    return out;
}

std::optional<std::string> PublicAddressQuery::send(DatagramSender& socket,
                                                    const std::string& serverName) {
    try {
        // If this throws, lastId_ keeps its old value, so a late reply to the previous request is
        // still taken.
        lastId_ = newTransactionId();
    } catch (const std::exception&) {
        return std::nullopt;  // no random bytes from the kernel: no request (and no answer)
    }
    sent_ = true;
    const auto request = buildBindingRequest(lastId_);
    const std::vector<std::uint32_t> addresses = resolveIpv4(serverName);
    if (addresses.empty()) return "Invalid URL:" + serverName;
    for (std::uint32_t address : addresses) socket.sendTo(address, stunPort_, request);
    return std::nullopt;
}

std::optional<std::uint32_t> PublicAddressQuery::takeAnswer(Bytes datagram) const {
    if (!sent_ || !matchesRequest(datagram, lastId_)) return std::nullopt;
    const std::optional<MappedAddress> mapped = ParseBindingResponse(datagram);
    if (!mapped) return std::nullopt;
    return mapped->addressNet;
}

}  // namespace brisel
