/*
 * Checks the STUN client code: building a request, reading the mapped address out of an answer,
 * matching an answer to its request and drawing random ids. Answers are assembled from attributes
 * by a small message builder that can misstate the announced length. Random input comes from a
 * scripted source, so that interrupted, short and failing reads can be replayed in a set order.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "common/wire/ipv4_address.h"
#include "common/wire/stun.h"

namespace brisel {
namespace {

using Frame = std::vector<std::uint8_t>;

const StunTransactionId kId = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5,
                               0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB};

struct Attr {
    std::uint16_t type;
    Frame value;
};

// A message of the given type with the attributes, each padded to a multiple of 4. The
// header's message length is the attributes' size plus lengthDelta.
Frame message(std::uint16_t type, const std::vector<Attr>& attrs, int lengthDelta = 0) {
    Frame body;
    for (const auto& a : attrs) {
        body.push_back(static_cast<std::uint8_t>(a.type >> 8));
        body.push_back(static_cast<std::uint8_t>(a.type));
        // The length field holds the value's size without padding: five bytes are announced as 5
        // but take up 8, so a reader has to round up.
        body.push_back(static_cast<std::uint8_t>(a.value.size() >> 8));
        body.push_back(static_cast<std::uint8_t>(a.value.size()));
        body.insert(body.end(), a.value.begin(), a.value.end());
        while (body.size() % 4 != 0) body.push_back(0);
    }
    Frame m(kStunHeaderSize);
    putU16Be(m, 0, type);
    // The delta alters only the announced length, not the bytes carried, so a case can make the
    // two disagree.
    putU16Be(m, 2, static_cast<std::uint16_t>(static_cast<int>(body.size()) + lengthDelta));
    putU32Be(m, 4, kStunMagicCookie);
    std::copy(kId.begin(), kId.end(), m.begin() + 8);
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

Frame response(const std::vector<Attr>& attrs, int lengthDelta = 0) {
    return message(kStunBindingSuccess, attrs, lengthDelta);
}

// 203.0.113.7 port 19002 (0x4A3A), plain and XORed with the cookie.
const Attr kMapped = {kStunMappedAddress, {0x00, 0x01, 0x4A, 0x3A, 203, 0, 113, 7}};
// The port is XORed with the cookie's upper half, 0x4A3A ^ 0x2112 = 0x6B28, and the address with
// the whole cookie, its first octet being 203 ^ 0x21 = 0xEA.
const Attr kXorMapped = {kStunXorMappedAddress, {0x00, 0x01, 0x6B, 0x28, 0xEA, 0x12, 0xD5, 0x45}};
// 198.51.100.1 port 3478, plain.
const Attr kOtherMapped = {kStunMappedAddress, {0x00, 0x01, 0x0D, 0x96, 198, 51, 100, 1}};
const Attr kIpv6Xor = {kStunXorMappedAddress,
                       {0x00, 0x02, 0x6B, 0x28, 1,  2,  3,  4,  5,  6,  7,  8,
                        9,    10,   11,   12,   13, 14, 15, 16, 17, 18, 19, 20}};
const Attr kSoftware5 = {0x8022, {'a', 'b', 'c', 'd', 'e'}};
// Shaped like an address attribute but of another type, so the parser must pass over it.
const Attr kResponseOrigin = {0x802B, {0x00, 0x01, 0x0D, 0x96, 192, 0, 2, 1}};

const MappedAddress kExpected{ipv4FromOctets(203, 0, 113, 7), 19002};

TEST(Stun, BindingRequestBytes) {
    const auto request = buildBindingRequest(kId);
    const Frame expected = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 0xA0, 0xA1,
                            0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB};
    EXPECT_EQ(Frame(request.begin(), request.end()), expected);
}

// The first address attribute of either type decides: its value is the result, and if it is
// unusable the whole answer is rejected even when a good one follows.
TEST(Stun, ParseBindingResponseWalks) {
    Frame truncated = response({kXorMapped});
    truncated.pop_back();
    // The negative deltas place the message end at chosen points. With 12 bytes of attributes, -4
    // leaves 8, enough for the head but not the value, and -12 leaves none. With 24 bytes, -10
    // leaves 14, so after the first attribute's 12 only 2 remain for a head of 4.
    const struct {
        std::string name;
        Frame datagram;
        std::optional<MappedAddress> expected;
    } cases[] = {
        {"XOR-MAPPED-ADDRESS first", response({kXorMapped}), kExpected},
        {"MAPPED-ADDRESS first wins over a following XOR", response({kOtherMapped, kXorMapped}),
         MappedAddress{ipv4FromOctets(198, 51, 100, 1), 3478}},
        {"MAPPED-ADDRESS alone", response({kMapped}), kExpected},
        {"as a STUN server answers", response({kXorMapped, kOtherMapped, kResponseOrigin}),
         kExpected},
        {"length-5 attribute skipped as 8", response({kSoftware5, kXorMapped}), kExpected},
        {"comprehension-required unknown attribute skipped",
         response({{0x0003, {0, 0, 0, 0}}, kMapped}), kExpected},
        {"value longer than 8 bytes",
         response({{kStunMappedAddress, {0x00, 0x01, 0x4A, 0x3A, 203, 0, 113, 7, 9, 9, 9, 9}}}),
         kExpected},
        {"first is IPv6: whole answer rejected", response({kIpv6Xor, kMapped}), std::nullopt},
        {"family 2 with 8 bytes", response({{kStunMappedAddress, {0, 2, 0x4A, 0x3A, 1, 2, 3, 4}}}),
         std::nullopt},
        {"short address value", response({{kStunXorMappedAddress, {0, 1, 0x6B, 0x28, 1, 2, 3}}}),
         std::nullopt},
        {"no address attribute", response({kSoftware5, kResponseOrigin}), std::nullopt},
        {"no attributes", response({}), std::nullopt},
        {"announced length beyond the datagram", truncated, std::nullopt},
        {"announced length 4 more than carried", response({kXorMapped}, 4), std::nullopt},
        {"attribute value beyond the message end", response({kXorMapped}, -4), std::nullopt},
        {"attribute head beyond the message end", response({kSoftware5, kXorMapped}, -10),
         std::nullopt},
        {"address only after the message end", response({kXorMapped}, -12), std::nullopt},
        {"error response", message(0x0111, {kXorMapped}), std::nullopt},
        {"binding request", message(kStunBindingRequest, {kXorMapped}), std::nullopt},
        {"short header", Frame(19, 0x01), std::nullopt},
        {"empty", Frame{}, std::nullopt},
    };
    for (const auto& c : cases) {
        const Frame exact(c.datagram);  // exact heap size: an overread trips ASan
        EXPECT_EQ(ParseBindingResponse(exact), c.expected) << c.name;
    }
}

// Only the 20 header bytes count: the header-only case still announces 12 bytes of attributes that
// are not there, and it matches.
TEST(Stun, MatchesOnlyTheLastRequest) {
    const Frame good = response({kXorMapped});
    Frame wrongCookie = good;
    wrongCookie[4] = 0x00;
    Frame wrongId = good;
    wrongId[19] ^= 1;
    const struct {
        std::string name;
        Frame answer;
        bool matches;
    } cases[] = {
        {"matching success response", good, true},
        {"header only", Frame(good.begin(), good.begin() + 20), true},
        {"error response", message(0x0111, {}), false},
        {"wrong cookie", wrongCookie, false},
        {"wrong transaction id", wrongId, false},
        {"19 bytes", Frame(good.begin(), good.begin() + 19), false},
    };
    for (const auto& c : cases) {
        const Frame exact(c.answer);
        EXPECT_EQ(matchesRequest(exact, kId), c.matches) << c.name;
    }
    // This changes the id's first byte, where wrongId changed its last, so a comparison that
    // misses either end is caught.
    StunTransactionId earlier = kId;
    earlier[0] ^= 0xFF;
    EXPECT_FALSE(matchesRequest(good, earlier));
}

TEST(Stun, NewTransactionIdsDiffer) {
    const StunTransactionId a = newTransactionId();
    const StunTransactionId b = newTransactionId();
    EXPECT_NE(a, b);
    EXPECT_NE(a, StunTransactionId{});
}

// A scripted getrandom: each step returns up to `give` bytes of 0x5A, or fails with `error`.
struct Step {
    ssize_t give;
    int error;
};

// The count lives with the caller, which reads it after the run, so it must outlive the returned
// source.
RandomSource scripted(std::vector<Step> steps, std::size_t* calls) {
    return [steps, calls](void* buffer, std::size_t length) -> ssize_t {
        // Once the script is used up its last step repeats, which is how one entry stands for
        // endless EINTR. The list must not be empty, or size() - 1 would wrap around.
        const Step s = steps[std::min(*calls, steps.size() - 1)];
        ++*calls;
        if (s.give < 0) {
            errno = s.error;
            return -1;
        }
        const std::size_t n = std::min(static_cast<std::size_t>(s.give), length);
        std::fill_n(static_cast<std::uint8_t*>(buffer), n, std::uint8_t{0x5A});
        return static_cast<ssize_t>(n);
    };
}

TEST(Stun, FillRandomContinuesShortReadsAndRetriesEintr) {
    std::size_t calls = 0;
    StunTransactionId id{};
    // The id needs 12 bytes: 5, then 1, then the 100 on offer cut to the missing 6. The two
    // interruptions add no bytes but count as calls, which makes five.
    fillRandom(id, scripted({{-1, EINTR}, {5, 0}, {-1, EINTR}, {1, 0}, {100, 0}}, &calls));
    EXPECT_EQ(calls, 5u);
    StunTransactionId expected;
    expected.fill(0x5A);
    EXPECT_EQ(id, expected);
}

TEST(Stun, FillRandomFailsOnErrorsAndWithoutProgress) {
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"ENOSYS", {{-1, ENOSYS}}},
        {"error after a short read", {{4, 0}, {-1, EFAULT}}},
        {"endless EINTR", {{-1, EINTR}}},
        {"no bytes ever", {{0, 0}}},
    };
    for (const auto& c : cases) {
        std::size_t calls = 0;
        StunTransactionId id{};
        EXPECT_THROW(fillRandom(id, scripted(c.steps, &calls)), std::system_error) << c.name;
        // Interrupted or empty reads may be retried, but within a bound; without one the last two
        // cases would loop for ever.
        EXPECT_LE(calls, 64u) << c.name;
    }
}

}  // namespace
}  // namespace brisel
