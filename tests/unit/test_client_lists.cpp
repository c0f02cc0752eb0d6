/*
 * Checks the client's list texts and its store of channel pairs waiting to be routed. The text
 * tests call free functions that turn indexes, host-order addresses, ports and channel arrays into
 * row strings, and compare whole rows or single columns. The pair tests drive one object through
 * its call order: a drag stages a transmit channel, a drop completes the pair with a receive
 * channel, and a reset lets the next drag start over. Each test builds its own data, so none
 * depends on another.
 */
#include <gtest/gtest.h>

#include <array>

#include "client/list_texts.h"
#include "client/pending_pairs.h"
#include "common/wire/ipv4_address.h"

namespace brisel {
namespace {

TEST(ClientListTexts, DeviceRowLeavesStatusAndLoginColumnsEmpty) {
    ListRow row = clientDeviceRow(0, "Stage Left", ipv4FromOctets(192, 168, 1, 20), "1205");
    EXPECT_EQ(row, (ListRow{"1", "Stage Left", "192.168.1.20", "1205", "", "", ""}));
    // The index counts from zero and the shown number from one, without padding: 299 gives "300".
    EXPECT_EQ(clientDeviceRow(299, "", 0, "")[0], "300");
}

TEST(ClientListTexts, TextsFromTheNetworkAreShownEscaped) {
    // The literal is split after \x1b because a hex escape takes in every hex digit that follows,
    // so "05" would otherwise become part of it.
    EXPECT_EQ(clientDeviceRow(0, "Stage\r\n\x1b[2J", 0, "12\x1b" "05"),
              (ListRow{"1", "Stage\\x0d\\x0a\\x1b[2J", "0.0.0.0", "12\\x1b" "05", "", "", ""}));
    const std::array<std::uint8_t, 8> rx{1}, tx{2};
    EXPECT_EQ(rxChannelRows(1, "A\nB", rx, tx)[0], (ListRow{"01", "02@A\\x0aB"}));
}

TEST(ClientListTexts, AddressTexts) {
    std::uint32_t a = ipv4FromOctets(198, 51, 100, 4);
    EXPECT_EQ(loginAddressText(a, 40001), "198.51.100.4 : 40001");
    EXPECT_EQ(peerPortText(14350), "14350");
    EXPECT_EQ(chosenPeerAddressText(a, 40001, 0), "198.51.100.4 : 40001");
    // A nonzero second port is appended after a slash; with 0, as above, that part is left out.
    EXPECT_EQ(chosenPeerAddressText(a, 40001, 40003), "198.51.100.4 : 40001 / 40003");
    EXPECT_EQ(learnedPeerAddressText(a, 40001, 40003), " 198.51.100.4 : 40001 / 40003");
}

TEST(ClientListTexts, TxRowsNumberAndChannel) {
    auto rows = txChannelRows(10);
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows[0], (ListRow{"1", "01"}));
    EXPECT_EQ(rows[9], (ListRow{"10", "10"}));
    EXPECT_TRUE(txChannelRows(0).empty());
}

// Rows ascend, so pairs must too. With rx {5, 2}, row 5 takes the first pair, but row 2 has
// already gone by and stays empty.
TEST(ClientListTexts, RxRowsMatchRoutedChannelsInStoredOrder) {
    struct Case {
        std::array<std::uint8_t, 8> rx;
        std::array<std::uint8_t, 8> tx;
        const char* name;
        std::vector<std::string> expected;  // column 1 of rows 01..06
    } cases[] = {
        {{2, 5}, {7, 3}, "A", {"", "07@A", "", "", "03@A", ""}},
        {{5, 2}, {3, 7}, "A", {"", "", "", "", "03@A", ""}},  // out of order: first only
        {{2, 5}, {7, 3}, "", {"", "", "", "", "", ""}},       // no route name: no route
        {{1, 2, 3, 4, 5, 6, 7, 8},
         {8, 7, 6, 5, 4, 3, 2, 1},
         "Hall",
         {"08@Hall", "07@Hall", "06@Hall", "05@Hall", "04@Hall", "03@Hall"}},
    };
    for (const Case& c : cases) {
        auto rows = rxChannelRows(6, c.name, c.rx, c.tx);
        // Stops here on a wrong size, since the loop below indexes all six rows.
        ASSERT_EQ(rows.size(), 6u);
        for (int k = 0; k < 6; ++k) {
            char number[3] = {static_cast<char>('0' + (k + 1) / 10),
                              static_cast<char>('0' + (k + 1) % 10), 0};
            EXPECT_EQ(rows[k][0], number);
            EXPECT_EQ(rows[k][1], c.expected[k]) << "row " << k + 1 << " of " << c.name;
        }
    }
}

TEST(ClientListTexts, DragText) {
    EXPECT_EQ(channelDragText("03", "A"), "03@A");
}

TEST(ClientPendingPairs, DragThenDropMakesOnePair) {
    PendingPairs pairs;
    ASSERT_EQ(pairs.beginDrag(3), PendingPairs::DragStart::Started);
    EXPECT_EQ(pairs.count(), 0);  // the drop raises the count, not the drag
    EXPECT_TRUE(pairs.drop(5));
    EXPECT_EQ(pairs.count(), 1);
    EXPECT_EQ(pairs.txChannels()[0], 3);
    EXPECT_EQ(pairs.rxChannels()[0], 5);
}

TEST(ClientPendingPairs, NinthDragIsRefusedAndNothingWritesPastEight) {
    PendingPairs pairs;
    for (std::uint8_t i = 1; i <= 8; ++i) {
        ASSERT_EQ(pairs.beginDrag(i), PendingPairs::DragStart::Started);
        ASSERT_TRUE(pairs.drop(i));
    }
    EXPECT_EQ(pairs.beginDrag(9), PendingPairs::DragStart::Full);
    EXPECT_FALSE(pairs.drop(9));  // a drop with eight pending, staged or not
    EXPECT_EQ(pairs.count(), 8);
    EXPECT_EQ(pairs.txChannels()[7], 8);
    EXPECT_EQ(pairs.rxChannels()[7], 8);
}

TEST(ClientPendingPairs, DropsThatNoDragStagedAreNotPairs) {
    PendingPairs pairs;
    EXPECT_FALSE(pairs.drop(4));  // text dropped from elsewhere
    ASSERT_EQ(pairs.beginDrag(2), PendingPairs::DragStart::Started);
    // Channel 0 is refused but the staged drag survives, so the next drop still completes it.
    EXPECT_FALSE(pairs.drop(0));
    EXPECT_TRUE(pairs.drop(4));
    EXPECT_FALSE(pairs.drop(6));  // a second drop for one drag
    EXPECT_EQ(pairs.count(), 1);
}

TEST(ClientPendingPairs, ADragWithNothingPendingClearsOldChannelBytes) {
    PendingPairs pairs;
    pairs.beginDrag(7);
    pairs.drop(7);
    pairs.beginDrag(6);
    pairs.drop(6);
    pairs.resetCount();  // Set Route: count to 0, bytes kept
    EXPECT_EQ(pairs.txChannels()[1], 6);
    // The clearing happens at this drag, not at the reset: the transmit bytes go from {7, 6} to
    // {1, 0}.
    pairs.beginDrag(1);
    EXPECT_EQ(pairs.txChannels()[0], 1);
    EXPECT_EQ(pairs.txChannels()[1], 0);
}

}  // namespace
}  // namespace brisel
