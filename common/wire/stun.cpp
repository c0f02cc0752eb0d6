/*
 * Builds a STUN Binding Request with a random transaction ID and reads the public address out of
 * the answer. A caller keeps the ID it sent, passes each answer to matchesRequest, then to
 * ParseBindingResponse, which itself checks neither cookie nor ID.
 */
#include "common/wire/stun.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace brisel {
namespace {

constexpr std::array<std::uint8_t, 4> kCookieBytes = {0x21, 0x12, 0xA4, 0x42};
// Bounds the loop in fillRandom, so a source that keeps returning 0 or EINTR ends in an exception
// instead of a hang.
constexpr int kMaxRandomCalls = 64;

}  // namespace

std::array<std::uint8_t, kStunHeaderSize> buildBindingRequest(const StunTransactionId& id) {
    std::array<std::uint8_t, kStunHeaderSize> request{};
    putU16Be(request, 0, kStunBindingRequest);
    // The message length excludes the header, and the request has no attributes.
    putU16Be(request, 2, 0);
    putU32Be(request, 4, kStunMagicCookie);
    std::copy(id.begin(), id.end(), request.begin() + 8);
    return request;
}

void fillRandom(MutableBytes out, const RandomSource& source) {
    std::size_t filled = 0;
    for (int call = 0; call < kMaxRandomCalls && filled < out.size(); ++call) {
        errno = 0;
        const ssize_t got = source(out.data() + filled, out.size() - filled);
        if (got > 0) {
            // The cap keeps filled from passing out.size(), where the unsigned subtraction would
            // wrap.
            filled += std::min(static_cast<std::size_t>(got), out.size() - filled);
        } else if (got < 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
    }
    if (filled < out.size()) {
        throw std::system_error(EAGAIN, std::generic_category(), "getrandom made no progress");
    }
}

StunTransactionId newTransactionId() {
    StunTransactionId id;
    fillRandom(id, [](void* buffer, std::size_t length) { return getrandom(buffer, length, 0); });
    return id;
}

bool matchesRequest(Bytes answer, const StunTransactionId& id) {
    // The size test comes first because the reads after it reach up to byte 19.
    return answer.size() >= kStunHeaderSize && getU16Be(answer, 0) == kStunBindingSuccess &&
           getU32Be(answer, 4) == kStunMagicCookie &&
           std::equal(id.begin(), id.end(), answer.begin() + 8);
}

std::optional<MappedAddress> ParseBindingResponse(Bytes datagram) {
    if (datagram.size() < kStunHeaderSize) return std::nullopt;
    if (getU16Be(datagram, 0) != kStunBindingSuccess) return std::nullopt;
    // Bytes after the announced end are ignored.
    const std::size_t end = kStunHeaderSize + getU16Be(datagram, 2);
    if (datagram.size() < end) return std::nullopt;

    std::size_t at = kStunHeaderSize;
    while (at < end) {
        if (end - at < 4) return std::nullopt;
        const std::uint16_t type = getU16Be(datagram, at);
        const std::size_t length = getU16Be(datagram, at + 2);
        const std::size_t valueAt = at + 4;
        // Subtracting is safe from wrapping because the check above left at least 4 bytes.
        if (end - valueAt < length) return std::nullopt;

        if (type == kStunMappedAddress || type == kStunXorMappedAddress) {
            if (length < 8 || datagram[valueAt + 1] != 1) return std::nullopt;
            std::array<std::uint8_t, 6> portAndAddress;
            std::copy_n(datagram.begin() + valueAt + 2, 6, portAndAddress.begin());
            if (type == kStunXorMappedAddress) {
                // The port is XORed with the cookie's top half, the address with all of it.
                for (std::size_t i = 0; i < 6; ++i)
                    portAndAddress[i] ^= kCookieBytes[i < 2 ? i : i - 2];
            }
            // With the XOR form, port bytes A1 47 become 80 55, port 32853.
            return MappedAddress{getIpv4(portAndAddress, 2), getU16Be(portAndAddress, 0)};
        }
        // A length of 5 advances by 8. Missing padding after the last attribute may put at past
        // end, which just ends the loop.
        at = valueAt + (length + 3) / 4 * 4;
    }
    return std::nullopt;
}

}  // namespace brisel
