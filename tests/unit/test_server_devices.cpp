// The server's device list and the choice of its relay device.
#include <gtest/gtest.h>

#include <fstream>

#include "server/relay_choice_file.h"
#include "server_test_support.h"

namespace brisel {
namespace {

using namespace brisel::test;

// Only a full-length announcement from an address not yet listed adds a row. The row count is
// checked after each kind of input, so a wrongly accepted datagram shows up at once.
TEST(ServerDevices, AnnouncementsBuildTheDeviceList) {
    DialogBed bed;
    ASSERT_TRUE(bed.dialog->OnInitDialog());
    const std::uint32_t first = ipv4FromOctets(192, 168, 1, 120);
    const std::uint32_t second = ipv4FromOctets(192, 168, 1, 101);

    bed.announce(first, "Stage Left", kRelayMac);
    ASSERT_EQ(bed.dialog->deviceRows().size(), 1u);
    // All columns are compared as text. The ID is "ID-" plus the announced name, and the last
    // column stays empty until the row's device is made the relay device.
    EXPECT_EQ(bed.dialog->deviceRows()[0].columns,
              (std::array<std::string, 6>{"1", "ID-Stage Left", "Stage Left", "192.168.1.120",
                                          "1205", ""}));

    bed.announce(first, "Renamed", kRelayMac);     // known address: first record stays
    bed.announce(second, "Short", kRelayMac, 87);  // not 88 bytes
    ASSERT_EQ(bed.dialog->deviceRows().size(), 1u);
    EXPECT_EQ(bed.dialog->deviceRows()[0].columns[2], "Stage Left");

    // With -1 as the first parameter, the second carries a pointer to a message text instead of an
    // announcement. The handler answers -1 and adds no row, which the count of two further down
    // confirms.
    const char* text = "JoinGroup failed!\n";
    EXPECT_EQ(*bed.queue.send(WM_DISCOVERY_DATAGRAM, -1, reinterpret_cast<std::intptr_t>(text)),
              -1);

    // This address was refused above only because of its length. It is accepted now, so a refused
    // datagram must not leave the address behind as a known one.
    bed.announce(second, "Stage Right", kRelayMac);
    ASSERT_EQ(bed.dialog->deviceRows().size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(bed.dialog->deviceRows()[i].columns[0], std::to_string(i + 1));
    }
}

std::vector<std::uint8_t> expectedSetupFrame(const MacAddress& mac, std::uint32_t lan) {
    std::vector<std::uint8_t> f = {'q', 'z', 'v', 't', 'r', 'w'};
    // Appends to the frame through the captured reference, so the order of the calls below is the
    // order of the words in the frame. The comparison is byte for byte and fails if two calls are
    // swapped.
    auto word = [&](std::uint16_t reg, std::uint8_t hi, std::uint8_t lo) {
        f.insert(f.end(), {static_cast<std::uint8_t>(reg >> 8), static_cast<std::uint8_t>(reg),
                           0x80, 0x00, 0x00, 0x00, hi, lo});
    };
    word(0x0006, 0x00, 0x20);
    word(0x0022, 0xFF, 0xFF);
    word(0x0023, 0xFF, 0xFF);
    // A register holds two bytes, so the MAC takes three registers and the LAN address the two
    // after them, in both cases with the leading bytes first.
    word(0x001A, mac[0], mac[1]);
    word(0x001B, mac[2], mac[3]);
    word(0x001C, mac[4], mac[5]);
    word(0x001D, ipv4Octet(lan, 0), ipv4Octet(lan, 1));
    word(0x001E, ipv4Octet(lan, 2), ipv4Octet(lan, 3));
    return f;
}

// One choice is expected to produce 17 frames: the set-up frame first, then 16 block writes of
// zeros. The test also checks what the dialog remembers about the device afterwards.
TEST(ServerDevices, ChoosingTheRelayDeviceSendsTheSetUpFrameAndSixteenClears) {
    DialogBed bed;
    ASSERT_TRUE(bed.dialog->OnInitDialog());
    FakeDevice device;
    bed.announce(device.address(), "Relay", kRelayMac);

    bed.dialog->onDeviceDoubleClick(0);
    ASSERT_TRUE(device.collect(17));
    ASSERT_EQ(device.frames[0].size(), 70u);
    // The frame carries the MAC and LAN address of the server's own adapter, not those the device
    // announced.
    EXPECT_EQ(device.frames[0], expectedSetupFrame(kAdapterMac, ipv4FromOctets(192, 168, 1, 10)));
    for (std::size_t i = 0; i < 16; ++i) {
        const auto [reg, data] = FakeDevice::block(device.frames[1 + i]);
        // Each block clears 128 bytes, which is 64 registers of two bytes, so the next block
        // starts 64 registers further on. The starts run from 0x0400 over 0x0440 to 0x07C0, which
        // leaves no gap up to 0x07FF.
        EXPECT_EQ(reg, 0x0400 + 64 * i);
        EXPECT_EQ(data, std::vector<std::uint8_t>(128, 0));
    }
    EXPECT_EQ(device.registers[0x0006], 0x0020);
    EXPECT_EQ(device.registers[0x001D], 0xC0A8);  // 192.168
    EXPECT_EQ(bed.dialog->deviceRows()[0].columns[5], "O");
    EXPECT_EQ(bed.dialog->relayDeviceAddressNet(), device.address());
    EXPECT_EQ(bed.dialog->relayDeviceMac(), kRelayMac);
    EXPECT_EQ(bed.dialog->relaySlots().relayDevice(), (RelayDevice{device.address(), kRelayMac}));

    // Again: every step again.
    bed.dialog->onDeviceDoubleClick(0);
    // The fake device keeps the earlier frames, so the total is 2 * 17 = 34 and index 17 is the
    // set-up frame of the second round.
    ASSERT_TRUE(device.collect(34));
    EXPECT_EQ(device.frames[17], device.frames[0]);

    // A new device rebuilds the list: the mark goes, the relay device stays.
    bed.announce(ipv4FromOctets(192, 168, 1, 250), "Other", kGatewayMac);
    for (const DeviceRow& row : bed.dialog->deviceRows()) EXPECT_EQ(row.columns[5], "");
    EXPECT_EQ(bed.dialog->relayDeviceAddressNet(), device.address());
}

TEST(ServerDevices, DoubleClickOffTheRowsDoesNothing) {
    DialogBed bed;
    ASSERT_TRUE(bed.dialog->OnInitDialog());
    FakeDevice device;
    bed.announce(device.address(), "Relay", kRelayMac);
    // The list has one row, so -1 lies just before the valid indexes and 1 just after them. The
    // message below takes the same check through the queue, with 7 as the row.
    bed.dialog->onDeviceDoubleClick(-1);
    bed.dialog->onDeviceDoubleClick(1);
    bed.queue.send(WM_NOTIFY, IDC_DEVICE_LIST, 7);
    EXPECT_TRUE(device.quiet());
    EXPECT_EQ(bed.dialog->relayDeviceAddressNet(), 0u);
    EXPECT_EQ(bed.dialog->deviceRows()[0].columns[5], "");
}

TEST(ServerDevices, WithoutAnAdapterTheFrameCarriesZeros) {
    DialogBed bed;
    // The adapters have to be gone before OnInitDialog, because the network set-up happens there.
    bed.network.list.clear();
    ASSERT_TRUE(bed.dialog->OnInitDialog());
    FakeDevice device;
    bed.announce(device.address(), "Relay", kRelayMac);
    bed.queue.send(WM_NOTIFY, IDC_DEVICE_LIST, 0);
    ASSERT_TRUE(device.collect(1));
    // Only registers 0x001A to 0x001E turn to zero; the first three words of the frame do not
    // depend on the adapter. Choosing a device still works without one.
    EXPECT_EQ(device.frames[0], expectedSetupFrame(MacAddress{}, 0));
}

// The ID is stored as two hex digits per byte, so 49 44 2d stands for "ID-". The MAC has to equal
// kRelayMac, or the first case of the table below could not match.
const std::string kStoredRelay = "id 49442d52656c6179\nmac 02:00:5e:10:02:64\n";  // ID-Relay

// Writes the bytes unchanged, so malformed contents can be stored too. Call it before
// OnInitDialog, which takes up the stored choice.
void store(const DialogBed& bed, const std::string& bytes) {
    std::ofstream out(bed.dir() / kRelayChoiceFileName, std::ios::binary);
    out << bytes;
}

// Another device announces itself, then the one at the fake device's address: only the
// stored device (its ID and its MAC) is programmed, row-marked and made the relay device.
TEST(ServerDevices, TheStoredRelayDeviceIsChosenAgainAsSoonAsItAnnouncesItself) {
    // Folder puts a directory where the file should be, so that the path exists but cannot be read
    // as a file.
    enum class Stored { Bytes, Nothing, Folder };
    const struct {
        const char* what;
        Stored stored;
        std::string bytes;
        std::string announcedName;  // announced with the ID "ID-" + name
        MacAddress announcedMac;
        bool chosen;
    } cases[] = {
        {"the stored device", Stored::Bytes, kStoredRelay, "Relay", kRelayMac, true},
        {"another ID at its address", Stored::Bytes, kStoredRelay, "Spare", kRelayMac, false},
        {"another MAC at its address", Stored::Bytes, kStoredRelay, "Relay", kGatewayMac, false},
        {"no state file", Stored::Nothing, "", "Relay", kRelayMac, false},
        {"a malformed state file", Stored::Bytes, "id 4944\nmac 02:00:5e\n", "Relay", kRelayMac,
         false},
        {"an unreadable state file", Stored::Folder, "", "Relay", kRelayMac, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DialogBed bed;
        if (c.stored == Stored::Bytes) store(bed, c.bytes);
        if (c.stored == Stored::Folder) {
            std::filesystem::create_directory(bed.dir() / kRelayChoiceFileName);
        }
        ASSERT_TRUE(bed.dialog->OnInitDialog());
        FakeDevice device;
        // This device differs from the stored one in ID and MAC, so it must not end the wait or
        // become the relay device in any case.
        bed.announce(processLoopback(10), "Other", kAdapterMac);
        EXPECT_EQ(bed.dialog->relayDeviceAddressNet(), 0u);
        bed.announce(device.address(), c.announcedName, c.announcedMac);
        // The row is looked up by ID and MAC, so the check of the marks below does not depend on
        // where the list places the device.
        const auto row = bed.dialog->devices().rowOf("ID-" + c.announcedName, c.announcedMac);
        ASSERT_TRUE(row.has_value());

        if (c.chosen) {
            ASSERT_TRUE(device.collect(17));
            EXPECT_EQ(device.frames[0],
                      expectedSetupFrame(kAdapterMac, ipv4FromOctets(192, 168, 1, 10)));
            for (std::size_t i = 0; i < 16; ++i) {
                EXPECT_EQ(FakeDevice::block(device.frames[1 + i]).first, 0x0400 + 64 * i);
            }
            EXPECT_EQ(bed.dialog->relayDeviceAddressNet(), device.address());
            EXPECT_EQ(bed.dialog->relayDeviceMac(), kRelayMac);
            EXPECT_EQ(bed.dialog->relaySlots().relayDevice(),
                      (RelayDevice{device.address(), kRelayMac}));
            // Once the stored device has been chosen, the dialog waits for none.
            EXPECT_EQ(bed.dialog->awaitedRelayDevice(), std::nullopt);
        } else {
            EXPECT_TRUE(device.quiet());
            EXPECT_EQ(bed.dialog->relayDeviceAddressNet(), 0u);
        }
        for (std::size_t i = 0; i < bed.dialog->deviceRows().size(); ++i) {
            EXPECT_EQ(bed.dialog->deviceRows()[i].columns[5], c.chosen && i == *row ? "O" : "");
        }
    }
}

// A double-click stores its device and ends the wait for the stored one.
TEST(ServerDevices, ADoubleClickStoresItsDeviceInsteadOfTheAwaitedOne) {
    DialogBed bed;
    store(bed, kStoredRelay);
    ASSERT_TRUE(bed.dialog->OnInitDialog());
    // Makes sure that a wait is really under way; without it the check after the double-click
    // would prove nothing.
    ASSERT_TRUE(bed.dialog->awaitedRelayDevice().has_value());
    const std::uint32_t spare = processLoopback(10);  // nobody listens there
    bed.announce(spare, "Spare", kGatewayMac);
    bed.dialog->onDeviceDoubleClick(0);
    EXPECT_EQ(bed.dialog->awaitedRelayDevice(), std::nullopt);
    // Reads the choice back from disk, which shows that the double-click itself replaced the
    // stored device and not just the value in memory.
    EXPECT_EQ(readRelayChoiceFile(bed.dir() / kRelayChoiceFileName).choice,
              (RelayChoice{"ID-Spare", kGatewayMac}));

    FakeDevice device;  // the device stored before: it comes too late
    bed.announce(device.address(), "Relay", kRelayMac);
    EXPECT_TRUE(device.quiet());
    EXPECT_EQ(bed.dialog->relayDeviceAddressNet(), spare);
}

}  // namespace
}  // namespace brisel
