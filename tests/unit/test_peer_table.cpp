/*
 * Exercises a table of peer records that is keyed by name and keeps insertion order. Each test
 * builds its own table from records made by site(), so no state passes between tests. names()
 * reduces a table to its sequence of names, which lets one comparison check both content and
 * order. Lookups are compared by address where the test must prove that the table's own record is
 * returned, and by value where it must prove that a record is unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/wire/ipv4_address.h"
#include "common/wire/peer_info.h"
#include "common/wire/peer_table.h"

namespace brisel {
namespace {

// Records from here share one address and engine port, so tests tell them apart by name and, where
// it matters, by public port.
PeerInfo site(std::string_view name, std::uint16_t publicPort = 40000) {
    PeerInfo p;
    p.name.assign(name);
    p.publicAddress = ipv4FromOctets(203, 0, 113, 7);
    p.publicPort = publicPort;
    p.enginePort = 14367;
    return p;
}

std::vector<std::string> names(const PeerTable& table) {
    std::vector<std::string> out;
    for (const PeerInfo& r : table) out.push_back(r.name.str());
    return out;
}

TEST(PeerTable, StartsEmptyWithRoomForTen) {
    const PeerTable table;
    EXPECT_EQ(table.count(), 0u);
    EXPECT_EQ(table.capacity(), 10u);
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.find("anyone"), nullptr);
}

TEST(PeerTable, AddAppendsACopyAndFindYieldsItInPlace) {
    PeerTable table;
    PeerInfo original = site("Studio-A");
    ASSERT_TRUE(table.add(original));
    original.publicPort = 1;  // the table holds its own copy
    ASSERT_TRUE(table.add(site("Stage-B")));

    PeerInfo* found = table.find("Studio-A");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->publicPort, 40000);
    // Comparing addresses rules out a returned copy, which would pass the port check above.
    EXPECT_EQ(found, &table[0]);

    found->peerPort = 51000;  // changes the record in the table
    EXPECT_EQ(table[0].peerPort, 51000);
    EXPECT_EQ(table.find(SiteName("Stage-B")), &table[1]);
    EXPECT_EQ(table.find("studio-a"), nullptr);  // names are case-sensitive
}

TEST(PeerTable, AddOfAnExistingNameChangesNothing) {
    PeerTable table;
    const PeerInfo first = site("Studio-A", 40000);
    ASSERT_TRUE(table.add(first));
    ASSERT_TRUE(table.add(site("Stage-B")));

    // Same name but three differing fields, so an add that overwrote or merged the stored record
    // would fail the comparison with first.
    PeerInfo other = site("Studio-A", 41000);
    other.deviceAddress = ipv4FromOctets(10, 0, 0, 99);
    other.lastSeen = 12345;
    EXPECT_FALSE(table.add(other));

    EXPECT_EQ(table.count(), 2u);
    EXPECT_EQ(*table.find("Studio-A"), first);
    EXPECT_EQ(names(table), (std::vector<std::string>{"Studio-A", "Stage-B"}));
}

TEST(PeerTable, NamesAreKeyedByTheirFirst31Characters) {
    PeerTable table;
    const std::string forty(40, 'L');
    ASSERT_TRUE(table.add(site(forty)));
    EXPECT_EQ(table[0].name.size(), 31u);
    // Cut to 31 characters, this name is the same 31 L's already stored, so it counts as a
    // duplicate although the full strings differ.
    EXPECT_FALSE(table.add(site(std::string(31, 'L') + "other-tail")));
    EXPECT_NE(table.find(forty), nullptr);
    EXPECT_NE(table.find(std::string(31, 'L')), nullptr);
    // A 30-character prefix must not match: the whole stored name is compared.
    EXPECT_EQ(table.find(std::string(30, 'L')), nullptr);
}

TEST(PeerTable, GrowsByDoublingAndKeepsEveryRecordInOrder) {
    PeerTable table;
    std::vector<PeerInfo> added;
    for (int i = 0; i < 10; ++i) {
        added.push_back(site("site-" + std::to_string(i), static_cast<std::uint16_t>(20000 + i)));
        ASSERT_TRUE(table.add(added.back()));
    }
    EXPECT_EQ(table.capacity(), 10u);

    // The eleventh record is the first that does not fit in 10, so this add forces the growth to
    // 20.
    ASSERT_TRUE(table.add(site("site-10")));
    EXPECT_EQ(table.count(), 11u);
    EXPECT_EQ(table.capacity(), 20u);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(table[i], added[i]) << i;

    // Ten more records make 21, one past 20, which forces the second doubling to 40.
    for (int i = 11; i < 21; ++i) ASSERT_TRUE(table.add(site("site-" + std::to_string(i))));
    EXPECT_EQ(table.count(), 21u);
    EXPECT_EQ(table.capacity(), 40u);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(table[i], added[i]) << i;
}

TEST(PeerTable, RemoveKeepsTheOrderOfTheOthers) {
    struct Case {
        const char* removed;
        std::vector<std::string> left;
    };
    // First, middle and last position, since each leaves a different set of records to close up.
    const std::vector<Case> cases = {
        {"A", {"B", "C"}},
        {"B", {"A", "C"}},
        {"C", {"A", "B"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.removed);
        PeerTable table;
        for (const char* n : {"A", "B", "C"}) ASSERT_TRUE(table.add(site(n)));
        EXPECT_TRUE(table.remove(c.removed));
        EXPECT_EQ(table.count(), 2u);
        EXPECT_EQ(names(table), c.left);
        EXPECT_EQ(table.find(c.removed), nullptr);
    }
}

TEST(PeerTable, RemoveOfAnUnknownNameChangesNothing) {
    PeerTable table;
    ASSERT_TRUE(table.add(site("A")));
    ASSERT_TRUE(table.add(site("B")));
    EXPECT_FALSE(table.remove("a"));
    EXPECT_FALSE(table.remove(""));
    EXPECT_EQ(names(table), (std::vector<std::string>{"A", "B"}));
}

TEST(PeerTable, ClearEmptiesButKeepsTheStorage) {
    PeerTable table;
    // Eleven records push the capacity to 20, so the check after clear() can tell kept storage
    // from a fresh table's 10.
    for (int i = 0; i < 11; ++i) ASSERT_TRUE(table.add(site("site-" + std::to_string(i))));
    ASSERT_EQ(table.capacity(), 20u);

    table.clear();
    EXPECT_EQ(table.count(), 0u);
    EXPECT_EQ(table.capacity(), 20u);
    EXPECT_EQ(table.find("site-0"), nullptr);
    EXPECT_TRUE(table.records().empty());

    // A name may come back after a clear (a new client list).
    EXPECT_TRUE(table.add(site("site-3")));
    EXPECT_EQ(names(table), (std::vector<std::string>{"site-3"}));
}

TEST(PeerTable, PositionalAccessMatchesIteration) {
    PeerTable table;
    for (const char* n : {"X", "Y", "Z"}) ASSERT_TRUE(table.add(site(n)));
    ASSERT_EQ(table.records().size(), 3u);
    for (std::size_t i = 0; i < table.count(); ++i) {
        EXPECT_EQ(&table.records()[i], &table[i]);
        EXPECT_EQ(&table.at(i), &table[i]);
    }
    // Index 3 equals the count, so it must throw even though the capacity is larger.
    EXPECT_THROW(table.at(3), std::out_of_range);
}

}  // namespace
}  // namespace brisel
