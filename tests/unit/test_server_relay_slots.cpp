// The relay slot table: allocation of slots and relay-device channels, and the texts of the
// forward-route rows.
#include <gtest/gtest.h>

#include <vector>

#include "common/wire/ipv4_address.h"
#include "server/relay_slots.h"

namespace brisel {
namespace {

// Tests the table that gives each relay request a slot and as many relay-device channels as it
// asks for, lowest free first in both. A slot is reserved, may be opened, and is released, after
// which its number and channels can be handed out again; restore instead puts a route back at a
// given slot with the channels it names. The tests drive these steps and compare the records with
// the two masks, in which bit n stands for slot n or for channel n + 1. This helper builds the
// request they start from.
CRouteInfo request(std::uint8_t channels) {
    CRouteInfo r;
    r.role = kRouteRoleRelayRequest;
    r.txChannelCount = channels;
    r.rxChannelCount = channels;
    // 40 lies above the 32 channels the mask can show, so a value the table failed to replace
    // would stand out. The bound of 8 is the list's size: request(9) carries only a count that is
    // too large.
    for (std::uint8_t k = 0; k < channels && k < 8; ++k) r.txChannels[k] = 40;  // replaced
    return r;
}

TEST(ServerRelaySlotTable, LowestFreeSlotAndFirstFreeChannels) {
    RelaySlotTable t;
    ASSERT_EQ(t.reserve(request(2)), 0u);  // channels 1, 2
    ASSERT_EQ(t.reserve(request(1)), 1u);  // channel 3
    ASSERT_EQ(t.reserve(request(1)), 2u);  // channel 4
    t.release(1);                          // slots 0 and 2, channels 1, 2 and 4 in use
    EXPECT_EQ(t.slotMask(), 0b101u);
    // Bits 0, 1 and 3 are channels 1, 2 and 4; channel 3 went back with slot 1.
    EXPECT_EQ(t.channelMask(), 0b1011u);

    // Fills the gap first and then goes on past channel 4, so one slot's channels need not be
    // adjacent.
    ASSERT_EQ(t.reserve(request(3)), 1u);
    const CRouteInfo& r = t.record(1);
    EXPECT_EQ(r.txChannels, (ChannelList{3, 5, 6, 0, 0, 0, 0, 0}));
    EXPECT_EQ(r.txChannelCount, 3);
    EXPECT_EQ(relayChannelsText(r), "3/5/6");
    EXPECT_EQ(t.channelMask(), 0b111111u);
}

TEST(ServerRelaySlotTable, RefusesWithoutReservingAnything) {
    RelaySlotTable t;
    // Three times 8 and then 6 leaves two of the 32 channels free.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.reserve(request(8)).has_value());
    ASSERT_TRUE(t.reserve(request(6)).has_value());  // 30 channels in use
    const std::uint32_t slots = t.slotMask();
    const std::uint32_t channels = t.channelMask();
    // Two channels are free and three are wanted: the request is refused whole, and the masks
    // below show that it did not take the two.
    EXPECT_FALSE(t.reserve(request(3)).has_value());
    EXPECT_FALSE(t.reserve(request(0)).has_value());
    EXPECT_FALSE(t.reserve(request(9)).has_value());
    EXPECT_EQ(t.slotMask(), slots);
    EXPECT_EQ(t.channelMask(), channels);
    EXPECT_TRUE(t.reserve(request(2)).has_value());  // the last two still fit
}

TEST(ServerRelaySlotTable, AllThirtyTwoSlotsInUse) {
    RelaySlotTable t;
    // One channel per slot, so slots and channels run out together and slot i holds channel i + 1.
    for (std::size_t i = 0; i < 32; ++i) {
        ASSERT_EQ(t.reserve(request(1)), i);
    }
    EXPECT_EQ(t.slotMask(), 0xFFFFFFFFu);
    EXPECT_FALSE(t.reserve(request(1)).has_value());
    t.release(17);
    EXPECT_EQ(t.reserve(request(1)), 17u);
    EXPECT_EQ(t.record(17).txChannels[0], 18);  // the freed channel comes back too
}

TEST(ServerRelaySlotTable, ReleaseHandsTheSameSlotAndChannelsOutAgain) {
    RelaySlotTable t;
    ASSERT_EQ(t.reserve(request(2)), 0u);
    ASSERT_EQ(t.reserve(request(3)), 1u);
    // A copy, not a reference, because release clears the record in the table.
    const CRouteInfo before = t.record(1);
    t.release(1);
    EXPECT_EQ(t.record(1), CRouteInfo{});
    EXPECT_EQ(t.slotMask(), 1u);
    EXPECT_EQ(t.channelMask(), 0b11u);
    ASSERT_EQ(t.reserve(request(3)), 1u);
    EXPECT_EQ(t.record(1).txChannels, before.txChannels);
    t.reset();
    EXPECT_EQ(t.slotMask(), 0u);
    EXPECT_EQ(t.channelMask(), 0u);
    EXPECT_EQ(t.record(0), CRouteInfo{});
}

// Each slot is one record: releasing one of two slots leaves the other's route, relay
// channels, port, opened port and owner as they were, and the masks read from the records.
TEST(ServerRelaySlotTable, ReleasingOneSlotLeavesTheOtherSlotWhole) {
    // The argument is the port of slot 0, and slot n has that port plus n, so slot 1 gets 20001.
    RelaySlotTable t(20000);
    CRouteInfo first = request(2);
    first.txName = SiteName("alpha");
    first.rxName = SiteName("beta");
    CRouteInfo second = request(3);
    second.txName = SiteName("gamma");
    second.rxName = SiteName("delta");
    second.clockWord = 0x4000;
    ASSERT_EQ(t.reserve(first), 0u);
    ASSERT_EQ(t.reserve(second), 1u);
    // Opening moves the slot from Reserved to Relaying and stores the opened port.
    t.open(1, 40123);
    const CRouteInfo record = t.record(1);
    const std::uint64_t generation = t.slot(1).generation;

    // Release has two steps: a Releasing slot still counts in the mask, so it cannot be handed out
    // until release() is called.
    t.beginRelease(0);
    EXPECT_EQ(t.slot(0).state, RelaySlotState::Releasing);
    EXPECT_EQ(t.slotMask(), 0b11u);  // held until released
    t.release(0);

    const RelaySlot& kept = t.slot(1);
    EXPECT_EQ(kept.state, RelaySlotState::Relaying);
    EXPECT_EQ(kept.owner, (RelaySlotOwner{SiteName("gamma"), SiteName("delta")}));
    EXPECT_EQ(kept.record, record);
    EXPECT_EQ(kept.record.clockWord, 0x4000);
    // channels() covers just the channels in use, without the zeros that fill up the record's
    // list.
    EXPECT_EQ(std::vector<std::uint8_t>(kept.channels().begin(), kept.channels().end()),
              (std::vector<std::uint8_t>{3, 4, 5}));
    EXPECT_EQ(kept.port, 20001);
    EXPECT_EQ(kept.openedPort, 40123);
    EXPECT_EQ(kept.generation, generation);

    const RelaySlot& freed = t.slot(0);
    EXPECT_EQ(freed.state, RelaySlotState::Free);
    EXPECT_EQ(freed.owner, RelaySlotOwner{});
    EXPECT_EQ(freed.record, CRouteInfo{});
    EXPECT_EQ(freed.port, 20000);  // a slot's port is its own for good
    // The freed slot keeps the route it last carried, although its record is cleared, until the
    // next reservation drops it.
    ASSERT_TRUE(freed.released.has_value());
    EXPECT_EQ(freed.released->txName, SiteName("alpha"));

    std::uint32_t fromRecords = 0;
    // Rebuilds the mask from the one slot left: channels 3, 4 and 5 give 0b11100.
    for (const unsigned channel : kept.channels()) fromRecords |= 1u << (channel - 1);
    EXPECT_EQ(t.channelMask(), fromRecords);
    EXPECT_EQ(t.slotMask(), 0b10u);

    ASSERT_EQ(t.reserve(first), 0u);  // the freed slot and channels, for new owners
    EXPECT_EQ(t.slot(0).owner, (RelaySlotOwner{SiteName("alpha"), SiteName("beta")}));
    EXPECT_EQ(t.record(0).txChannels, (ChannelList{1, 2, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(t.slot(0).released.has_value());
    EXPECT_EQ(t.slot(1).record, record);
}

// A restored slot is Relaying when it had been opened, and owned by its route's sites.
TEST(ServerRelaySlotTable, RestoredSlotsTakeTheirStateAndOwner) {
    RelaySlotTable t;
    CRouteInfo opened = request(2);
    opened.txName = SiteName("alpha");
    opened.rxName = SiteName("beta");
    // Restored channels are kept as given, 7 and 9 here, even though lower ones are free.
    opened.txChannels = {7, 9, 0, 0, 0, 0, 0, 0};
    CRouteInfo waiting = opened;
    waiting.txChannels = {1, 0, 0, 0, 0, 0, 0, 0};
    waiting.txChannelCount = 1;
    // An opened port makes the restored slot Relaying; without one, as in the next call, it is
    // only Reserved.
    ASSERT_TRUE(t.restore(4, opened, 40123));
    ASSERT_TRUE(t.restore(5, waiting));
    // Slot 6 itself is free, so the refusal comes from channels 7 and 9 alone.
    EXPECT_FALSE(t.restore(6, opened));  // its channels are taken
    EXPECT_EQ(t.slot(4).state, RelaySlotState::Relaying);
    EXPECT_EQ(t.slot(4).openedPort, 40123);
    EXPECT_EQ(t.slot(5).state, RelaySlotState::Reserved);
    EXPECT_EQ(t.slot(4).owner, (RelaySlotOwner{SiteName("alpha"), SiteName("beta")}));
    // Each restored slot gets a generation of its own, even when the routes have the same sites.
    EXPECT_NE(t.slot(4).generation, t.slot(5).generation);
    EXPECT_EQ(t.slotMask(), 0b110000u);
    EXPECT_EQ(t.channelMask(), (1u << 0) | (1u << 6) | (1u << 8));
    t.reset();
    EXPECT_EQ(t.slot(4).state, RelaySlotState::Free);
    EXPECT_EQ(t.slot(4).owner, RelaySlotOwner{});
    EXPECT_EQ(t.slotMask(), 0u);
}

TEST(ServerRelaySlotTable, ForwardRouteRowTexts) {
    CRouteInfo r = request(2);
    r.txName = SiteName("Studio A");
    r.rxName = SiteName("Hall B");
    r.txAddress = ipv4FromOctets(198, 51, 100, 7);
    r.txPort = 14350;
    r.rxAddress = ipv4FromOctets(203, 0, 113, 44);
    r.rxPort = 61000;
    r.txChannels = {3, 4, 0, 0, 0, 0, 0, 0};
    const auto row = forwardRouteRowTexts(4, r);
    // Rows count from 1, so slot 4 is shown as 5.
    EXPECT_EQ(row[0], "5");
    EXPECT_EQ(row[1], "Studio A");
    EXPECT_EQ(row[2], "198.51.100.7 : 14350");
    EXPECT_EQ(row[3], "Hall B");
    EXPECT_EQ(row[4], "203.0.113.44 : 61000");
    // The text stops at the channel count of 2 and leaves out the zeros after it.
    EXPECT_EQ(row[5], "3/4");
}

}  // namespace
}  // namespace brisel
