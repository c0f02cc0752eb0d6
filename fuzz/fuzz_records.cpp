// The site record PeerInfo (116 bytes), the route record CRouteInfo (108 bytes) and the site
// name field, decoded from any bytes. Encoding a decoded record gives back the bytes it came
// from except where a receiver ignores them: reserved bytes come back zero, and a name field
// comes back with everything from its terminator (or from byte 31) on zero.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "common/wire/peer_info.h"
#include "common/wire/peer_table.h"
#include "common/wire/route_info.h"
#include "fuzz/fuzz_check.h"

using namespace brisel;

namespace {

// A 32-byte name field as an encoder writes it again: significant bytes up to the first NUL,
// at most 31 of them, then zeros.
void normalizeName(MutableBytes field) {
    std::size_t end = 0;
    while (end < SiteName::kMaxLength && field[end] != 0) ++end;
    std::fill(field.begin() + static_cast<std::ptrdiff_t>(end),
              field.begin() + SiteName::kFieldSize, std::uint8_t{0});
}

void checkName(const SiteName& name) {
    const auto text = name.view();
    FUZZ_CHECK(text.size() <= SiteName::kMaxLength);
    FUZZ_CHECK(text.find('\0') == std::string_view::npos);
    FUZZ_CHECK(SiteName(text) == name);
    FUZZ_CHECK(name.empty() == text.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes d(data, size);

    const auto name = SiteName::decode(d);
    FUZZ_CHECK(name.has_value() == (size >= SiteName::kFieldSize));
    if (name) {
        checkName(*name);
        std::array<std::uint8_t, SiteName::kFieldSize> field;
        std::copy_n(d.begin(), field.size(), field.begin());
        normalizeName(field);
        FUZZ_CHECK(name->field() == field);
    }

    const auto peer = decodePeerInfo(d);
    FUZZ_CHECK(peer.has_value() == (size >= kPeerInfoSize));
    if (peer) {
        checkName(peer->name);
        checkName(peer->routeTxName);
        std::array<std::uint8_t, kPeerInfoSize> expected;
        std::copy_n(d.begin(), expected.size(), expected.begin());
        // 46..47 carry the feature word and come back as read; the rest reserved is written 0.
        for (std::size_t reserved : {54, 55, 62, 63}) expected[reserved] = 0;
        normalizeName(MutableBytes(expected).subspan(0, SiteName::kFieldSize));
        normalizeName(MutableBytes(expected).subspan(84, SiteName::kFieldSize));
        std::array<std::uint8_t, kPeerInfoSize> again{};
        encode(*peer, again);
        FUZZ_CHECK(again == expected);
        FUZZ_CHECK(decodePeerInfo(again) == peer);

        // A record keyed by its name is found by it, whatever the name holds.
        PeerTable table;
        FUZZ_CHECK(table.add(*peer));
        FUZZ_CHECK(!table.add(*peer));
        FUZZ_CHECK(table.find(peer->name) != nullptr && *table.find(peer->name) == *peer);
        FUZZ_CHECK(table.remove(peer->name) && table.empty());
    }

    const auto route = decodeRouteInfo(d);
    FUZZ_CHECK(route.has_value() == (size >= kRouteInfoSize));
    if (route) {
        checkName(route->txName);
        checkName(route->rxName);
        FUZZ_CHECK(clockModeIndex(route->clockWord) <= 3);
        std::array<std::uint8_t, kRouteInfoSize> expected;
        std::copy_n(d.begin(), expected.size(), expected.begin());
        normalizeName(MutableBytes(expected).subspan(44, SiteName::kFieldSize));
        normalizeName(MutableBytes(expected).subspan(76, SiteName::kFieldSize));
        std::array<std::uint8_t, kRouteInfoSize> again{};
        encode(*route, again);
        FUZZ_CHECK(again == expected);
        FUZZ_CHECK(decodeRouteInfo(again) == route);
    }
    return 0;
}
