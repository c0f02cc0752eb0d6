// STUN answers as the server's public-address query receives them: matchesRequest and
// ParseBindingResponse over any bytes, and answers built around the input (an unknown
// attribute of any length before the address) that must give back the address they carry.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/wire/stun.h"
#include "fuzz/fuzz_check.h"

using namespace brisel;

namespace {

void anyAnswer(Bytes d) {
    const bool successHead = d.size() >= kStunHeaderSize && getU16Be(d, 0) == kStunBindingSuccess;
    if (d.size() >= kStunHeaderSize) {
        StunTransactionId id;
        std::copy_n(d.begin() + 8, id.size(), id.begin());
        FUZZ_CHECK(matchesRequest(d, id) == (successHead && getU32Be(d, 4) == kStunMagicCookie));
        id[d[0] % id.size()] ^= 0x01;
        FUZZ_CHECK(!matchesRequest(d, id));
    } else {
        FUZZ_CHECK(!matchesRequest(d, StunTransactionId{}));
    }

    const auto mapped = ParseBindingResponse(d);
    if (mapped) {
        FUZZ_CHECK(successHead);
        FUZZ_CHECK(kStunHeaderSize + getU16Be(d, 2) <= d.size());
    }
}

void put(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Input: port (2), address (4), flags (1: bit 0 XOR form), then the value of an attribute
// 0x8022 that comes first, padded to a multiple of four.
void builtAnswer(Bytes d) {
    if (d.size() < 7) return;
    const std::uint16_t port = getU16Be(d, 0);
    const std::uint32_t address = getIpv4(d, 2);
    const bool xorForm = (d[6] & 1) != 0;
    const Bytes other = d.subspan(7).first(std::min<std::size_t>(d.size() - 7, 400));

    std::vector<std::uint8_t> m;
    put(m, kStunBindingSuccess);
    put(m, 0);  // length, below
    put(m, 0x2112);
    put(m, 0xA442);
    for (int i = 0; i < 12; ++i) m.push_back(static_cast<std::uint8_t>(i));
    put(m, 0x8022);
    put(m, static_cast<std::uint16_t>(other.size()));
    m.insert(m.end(), other.begin(), other.end());
    while (m.size() % 4 != 0) m.push_back(0);
    put(m, xorForm ? kStunXorMappedAddress : kStunMappedAddress);
    put(m, 8);
    m.push_back(0);
    m.push_back(1);
    std::uint8_t value[6];
    putU16Be(value, 0, port);
    putIpv4(value, 2, address);
    if (xorForm) {
        const std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
        for (int i = 0; i < 6; ++i) value[i] ^= cookie[i < 2 ? i : i - 2];
    }
    m.insert(m.end(), value, value + 6);
    putU16Be(m, 2, static_cast<std::uint16_t>(m.size() - kStunHeaderSize));

    const auto mapped = ParseBindingResponse(m);
    FUZZ_CHECK(mapped && mapped->port == port && mapped->addressNet == address);
    // Cut anywhere inside the announced length, the answer fails.
    const std::size_t cut = kStunHeaderSize + (port % (m.size() - kStunHeaderSize));
    FUZZ_CHECK(!ParseBindingResponse(Bytes(m).first(cut)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes d(data, size);
    anyAnswer(d);
    builtAnswer(d);
    return 0;
}
