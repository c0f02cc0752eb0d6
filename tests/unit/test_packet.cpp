// Rendezvous packets, PeerInfo and CRouteInfo: byte positions, builders, check(), tail readers
// and the client list. Received datagrams are copied into vectors of their exact length, so
// the sanitizers report any read past a datagram.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/wire/bytes.h"
#include "common/wire/ipv4_address.h"
#include "common/wire/packet.h"
#include "common/wire/peer_info.h"
#include "common/wire/route_info.h"

namespace brisel {
namespace {

using ByteVector = std::vector<std::uint8_t>;

// The 32 bytes a name takes on the wire: its characters, then zeros, so "Studio-A" gives 8 letters
// and 24 zero bytes. The copy has no bound of its own: text must not be longer than 32 characters,
// and the tests pass at most 31 so that the last byte stays zero.
ByteVector nameField(std::string_view text) {
    ByteVector field(32, 0);
    std::copy(text.begin(), text.end(), field.begin());
    return field;
}

// Returns a copy, so the result has no spare bytes behind it. offset + width must lie within the
// container, as nothing here checks it.
template <typename Container>
ByteVector slice(const Container& bytes, std::size_t offset, std::size_t width) {
    return ByteVector(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                      bytes.begin() + static_cast<std::ptrdiff_t>(offset + width));
}

// The first n bytes of a packet as a datagram of exactly that length.
template <typename Container>
ByteVector received(const Container& packet, std::size_t n) {
    return slice(packet, 0, n);
}

// A record with every field set, no two fields alike.
PeerInfo fullPeer(std::string_view name) {
    // features is left at its default. FeatureWordTravelsInBytes46And47 depends on that: it
    // expects this record to encode to two zero bytes there.
    PeerInfo p;
    p.name.assign(name);
    p.txChannelCount = 16;
    p.rxChannelCount = 8;
    p.gatewayTag = {0x22, 0x33, 0x44, 0x55};
    p.deviceAddress = ipv4FromOctets(192, 168, 1, 10);
    p.enginePort = 14367;
    p.publicAddress = ipv4FromOctets(203, 0, 113, 7);
    p.publicPort = 40000;
    p.peerAddress = ipv4FromOctets(198, 51, 100, 20);
    p.peerPort = 51234;
    p.lastSeen = 0xDEADBEEF;
    p.routeRxChannels = {1, 2, 0, 0, 0, 0, 0, 0};
    p.routeTxChannels = {7, 8, 0, 0, 0, 0, 0, 0};
    p.routeTxName.assign("Remote-Hall");
    return p;
}

// The two sides differ in address, port, slot, channels, device and name, so a reader that swaps
// tx and rx in one of these fails the round trip. Both channel counts are 2 and would not show
// such a swap. The interpolation mode keeps the clock word from being zero.
CRouteInfo fullRoute() {
    CRouteInfo r;
    r.role = kRouteRoleRelayRequest;
    r.setClockMode(ClockMode::Interpolation);
    r.txAddress = ipv4FromOctets(203, 0, 113, 7);
    r.txPort = 40000;
    r.txSlot = 3;
    r.txChannelCount = 2;
    r.txChannels = {5, 6, 0, 0, 0, 0, 0, 0};
    r.txDevice = ipv4FromOctets(192, 168, 1, 10);
    r.rxAddress = ipv4FromOctets(198, 51, 100, 20);
    r.rxPort = 41000;
    r.rxSlot = 4;
    r.rxChannelCount = 2;
    r.rxChannels = {1, 2, 0, 0, 0, 0, 0, 0};
    r.rxDevice = ipv4FromOctets(10, 0, 0, 7);
    r.txName.assign("Studio-A");
    r.rxName.assign("Stage-B");
    return r;
}

// ---------------------------------------------------------------------------------------------
// PeerInfo

struct PeerField {
    const char* field;
    std::size_t offset;
    // Changes one field of a default record, so that the other bytes of the encoding are known to
    // be zero.
    std::function<void(PeerInfo&)> set;
    ByteVector bytes;  // what the field holds on the wire; its size is the field's width
};

TEST(PeerInfo, EachFieldSitsAtItsOffsetInItsByteOrder) {
    const std::vector<PeerField> cases = {
        {"name", 0, [](PeerInfo& p) { p.name.assign("Studio-A"); }, nameField("Studio-A")},
        {"txChannelCount", 32, [](PeerInfo& p) { p.txChannelCount = 0x0110; }, {0x10, 0x01}},
        {"rxChannelCount", 34, [](PeerInfo& p) { p.rxChannelCount = 8; }, {0x08, 0x00}},
        {"gatewayTag",
         36,
         [](PeerInfo& p) {
             p.gatewayTag = {0x22, 0x33, 0x44, 0x55};
         },
         {0x22, 0x33, 0x44, 0x55}},
        {"deviceAddress",
         40,
         [](PeerInfo& p) { p.deviceAddress = ipv4FromOctets(192, 168, 1, 10); },
         {0xC0, 0xA8, 0x01, 0x0A}},
        {"enginePort", 44, [](PeerInfo& p) { p.enginePort = 14367; }, {0x1F, 0x38}},
        {"features", 46, [](PeerInfo& p) { p.features = 0x0A03; }, {0x03, 0x0A}},
        {"publicAddress",
         48,
         [](PeerInfo& p) { p.publicAddress = ipv4FromOctets(203, 0, 113, 7); },
         {0xCB, 0x00, 0x71, 0x07}},
        {"publicPort", 52, [](PeerInfo& p) { p.publicPort = 40000; }, {0x40, 0x9C}},
        {"peerAddress",
         56,
         [](PeerInfo& p) { p.peerAddress = ipv4FromOctets(198, 51, 100, 20); },
         {0xC6, 0x33, 0x64, 0x14}},
        {"peerPort", 60, [](PeerInfo& p) { p.peerPort = 0xABCD; }, {0xCD, 0xAB}},
        {"lastSeen", 64, [](PeerInfo& p) { p.lastSeen = 0x12345678; }, {0x78, 0x56, 0x34, 0x12}},
        {"routeRxChannels",
         68,
         [](PeerInfo& p) { p.routeRxChannels = {1, 2, 3, 0, 0, 0, 0, 9}; },
         {1, 2, 3, 0, 0, 0, 0, 9}},
        {"routeTxChannels",
         76,
         [](PeerInfo& p) { p.routeTxChannels = {4, 5, 0, 0, 0, 0, 0, 8}; },
         {4, 5, 0, 0, 0, 0, 0, 8}},
        {"routeTxName", 84, [](PeerInfo& p) { p.routeTxName.assign("Hall"); }, nameField("Hall")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        PeerInfo record;
        c.set(record);
        // The last field, routeTxName, starts at 84 and is 32 wide, which makes 116.
        std::array<std::uint8_t, 116> wire;
        wire.fill(0xEE);  // encode must write every byte
        encode(record, wire);
        EXPECT_EQ(slice(wire, c.offset, c.bytes.size()), c.bytes);
        // Outside the field under test the wire must be zero, reserved bytes included. For
        // features, at 46 with two bytes, the loop skips 46 and 47 and checks the other 114. This
        // catches a field written too wide as well as a byte left at 0xEE.
        for (std::size_t i = 0; i < wire.size(); ++i) {
            if (i < c.offset || i >= c.offset + c.bytes.size()) {
                // An ASSERT leaves the whole test at the first stray byte, so one misplaced field
                // does not print a long run of failures.
                ASSERT_EQ(wire[i], 0) << "byte " << i;
            }
        }
        EXPECT_EQ(decodePeerInfo(received(wire, 116)), record);
    }
}

TEST(PeerInfo, ReservedBytesAreSentAsZeroAndIgnoredOnReceipt) {
    const PeerInfo record = fullPeer("Studio-A");
    std::array<std::uint8_t, 116> wire{};
    encode(record, wire);
    // These are the gaps behind the two 2-byte ports: publicPort ends at 53 and peerAddress starts
    // at 56, peerPort ends at 61 and lastSeen starts at 64.
    for (std::size_t reserved : {54, 55, 62, 63}) EXPECT_EQ(wire[reserved], 0) << reserved;

    // Equality with the original record shows that the decoder neither rejects nonzero reserved
    // bytes nor lets them leak into a neighbouring port.
    for (std::size_t reserved : {54, 55, 62, 63}) wire[reserved] = 0xFF;
    EXPECT_EQ(decodePeerInfo(received(wire, 116)), record);
}

// Bytes 46..47 carry the feature word: a record without features is sent byte for byte as a
// client that knows none sends it, and a word received there is kept, not dropped.
TEST(PeerInfo, FeatureWordTravelsInBytes46And47) {
    const PeerInfo plain = fullPeer("Studio-A");
    std::array<std::uint8_t, 116> wire{};
    encode(plain, wire);
    EXPECT_EQ(wire[46], 0);
    EXPECT_EQ(wire[47], 0);

    // Low byte first, so 05 80 reads as 0x8005. Using the lowest and the highest bit shows that
    // the word is not masked on the way in.
    wire[46] = 0x05;
    wire[47] = 0x80;
    // This local hides the received() helper for the rest of the test, so the array is handed over
    // directly.
    const std::optional<PeerInfo> received = decodePeerInfo(wire);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->features, 0x8005);
    std::array<std::uint8_t, 116> again{};
    encode(*received, again);
    // Comparing the whole array shows that the feature bits go out again as they came in and that
    // no other byte moved.
    EXPECT_EQ(again, wire);
}

TEST(PeerInfo, RoundTripsAndNeedsAll116Bytes) {
    const PeerInfo record = fullPeer("A-name-of-exactly-31-characters");
    // Guards the literal above: 31 is the longest name that still leaves a zero in the 32-byte
    // field.
    ASSERT_EQ(record.name.size(), 31u);
    std::array<std::uint8_t, 116> wire{};
    encode(record, wire);
    EXPECT_EQ(decodePeerInfo(received(wire, 116)), record);
    // A record one byte short is refused as a whole; the decoder does not return the fields that
    // did fit.
    EXPECT_EQ(decodePeerInfo(received(wire, 115)), std::nullopt);
    EXPECT_EQ(decodePeerInfo({}), std::nullopt);

    std::array<std::uint8_t, 115> shortBuffer{};
    // The two directions report a short buffer differently: decoding received data returns
    // nullopt, while encoding into too small a buffer throws.
    EXPECT_THROW(encode(record, shortBuffer), std::length_error);
}

TEST(PeerInfo, DecodingReadsAtMost31CharactersOfEachName) {
    PeerInfo record;
    record.name.assign("x");
    record.routeTxName.assign("y");
    std::array<std::uint8_t, 116> wire{};
    encode(record, wire);
    // Fill both name fields to the last byte, without a terminator.
    std::fill(wire.begin(), wire.begin() + 32, 'A');
    // routeTxName is the last field, so filling from 84 to the end covers exactly its 32 bytes.
    // With no zero left, a reader looking for a terminator would run off the end of the datagram.
    std::fill(wire.begin() + 84, wire.end(), 'B');

    const auto decoded = decodePeerInfo(received(wire, 116));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->name.view(), std::string(31, 'A'));
    EXPECT_EQ(decoded->routeTxName.view(), std::string(31, 'B'));
    // The buffer still holds 'A' and 'B' in the last byte of each name, so the zeros expected
    // below must come from this encode. They show that a name received without a terminator is
    // sent on with one.
    encode(*decoded, wire);
    EXPECT_EQ(wire[31], 0);
    EXPECT_EQ(wire[84 + 31], 0);
}

TEST(PeerInfo, GatewayTagIsBytes2To5OfTheGatewayMac) {
    const std::array<std::uint8_t, 6> mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    // Counting from 0, bytes 0 and 1 (00 and 11) are dropped and the other four keep their order.
    EXPECT_EQ(gatewayTagOf(mac), (GatewayTag{0x22, 0x33, 0x44, 0x55}));
}

// ---------------------------------------------------------------------------------------------
// Site names

TEST(SiteName, KeepsAtMost31CharactersAndZeroFills) {
    const std::string forty = "0123456789abcdefghijABCDEFGHIJ0123456789";
    ASSERT_EQ(forty.size(), 40u);
    // Too long a text is cut without an error, so a caller that cares about the loss has to check
    // the length itself.
    const SiteName name(forty);
    EXPECT_EQ(name.view(), forty.substr(0, 31));
    EXPECT_EQ(name, SiteName(forty.substr(0, 31)));
    // The 40-character text is cut to 31 before the comparison, so it equals the name although the
    // strings differ in length. The 30-character prefix below does not, which shows that the 31st
    // character counts.
    EXPECT_EQ(name, forty);  // text is compared as a site name too
    EXPECT_NE(name, SiteName(forty.substr(0, 30)));
    EXPECT_EQ(ByteVector(name.field().begin(), name.field().end()), nameField(forty.substr(0, 31)));

    // Assigning a short name over a long one must clear the old characters. The whole field is
    // compared, because view() would stop at the first zero and hide leftovers behind it.
    SiteName reused(forty);
    reused.assign("ab");
    EXPECT_EQ(ByteVector(reused.field().begin(), reused.field().end()), nameField("ab"));
    // The explicit length of 5 carries the zero byte into the constructor; without it the
    // string_view would end at "ab" and the case would test nothing.
    EXPECT_EQ(SiteName(std::string_view("ab\0cd", 5)), SiteName("ab"));
    EXPECT_TRUE(SiteName().empty());
    EXPECT_TRUE(SiteName("").empty());
}

TEST(SiteName, ComparesByteForByteLikeStrcmp) {
    struct Case {
        const char* a;
        const char* b;
        std::strong_ordering expected;
    };
    // The accented case starts with byte 0xC3, which is 195 and sorts after 'z' (122). Compared as
    // signed char it would be -61 and sort first. In the prefix case "ab" comes first because the
    // zero that follows it is less than 'c'.
    const std::vector<Case> cases = {
        {"abc", "abd", std::strong_ordering::less},
        {"ab", "abc", std::strong_ordering::less},
        {"Zeta", "alpha", std::strong_ordering::less},               // case-sensitive: 'Z' < 'a'
        {"studio", "Studio", std::strong_ordering::greater},         // no case folding
        {"\xC3\xA9t\xC3\xA9", "zz", std::strong_ordering::greater},  // bytes are unsigned
        {"Same", "Same", std::strong_ordering::equal},
        {"", "a", std::strong_ordering::less},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SiteName(c.a) <=> SiteName(c.b), c.expected) << c.a << " vs " << c.b;
        // Equality has to agree with the ordering, or sorted containers and == would disagree
        // about which names are the same.
        EXPECT_EQ(SiteName(c.a) == SiteName(c.b), c.expected == std::strong_ordering::equal);
    }
}

TEST(SiteName, DecodeStopsAtNulIgnoresByte31AndDropsTrailingBytes) {
    struct Case {
        const char* what;
        ByteVector field;
        std::string expected;
    };
    ByteVector garbageAfterNul = nameField("ab");
    // Starts at byte 3 so that the zero at byte 2, which ends "ab", survives.
    std::fill(garbageAfterNul.begin() + 3, garbageAfterNul.end(), 'X');
    ByteVector thirtyTwoChars(32, 'A');
    ByteVector byte31Only(32, 0);
    // Byte 0 is zero, so the name is empty; the 'Z' sits in the one position the decoder must not
    // take a character from.
    byte31Only[31] = 'Z';
    const std::vector<Case> cases = {
        {"plain", nameField("Studio-A"), "Studio-A"},
        {"bytes after the terminator", garbageAfterNul, "ab"},
        {"no terminator", thirtyTwoChars, std::string(31, 'A')},
        {"only byte 31 set", byte31Only, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto name = SiteName::decode(c.field);
        ASSERT_TRUE(name.has_value());
        EXPECT_EQ(name->view(), c.expected);
        // The decoded name holds a zero-filled field, not a copy of what was received. Two
        // datagrams that differ only in the garbage behind a name therefore give the same field.
        EXPECT_EQ(ByteVector(name->field().begin(), name->field().end()), nameField(c.expected));
    }
    // A field of 31 bytes is refused even though a name needs no more than 31 characters: the full
    // 32-byte width has to be there.
    EXPECT_EQ(SiteName::decode(ByteVector(31, 'A')), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// CRouteInfo

struct RouteField {
    const char* field;
    std::size_t offset;
    std::function<void(CRouteInfo&)> set;
    ByteVector bytes;
};

// Same method as for PeerInfo: one field set, its bytes compared, the rest required to be zero,
// then decoded. Slots and channel counts take one byte each, so txPort at 8 is followed by txSlot
// at 10 and txChannelCount at 11. The clock word is low byte first: 0x4000 is sent as 00 40.
TEST(CRouteInfo, EachFieldSitsAtItsOffsetInItsByteOrder) {
    const std::vector<RouteField> cases = {
        {"role", 0, [](CRouteInfo& r) { r.role = kRouteRoleRelayRequest; }, {0x02, 0x00}},
        {"clockWord Interpolation",
         2,
         [](CRouteInfo& r) { r.setClockMode(ClockMode::Interpolation); },
         {0x00, 0x40}},
        {"clockWord Recovery Clock",
         2,
         [](CRouteInfo& r) { r.setClockMode(ClockMode::RecoveryClock); },
         {0x00, 0x80}},
        {"txAddress",
         4,
         [](CRouteInfo& r) { r.txAddress = ipv4FromOctets(203, 0, 113, 7); },
         {0xCB, 0x00, 0x71, 0x07}},
        {"txPort", 8, [](CRouteInfo& r) { r.txPort = 14367; }, {0x1F, 0x38}},
        {"txSlot", 10, [](CRouteInfo& r) { r.txSlot = 5; }, {0x05}},
        {"txChannelCount", 11, [](CRouteInfo& r) { r.txChannelCount = 3; }, {0x03}},
        {"txChannels",
         12,
         [](CRouteInfo& r) { r.txChannels = {1, 2, 8, 0, 0, 0, 0, 0}; },
         {1, 2, 8, 0, 0, 0, 0, 0}},
        {"txDevice",
         20,
         [](CRouteInfo& r) { r.txDevice = ipv4FromOctets(192, 168, 1, 10); },
         {0xC0, 0xA8, 0x01, 0x0A}},
        {"rxAddress",
         24,
         [](CRouteInfo& r) { r.rxAddress = ipv4FromOctets(198, 51, 100, 20); },
         {0xC6, 0x33, 0x64, 0x14}},
        {"rxPort", 28, [](CRouteInfo& r) { r.rxPort = 14398; }, {0x3E, 0x38}},
        {"rxSlot", 30, [](CRouteInfo& r) { r.rxSlot = 31; }, {0x1F}},
        {"rxChannelCount", 31, [](CRouteInfo& r) { r.rxChannelCount = 8; }, {0x08}},
        {"rxChannels",
         32,
         [](CRouteInfo& r) { r.rxChannels = {1, 2, 3, 4, 5, 6, 7, 8}; },
         {1, 2, 3, 4, 5, 6, 7, 8}},
        {"rxDevice",
         40,
         [](CRouteInfo& r) { r.rxDevice = ipv4FromOctets(10, 0, 0, 7); },
         {0x0A, 0x00, 0x00, 0x07}},
        {"txName", 44, [](CRouteInfo& r) { r.txName.assign("Hall"); }, nameField("Hall")},
        {"rxName", 76, [](CRouteInfo& r) { r.rxName.assign("Stage"); }, nameField("Stage")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        CRouteInfo route;
        c.set(route);
        // rxName, the last field, starts at 76 and is 32 wide, which makes 108.
        std::array<std::uint8_t, 108> wire;
        wire.fill(0xEE);
        encode(route, wire);
        EXPECT_EQ(slice(wire, c.offset, c.bytes.size()), c.bytes);
        for (std::size_t i = 0; i < wire.size(); ++i) {
            if (i < c.offset || i >= c.offset + c.bytes.size()) {
                ASSERT_EQ(wire[i], 0) << "byte " << i;
            }
        }
        EXPECT_EQ(decodeRouteInfo(received(wire, 108)), route);
    }
}

TEST(CRouteInfo, ClockModeIsBits14And15OfTheClockWord) {
    struct Case {
        ClockMode mode;
        std::uint16_t word;
    };
    for (const Case& c : {Case{ClockMode::Normal, 0x0000}, Case{ClockMode::Interpolation, 0x4000},
                          Case{ClockMode::RecoveryClock, 0x8000}}) {
        EXPECT_EQ(clockWordFor(c.mode), c.word);
        // The index read from the word must equal the enumerator's own value, so renumbering
        // ClockMode without changing clockModeIndex fails here.
        EXPECT_EQ(clockModeIndex(c.word), static_cast<unsigned>(c.mode));
        CRouteInfo route;
        // The word is stored directly, not through setClockMode, so that clockMode() is checked
        // against a fixed number and not against its own counterpart.
        route.clockWord = c.word;
        EXPECT_EQ(route.clockMode(), c.mode);
    }
}

TEST(CRouteInfo, RoundTripsAndNeedsAll108Bytes) {
    const CRouteInfo route = fullRoute();
    std::array<std::uint8_t, 108> wire{};
    encode(route, wire);
    EXPECT_EQ(decodeRouteInfo(received(wire, 108)), route);
    EXPECT_EQ(decodeRouteInfo(received(wire, 107)), std::nullopt);

    // Names are read as at most 31 characters here too.
    std::fill(wire.begin() + 44, wire.end(), 'N');
    // The fill runs from 44 to the end, through both names, so txName has no zero before rxName
    // begins. Its reader has to stop by width, or it would run on into the next field.
    const auto decoded = decodeRouteInfo(received(wire, 108));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->txName.view(), std::string(31, 'N'));
    EXPECT_EQ(decoded->rxName.view(), std::string(31, 'N'));

    std::array<std::uint8_t, 107> shortBuffer{};
    EXPECT_THROW(encode(route, shortBuffer), std::length_error);
}

// ---------------------------------------------------------------------------------------------
// Packets

TEST(Packet, LoginCarriesHeaderThenPeerInfoAtOffset4) {
    PeerInfo peer;
    peer.name.assign("Studio-A");
    peer.deviceAddress = ipv4FromOctets(192, 168, 1, 10);
    peer.enginePort = 14367;
    const BasicPacket packet = build(Opcode::Login, 0, peer);

    // The bytes 70 72 65 00 are 'p', 'r', the opcode 'e' and the aux byte. Read low byte first,
    // the first two make 0x7270, the value compared with kMagicWord below.
    EXPECT_EQ(slice(packet, 0, 4), (ByteVector{0x70, 0x72, 0x65, 0x00}));
    EXPECT_EQ(getU16Le(packet, 0), kMagicWord);
    EXPECT_EQ(slice(packet, 4, 32), nameField("Studio-A"));
    // Positions in a packet are the record's plus the 4 header bytes: deviceAddress moves from 40
    // to 44 and enginePort from 44 to 48.
    EXPECT_EQ(slice(packet, 44, 4), (ByteVector{0xC0, 0xA8, 0x01, 0x0A}));
    EXPECT_EQ(slice(packet, 48, 2), (ByteVector{0x1F, 0x38}));
    EXPECT_EQ(readPeerInfo(received(packet, 120)), peer);
}

// What follows the 120 bytes of header and sender record. The tails add 0, 2, 32, 108 and 116
// bytes in this order.
enum class Tail { None, RelayPort, TargetName, Route, SecondPeer };

struct Built {
    ByteVector bytes;
    // Written out as a number in buildWith, not taken from the packet, so that a changed shape
    // shows.
    std::size_t expectedSize;
};

// The type of the last argument selects the form of build(), and the copy into a vector gives the
// results one common type. An opcode that does not go with the tail makes build() throw, and the
// exception passes through to the caller.
Built buildWith(Opcode op, std::uint8_t aux, const PeerInfo& peer, Tail tail) {
    switch (tail) {
        case Tail::None: {
            auto p = build(op, aux, peer);
            return {ByteVector(p.begin(), p.end()), 120};
        }
        case Tail::RelayPort: {
            // The braces make the argument a 16-bit port; a bare 14370 would be an int.
            auto p = build(op, aux, peer, std::uint16_t{14370});
            return {ByteVector(p.begin(), p.end()), 122};
        }
        case Tail::TargetName: {
            auto p = build(op, aux, peer, SiteName("Stage-B"));
            return {ByteVector(p.begin(), p.end()), 152};
        }
        case Tail::Route: {
            auto p = build(op, aux, peer, fullRoute());
            return {ByteVector(p.begin(), p.end()), 228};
        }
        case Tail::SecondPeer: {
            auto p = build(op, aux, peer, fullPeer("Stage-B"));
            return {ByteVector(p.begin(), p.end()), 236};
        }
    }
    return {};
}

TEST(Packet, EveryKindIsBuiltInItsShapeAndOnlyThere) {
    struct Case {
        Opcode op;
        char letter;
        // The tails this opcode may be built with; each of the others must throw.
        std::vector<Tail> shapes;
    };
    // ConnectRequest is the one kind here with two shapes: with a target name, and without it in
    // the 120-byte form that the server forwards.
    const std::vector<Case> cases = {
        {Opcode::Login, 'e', {Tail::None}},
        {Opcode::Logout, 'f', {Tail::None}},
        {Opcode::LoginAccepted, 'g', {Tail::None}},
        {Opcode::ClientList, 'h', {Tail::None}},  // one entry
        {Opcode::AddressReport, 'i', {Tail::None}},
        {Opcode::KeepAlive, 'k', {Tail::None}},
        {Opcode::Probe, 'l', {Tail::None}},
        {Opcode::ProbeAnswer, 'm', {Tail::SecondPeer}},
        {Opcode::ConnectRequest, 'p', {Tail::None, Tail::TargetName}},
        {Opcode::RouteRequest, 'q', {Tail::Route}},
        {Opcode::RelayRequest, 'r', {Tail::Route}},
        {Opcode::StopReceiving, 's', {Tail::Route}},
        {Opcode::StopTransmitting, 't', {Tail::Route}},
        {Opcode::RelayAnswerTransmitter, 'u', {Tail::Route}},
        {Opcode::RelayAnswerReceiver, 'v', {Tail::Route}},
        {Opcode::RelayOpening, 'w', {Tail::None}},
        {Opcode::RelayRelease, 'x', {Tail::RelayPort}},
        {Opcode::Disconnect, 'y', {Tail::None}},
        {Opcode::LinkKeepAlive, 'z', {Tail::None}},
        {Opcode::LinkKeepAliveAnswer, '{', {Tail::None}},
    };
    const PeerInfo peer = fullPeer("Studio-A");
    for (const auto& c : cases) {
        EXPECT_TRUE(isKnownOpcode(c.op)) << c.letter;
        EXPECT_EQ(static_cast<char>(c.op), c.letter);
        for (Tail tail :
             {Tail::None, Tail::RelayPort, Tail::TargetName, Tail::Route, Tail::SecondPeer}) {
            SCOPED_TRACE(testing::Message() << c.letter << " tail " << static_cast<int>(tail));
            const bool fits = std::find(c.shapes.begin(), c.shapes.end(), tail) != c.shapes.end();
            if (!fits) {
                EXPECT_THROW(buildWith(c.op, 0, peer, tail), std::invalid_argument);
                continue;
            }
            // An aux of 5 instead of 0 shows that the byte really reaches the header.
            const Built built = buildWith(c.op, 5, peer, tail);
            ASSERT_EQ(built.bytes.size(), built.expectedSize);
            EXPECT_EQ(check(built.bytes), (PacketHeader{c.op, 5}));
            // The sender's record sits at offset 4 whatever the tail, so readPeerInfo works on
            // each shape.
            EXPECT_EQ(readPeerInfo(built.bytes), peer);
        }
    }
}

TEST(Packet, TailsAreReadBackFromTheirKinds) {
    const PeerInfo peer = fullPeer("Studio-A");

    const auto release = build(Opcode::RelayRelease, 0, peer, std::uint16_t{14367});
    EXPECT_EQ(slice(release, 120, 2), (ByteVector{0x1F, 0x38}));
    EXPECT_EQ(readRelayPort(received(release, 122)), 14367);

    const auto connect = build(Opcode::ConnectRequest, kReachModeLan, peer, SiteName("Stage-B"));
    EXPECT_EQ(slice(connect, 120, 32), nameField("Stage-B"));
    EXPECT_EQ(readTargetName(received(connect, 152)), SiteName("Stage-B"));
    // What the server forwards to the target: the first 120 bytes, unchanged.
    const ByteVector forwarded = received(connect, 120);
    // Cutting off the target name leaves a valid packet: 120 bytes is the minimum, and the reach
    // mode in the aux byte lies in the part that is kept.
    EXPECT_EQ(check(forwarded), (PacketHeader{Opcode::ConnectRequest, kReachModeLan}));
    EXPECT_EQ(readPeerInfo(forwarded), peer);

    CRouteInfo route = fullRoute();
    route.rxPort = 14380;  // a 'u' answer carries the relay port in rxPort
    const auto answer = build(Opcode::RelayAnswerTransmitter, 0, PeerInfo{}, route);
    // The answer is built with a default sender record, so bytes 4 to 119 must be zero; the route
    // alone carries the information.
    EXPECT_TRUE(std::all_of(answer.begin() + 4, answer.begin() + 120,
                            [](std::uint8_t b) { return b == 0; }));
    // rxPort is at 28 within the route, hence at 148 in the packet. 14380 is 0x382C, sent as 2C
    // 38.
    EXPECT_EQ(slice(answer, 120 + 28, 2), (ByteVector{0x2C, 0x38}));
    EXPECT_EQ(readRouteInfo(received(answer, 228)), route);

    // The two records have different names, so readers that mixed up sender and addressee would
    // fail below.
    const PeerInfo addressee = fullPeer("Stage-B");
    const auto probeAnswer = build(Opcode::ProbeAnswer, 0, peer, addressee);
    EXPECT_EQ(slice(probeAnswer, 120, 32), nameField("Stage-B"));
    EXPECT_EQ(readPeerInfo(received(probeAnswer, 236)), peer);
    EXPECT_EQ(readSecondPeerInfo(received(probeAnswer, 236)), addressee);
}

TEST(Packet, ConnectRequestOf120BytesHasNoTargetName) {
    const auto packet = build(Opcode::ConnectRequest, 0, fullPeer("Studio-A"));
    const ByteVector datagram = received(packet, 120);
    EXPECT_EQ(check(datagram), (PacketHeader{Opcode::ConnectRequest, 0}));
    // The missing name is reported as nullopt, not as an empty SiteName, so a caller can tell the
    // two forms of the request apart.
    EXPECT_EQ(readTargetName(datagram), std::nullopt);
}

TEST(Packet, ReadersNeedTheirKindsMinimumLength) {
    // A long buffer holding a valid packet of every shape at once; each reader gets a datagram
    // one byte shorter than its minimum, then exactly its minimum.
    ByteVector longest(240, 0);
    // The readers go by length and do not look at the opcode: this packet is an 'm', yet
    // readRelayPort and the others must succeed on it. Choosing the reader that fits the opcode is
    // up to the caller. Entry 1 of the list even begins with name characters where its header
    // would be. The answer fills 236 of the 240 bytes.
    const auto answer = build(Opcode::ProbeAnswer, 0, fullPeer("Studio-A"), fullPeer("Stage-B"));
    std::copy(answer.begin(), answer.end(), longest.begin());
    struct Case {
        const char* reader;
        std::size_t minimum;
        std::function<bool(Bytes)> reads;
    };
    const std::vector<Case> cases = {
        {"readPeerInfo", kMinPacketLength, [](Bytes b) { return readPeerInfo(b).has_value(); }},
        {"readRelayPort", kMinRelayReleaseLength,
         [](Bytes b) { return readRelayPort(b).has_value(); }},
        {"readTargetName", kMinConnectRequestLength,
         [](Bytes b) { return readTargetName(b).has_value(); }},
        {"readRouteInfo", kMinRoutePacketLength,
         [](Bytes b) { return readRouteInfo(b).has_value(); }},
        {"readSecondPeerInfo", kMinProbeAnswerLength,
         [](Bytes b) { return readSecondPeerInfo(b).has_value(); }},
        {"readClientListEntry 0", 120,
         [](Bytes b) { return readClientListEntry(b, 0).has_value(); }},
        {"readClientListEntry 1", 240,
         [](Bytes b) { return readClientListEntry(b, 1).has_value(); }},
    };
    // The cases above take their minimum from these constants, so the numbers are pinned here: 120
    // plus a tail of 2, 32, 108 or 116.
    EXPECT_EQ(kMinRelayReleaseLength, 122u);
    EXPECT_EQ(kMinConnectRequestLength, 152u);
    EXPECT_EQ(kMinRoutePacketLength, 228u);
    EXPECT_EQ(kMinProbeAnswerLength, 236u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reader);
        EXPECT_FALSE(c.reads(received(longest, c.minimum - 1)));
        EXPECT_TRUE(c.reads(received(longest, c.minimum)));
        EXPECT_FALSE(c.reads(Bytes{}));
    }
}

TEST(Packet, CheckTakesOnlyLongEnoughDatagramsWithTheMagic) {
    const auto login = build(Opcode::Login, 0, fullPeer("Studio-A"));
    // Makes a datagram of the given length from the login and then replaces the header. Below 120
    // bytes the login is cut; above, the rest stays zero. The length tests let the helper accept
    // sizes shorter than a header.
    const auto withBytes = [&](std::size_t length, std::uint8_t b0, std::uint8_t b1,
                               std::uint8_t op, std::uint8_t aux) {
        ByteVector d(length, 0);
        std::copy(login.begin(),
                  login.begin() + static_cast<std::ptrdiff_t>(std::min(length, login.size())),
                  d.begin());
        if (length > 0) d[0] = b0;
        if (length > 1) d[1] = b1;
        if (length > 2) d[2] = op;
        if (length > 3) d[3] = aux;
        return d;
    };
    struct Case {
        const char* what;
        ByteVector datagram;
        std::optional<PacketHeader> expected;
    };
    // The last case matters to callers: check() looks at length and magic and passes an unknown
    // opcode through, so isKnownOpcode() or a rule lookup has to follow. The 119 and 120 byte
    // cases differ in length alone and mark the exact limit.
    const std::vector<Case> cases = {
        {"empty", {}, std::nullopt},
        {"header only", withBytes(4, 'p', 'r', 'e', 0), std::nullopt},
        {"119 bytes", withBytes(119, 'p', 'r', 'e', 0), std::nullopt},
        {"120 bytes", withBytes(120, 'p', 'r', 'e', 0), PacketHeader{Opcode::Login, 0}},
        {"1024 bytes", withBytes(1024, 'p', 'r', 'h', 7), PacketHeader{Opcode::ClientList, 7}},
        {"wrong first byte", withBytes(120, 'q', 'r', 'e', 0), std::nullopt},
        {"wrong second byte", withBytes(120, 'p', 's', 'e', 0), std::nullopt},
        {"magic swapped", withBytes(120, 'r', 'p', 'e', 0), std::nullopt},
        {"upper case", withBytes(120, 'P', 'R', 'e', 0), std::nullopt},
        {"unknown opcode", withBytes(120, 'p', 'r', 'a', 0),
         PacketHeader{static_cast<Opcode>('a'), 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check(c.datagram), c.expected) << c.what;
        // The form taking pointer and length must agree with the other, also for the empty vector,
        // whose data() may be null.
        EXPECT_EQ(check(c.datagram.data(), c.datagram.size()), c.expected) << c.what;
    }
    EXPECT_FALSE(isKnownOpcode(static_cast<Opcode>('a')));
    EXPECT_FALSE(isKnownOpcode(static_cast<Opcode>('b')));
}

TEST(Packet, ReceivedNamesAreCutAt31Characters) {
    PeerInfo peer;
    peer.name.assign("Studio-A");
    auto login = build(Opcode::Login, 0, peer);
    std::fill(login.begin() + 4, login.begin() + 36, 'S');  // byte 35 = byte 31 of the name
    const auto record = readPeerInfo(received(login, 120));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->name.view(), std::string(31, 'S'));

    auto connect = build(Opcode::ConnectRequest, 0, peer, SiteName("x"));
    std::fill(connect.begin() + 120, connect.end(), 'T');
    // The expected name is cut to 31 characters by its own constructor, so this compares 31 with
    // 31 even though 32 were received.
    EXPECT_EQ(readTargetName(received(connect, 152)), SiteName(std::string(40, 'T')));
}

// ---------------------------------------------------------------------------------------------
// Client list

std::vector<PeerInfo> sites(std::size_t n) {
    std::vector<PeerInfo> records;
    for (std::size_t i = 0; i < n; ++i) {
        PeerInfo p = fullPeer("site-" + std::to_string(i));
        // Number and port together tell the records apart, so an entry that is lost, repeated or
        // out of order shows when the lists are compared. Entry 256 gets port 20256.
        p.publicPort = static_cast<std::uint16_t>(20000 + i);
        records.push_back(p);
    }
    return records;
}

TEST(ClientList, ThreeClientsMake360BytesOfWholeEntries) {
    const auto records = sites(3);
    const ByteVector list = buildClientList(records);
    ASSERT_EQ(list.size(), 360u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The header is repeated in front of each record, with the total in its aux byte, so each
        // 120-byte piece is a readable packet by itself.
        EXPECT_EQ(slice(list, 120 * i, 4), (ByteVector{'p', 'r', 'h', 3}));
        EXPECT_EQ(readPeerInfo(slice(list, 120 * i, 120)), records[i]);
    }
    EXPECT_EQ(check(list), (PacketHeader{Opcode::ClientList, 3}));
    EXPECT_EQ(parseClientList(list), records);
}

TEST(ClientList, TheReceivedLengthDecidesHowManyEntriesAreRead) {
    const auto records = sites(3);
    const ByteVector full = buildClientList(records);
    ByteVector countSaysOne = full;
    // Changes the count in each of the three headers, at bytes 3, 123 and 243, so that no entry
    // still says 3.
    for (std::size_t i = 0; i < 3; ++i) countSaysOne[120 * i + 3] = 1;
    struct Case {
        const char* what;
        ByteVector datagram;
        std::size_t entries;
    };
    // The count is the length divided by 120, rounded down: 250 bytes give 2 entries and the last
    // 10 bytes are ignored, 119 give none. The count byte can be too high or too low without
    // changing the result.
    const std::vector<Case> cases = {
        {"all 360 bytes", full, 3},
        {"count 3 but 240 bytes", received(full, 240), 2},
        {"trailing partial entry", received(full, 250), 2},
        {"shorter than one entry", received(full, 119), 0},
        {"empty", {}, 0},
        {"count 1 but 360 bytes", countSaysOne, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(clientListEntryCount(c.datagram), c.entries);
        const auto parsed = parseClientList(c.datagram);
        EXPECT_EQ(parsed, std::vector<PeerInfo>(records.begin(), records.begin() + c.entries));
        // The index just past the last whole entry must be refused. In the 250-byte case that is
        // entry 2, of which 10 bytes are present.
        EXPECT_EQ(readClientListEntry(c.datagram, c.entries), std::nullopt);
    }
}

TEST(ClientList, CountByteKeepsTheLow8BitsOfN) {
    // 257 is 0x101, so its low byte is 1: the smallest size at which the count byte wraps to a
    // value that looks valid.
    const auto records = sites(257);
    const ByteVector list = buildClientList(records);
    ASSERT_EQ(list.size(), 257u * 120u);
    EXPECT_EQ(list[3], 1);
    EXPECT_EQ(list[120 * 256 + 3], 1);
    // The headers say 1, yet 257 records come back, because parsing goes by the length.
    EXPECT_EQ(parseClientList(list), records);
}

TEST(ClientList, BuildsIntoACallerBufferWithoutWritingPastTheList) {
    const auto records = sites(2);
    // Ten bytes more than the two entries need, filled with a marker; the first and the last of
    // them are checked below.
    ByteVector buffer(250, 0xEE);
    EXPECT_EQ(buildClientList(records, buffer), 240u);
    EXPECT_EQ(received(buffer, 240), buildClientList(records));
    EXPECT_EQ(buffer[240], 0xEE);
    EXPECT_EQ(buffer[249], 0xEE);

    // One byte short of two entries. The builder throws instead of sending a list with fewer sites
    // than it was given.
    ByteVector tooShort(239, 0);
    EXPECT_THROW(buildClientList(records, tooShort), std::length_error);
    // With no sites there is not even a header, so the result is an empty datagram, which check()
    // would not accept as a packet.
    EXPECT_TRUE(buildClientList(std::span<const PeerInfo>{}).empty());
}

}  // namespace
}  // namespace brisel
