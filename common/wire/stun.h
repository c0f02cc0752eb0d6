// STUN (RFC 5389) as the server's public-address query uses it: the 20-byte Binding Request,
// the check that an answer belongs to the last request, and the walk over a Binding Success
// Response's attributes for the mapped address.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "common/wire/bytes.h"

namespace brisel {

constexpr std::uint16_t kStunPort = 3478;
constexpr std::uint32_t kStunMagicCookie = 0x2112A442;
constexpr std::size_t kStunHeaderSize = 20;
constexpr std::size_t kStunTransactionIdSize = 12;
constexpr std::size_t kMaxStunAnswer = 512;  // longer datagrams are dropped unread
constexpr std::uint16_t kStunBindingRequest = 0x0001;
constexpr std::uint16_t kStunBindingSuccess = 0x0101;
constexpr std::uint16_t kStunMappedAddress = 0x0001;
constexpr std::uint16_t kStunXorMappedAddress = 0x0020;

static_assert(4 + 4 + kStunTransactionIdSize == kStunHeaderSize);

using StunTransactionId = std::array<std::uint8_t, kStunTransactionIdSize>;

// 00 01, 00 00, 21 12 A4 42, then the transaction ID.
std::array<std::uint8_t, kStunHeaderSize> buildBindingRequest(const StunTransactionId& id);

// Twelve bytes from the kernel's cryptographically strong generator (getrandom(2)). Throws
// std::system_error if the kernel cannot provide them.
StunTransactionId newTransactionId();

// Fills out from source, a getrandom-like call that returns the number of bytes it wrote or
// -1 with errno set. Short reads are continued and EINTR retried, within a fixed number of
// calls; any other error, or no progress, throws std::system_error.
using RandomSource = std::function<ssize_t(void* buffer, std::size_t length)>;
void fillRandom(MutableBytes out, const RandomSource& source);

// An answer belongs to the request with id when it is at least a header long, begins with
// 01 01 (Binding Success Response), carries the magic cookie in bytes 4..7 and id in 8..19.
bool matchesRequest(Bytes answer, const StunTransactionId& id);

struct MappedAddress {
    std::uint32_t addressNet = 0;  // network order
    std::uint16_t port = 0;        // host order
    friend bool operator==(const MappedAddress&, const MappedAddress&) = default;
};

// The mapped address of a Binding Success Response. Fails on a datagram shorter than the
// header, a type other than 0x0101, or fewer bytes than the header's message length
// announces. Walks the attributes up to 20 + message length: an attribute head or value that
// reaches past that end fails; the first MAPPED-ADDRESS (0x0001) or XOR-MAPPED-ADDRESS
// (0x0020) decides, and fails unless its value is at least 8 bytes with family 1 (IPv4);
// the XOR is undone for 0x0020. Other attributes are skipped with their value padded to a
// multiple of 4. No address attribute: failure.
std::optional<MappedAddress> ParseBindingResponse(Bytes datagram);

}  // namespace brisel
