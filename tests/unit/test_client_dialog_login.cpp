// The client dialog's network set-up, settings file, device lists and login, on loopback.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "client_dialog_harness.h"
#include "common/services/dialog_socket.h"
#include "common/wire/forwarding_filter.h"

namespace brisel::test {
namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ClientDialogLogin, TheLoginRoadThroughTheCurrentDevice) {
    ClientHarness h;
    FakeDevice device(h.net.device(0), "Stage", 4, 8);
    Endpoint server(h.net.server(), 7002);

    h.announce(device);
    auto rows = h.onDialog([](CBrisel_ClientDlg& d) { return d.deviceRows(); });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].columns,
              (ListRow{"1", "Stage", formatIpv4(device.address()), "1205", "", "", ""}));
    EXPECT_FALSE(h.onDialog([](CBrisel_ClientDlg& d) { return d.loginEnabled(); }));

    // Double-click: the forwarding filter, then the four transmit descriptors released.
    h.onDialog([](CBrisel_ClientDlg& d) { d.ChooseCurrentDevice(0); });
    ASSERT_TRUE(eventually([&] { return device.writeCount() >= 5; }));
    auto writes = device.registerWrites();
    ASSERT_EQ(writes.size(), 5u);
    EXPECT_EQ(writes[0].reg, kForwardingFilterRegister);
    auto filter = buildForwardingFilterBlock(kAdapterMac, h.net.lan());
    EXPECT_EQ(writes[0].data, std::vector<std::uint8_t>(filter.begin(), filter.end()));
    EXPECT_EQ(writes[0].data[10], 'p');
    EXPECT_EQ(writes[0].data[11], 'r');
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(writes[1 + i].reg, 0x0400 + 32 * i);
        EXPECT_EQ(writes[1 + i].data, std::vector<std::uint8_t>(64, 0));
    }
    h.onDialog([](CBrisel_ClientDlg& d) {
        EXPECT_TRUE(d.loginEnabled());
        EXPECT_EQ(d.deviceRows()[0].columns[4], "O");
        EXPECT_EQ(d.currentDeviceNameText(), "Stage");
    });

    // Login: 'e' leaves through the device, from the engine port, to the gateway's MAC.
    h.onDialog([&](CBrisel_ClientDlg& d) {
        d.setServerAddressField(ClientHarness::ntohlOf(server.address()));
        d.setServerPortField("7002");
        d.OnLogin();
        EXPECT_FALSE(d.loginEnabled());
    });
    auto logins = device.waitForRawSends('e');
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].destination, server.address());
    EXPECT_EQ(logins[0].destinationPort, 7002);
    EXPECT_EQ(logins[0].source, device.address());
    EXPECT_EQ(logins[0].sourcePort, h.enginePort());
    EXPECT_EQ(logins[0].destinationMac, kGatewayMac);
    ASSERT_EQ(logins[0].payload.size(), 120u);
    PeerInfo own = readPeerInfo(logins[0].payload).value();
    EXPECT_EQ(own.name, SiteName("Stage"));
    EXPECT_EQ(own.txChannelCount, 4);
    EXPECT_EQ(own.rxChannelCount, 8);
    EXPECT_EQ(own.deviceAddress, device.address());
    EXPECT_EQ(own.enginePort, h.enginePort());
    EXPECT_EQ(own.gatewayTag, (GatewayTag{0x61, 0x62, 0x63, 0x64}));
    EXPECT_EQ(readFile(h.options.settingsPath), formatIpv4(server.address()) + "\r\n7002\r\n");

    // 'g': column 5 shows the public address.
    own.publicAddress = ipv4FromOctets(198, 51, 100, 7);
    own.publicPort = 40001;
    h.toEngine(server, build(Opcode::LoginAccepted, 0, own));
    ASSERT_TRUE(h.waitOnDialog([](CBrisel_ClientDlg& d) {
        return d.deviceRows()[0].columns[5] == "198.51.100.7 : 40001";
    }));

    // 'h': the other sites, sorted without regard to case, without this site.
    h.sendList(server,
               {siteRecord("Zed", 1, 1), own, siteRecord("alpha", 2, 2), siteRecord("Mid", 3, 3)});
    ASSERT_TRUE(
        h.waitOnDialog([](CBrisel_ClientDlg& d) { return !d.remoteDevices().items.empty(); }));
    h.onDialog([](CBrisel_ClientDlg& d) {
        EXPECT_EQ(d.remoteDevices().items,
                  (std::vector<SiteName>{SiteName("alpha"), SiteName("Mid"), SiteName("Zed")}));
        EXPECT_EQ(d.ownEntry(), SiteName("Stage"));
        EXPECT_FALSE(d.loginEnabled());
    });
    EXPECT_TRUE(h.view.boxes().empty());

    // Exit while logged in: exactly one logout.
    h.onDialog([](CBrisel_ClientDlg& d) { d.OnExit(); });
    EXPECT_EQ(device.waitForRawSends('f').size(), 1u);
    EXPECT_TRUE(h.view.ended);
}

TEST(ClientDialogLogin, WithoutSettingsTheServerIsRefusedAndNothingIsWritten) {
    ClientHarness h;
    FakeDevice device(h.net.device(0), "Stage");
    h.announce(device);
    h.onDialog([](CBrisel_ClientDlg& d) {
        EXPECT_EQ(d.serverAddressField(), 0u);
        EXPECT_EQ(d.serverPortField(), "0");
        d.ChooseCurrentDevice(0);
        d.OnLogin();
    });
    EXPECT_EQ(h.view.boxes(), (std::vector<std::string>{"Invalid server's ip or port"}));
    EXPECT_FALSE(std::filesystem::exists(h.options.settingsPath));
    ASSERT_TRUE(device.settle());
    EXPECT_TRUE(device.rawSends('e').empty());
    // Exit while not logged in sends no logout.
    h.onDialog([](CBrisel_ClientDlg& d) { d.OnExit(); });
    ASSERT_TRUE(device.settle());
    EXPECT_TRUE(device.rawSends('f').empty());
}

TEST(ClientDialogLogin, SettingsFileIsWrittenOnlyWhenTheServerChanges) {
    struct Case {
        const char* before;   // the file at start
        const char* address;  // typed, or null: leave the field
        const char* port;     // typed, or null
        const char* after;    // the file after Login
        const char* box;      // the message box, or null
    } cases[] = {
        // unchanged: the file stays as it was (even with LF-only lines)
        {"203.0.113.5\n7002\n", nullptr, nullptr, "203.0.113.5\n7002\n", nullptr},
        // only the port: both lines rewritten
        {"203.0.113.5\n7002\n", nullptr, "7003", "203.0.113.5\r\n7003\r\n", nullptr},
        // a changed address of 0 is written before it is refused
        {"203.0.113.5\r\n7002\r\n", "0.0.0.0", nullptr, "0.0.0.0\r\n7002\r\n",
         "Invalid server's ip or port"},
        // a port that is no unsigned number: the framework's message, the port stays
        {"203.0.113.5\r\n7002\r\n", nullptr, "", "203.0.113.5\r\n7002\r\n",
         "Enter a positive integer."},
        // one line: port 0, refused; nothing changed, nothing written
        {"203.0.113.5\r\n", nullptr, nullptr, "203.0.113.5\r\n", "Invalid server's ip or port"},
        // a port above 16 bits is kept whole in the file; it differs from its low 16 bits,
        // so every Login writes it again
        {"203.0.113.5\n70000\n", nullptr, nullptr, "203.0.113.5\r\n70000\r\n", nullptr},
        // an address line that is no address reads as 255.255.255.255 (as inet_addr gives
        // it), which is not 0: taken, and the file stays
        {"not an address\r\n7002\r\n", nullptr, nullptr, "not an address\r\n7002\r\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        ClientHarness h({}, false);
        writeFile(h.options.settingsPath, c.before);
        h.start();
        h.onDialog([&](CBrisel_ClientDlg& d) {
            if (c.address != nullptr) {
                d.setServerAddressField(ClientHarness::ntohlOf(*parseIpv4(c.address)));
            }
            if (c.port != nullptr) d.setServerPortField(c.port);
            d.OnLogin();
        });
        EXPECT_EQ(readFile(h.options.settingsPath), c.after);
        auto boxes = h.view.boxes();
        if (c.box == nullptr) {
            EXPECT_TRUE(boxes.empty());
        } else {
            EXPECT_EQ(boxes, std::vector<std::string>{c.box});
        }
    }
}

TEST(ClientDialogLogin, ThreeUnansweredLoginsEnableLoginAgain) {
    ClientHarness h;
    FakeDevice device(h.net.device(0), "Stage");
    Endpoint server(h.net.server(), 7002);
    h.announce(device);
    h.onDialog([&](CBrisel_ClientDlg& d) {
        d.ChooseCurrentDevice(0);
        d.setServerAddressField(ClientHarness::ntohlOf(server.address()));
        d.setServerPortField("7002");
        d.OnLogin();
    });
    ASSERT_EQ(device.waitForRawSends('e').size(), 1u);
    ASSERT_TRUE(eventually([&] {
        h.clock.advance(10000);
        return h.onDialog([](CBrisel_ClientDlg& d) { return d.loginEnabled(); });
    }));
    // The third write reaches the device over UDP: it may still be on its way.
    EXPECT_EQ(device.waitForRawSends('e', 3).size(), 3u);
    EXPECT_EQ(h.view.boxes(), std::vector<std::string>{"Login failed."});
    EXPECT_EQ(h.view.icons(), std::vector<MessageIcon>{MessageIcon::Error});
}

TEST(ClientDialogLogin, DeviceListRules) {
    ClientHarness h;
    FakeDevice first(h.net.device(1), "Second");
    FakeDevice second(h.net.device(0), "First");
    FakeDevice renamed(h.net.device(1), "Renamed", 8, 8, {2, 0, 0, 0, 0, 9}, false);

    h.announce(first);
    // Login address before any current device: no cell changes.
    h.queue.post(WM_LOGIN_ADDRESS, static_cast<std::intptr_t>(ipv4FromOctets(198, 51, 100, 7)),
                 40001);
    h.onDialog([](CBrisel_ClientDlg& d) {
        EXPECT_EQ(d.deviceRows()[0].columns[5], "");
        d.ChooseCurrentDevice(0);
    });
    h.queue.post(WM_LOGIN_ADDRESS, static_cast<std::intptr_t>(ipv4FromOctets(198, 51, 100, 7)),
                 40001);
    h.queue.post(WM_LOGIN_ADDRESS, 0, 40003);
    ASSERT_TRUE(h.waitOnDialog([](CBrisel_ClientDlg& d) {
        return d.deviceRows()[0].columns[6] == "40003" &&
               d.deviceRows()[0].columns[5] == "198.51.100.7 : 40001";
    }));

    // The same address again, even with another name, and an error notice add nothing.
    h.announce(renamed);
    const std::intptr_t errorResult = *h.queue.send(
        WM_DISCOVERY_DATAGRAM, -1, reinterpret_cast<std::intptr_t>(kDiscoveryBindFailedText));
    EXPECT_EQ(errorResult, -1);
    h.onDialog([](CBrisel_ClientDlg& d) {
        ASSERT_EQ(d.deviceRows().size(), 1u);
        EXPECT_EQ(d.deviceRows()[0].columns[1], "Second");
    });

    // A new device rebuilds the list: columns 4 to 6 go empty; the current device row keeps
    // its number although the current device now stands on row 2.
    h.announce(second);
    h.onDialog([&](CBrisel_ClientDlg& d) {
        ASSERT_EQ(d.deviceRows().size(), 2u);
        EXPECT_EQ(d.deviceRows()[0].columns[1], "First");
        EXPECT_EQ(d.deviceRows()[1].columns[1], "Second");
        for (const DeviceListRow& row : d.deviceRows()) {
            EXPECT_EQ(row.columns[4], "");
            EXPECT_EQ(row.columns[5], "");
            EXPECT_EQ(row.columns[6], "");
        }
        EXPECT_EQ(d.currentDeviceRow(), 0);
        EXPECT_EQ(d.currentDevice()->name, "Second");
    });
}

TEST(ClientDialogLogin, ALongDeviceNameListsThisSiteLikeAnother) {
    ClientHarness h;
    const std::string longName(40, 'L');
    FakeDevice device(h.net.device(0), longName);
    Endpoint server(h.net.server(), 7002);
    PeerInfo own = h.logIn(device, server);
    EXPECT_EQ(own.name.str(), std::string(31, 'L'));
    h.sendList(server, {own, siteRecord("B", 1, 1)});
    ASSERT_TRUE(
        h.waitOnDialog([](CBrisel_ClientDlg& d) { return d.remoteDevices().items.size() == 2; }));
    h.onDialog([](CBrisel_ClientDlg& d) { EXPECT_FALSE(d.ownEntry().has_value()); });
}

TEST(ClientDialogLogin, BothDialogPortsTakenShowsOneMessageAndDevicesStillWork) {
    ClientHarness h({}, false);
    UdpSocket taken1;
    UdpSocket taken3;
    ASSERT_TRUE(taken1.open());
    ASSERT_TRUE(taken1.bind(h.net.lan(), kClientDialogPort));
    ASSERT_TRUE(taken3.open());
    ASSERT_TRUE(taken3.bind(h.net.lan(), kClientDialogPortAlternative));
    h.start();
    EXPECT_EQ(h.view.boxes(), std::vector<std::string>{"binding ip failure."});
    FakeDevice device(h.net.device(0), "Stage", 1, 1);
    h.announce(device);
    h.onDialog([](CBrisel_ClientDlg& d) { d.ChooseCurrentDevice(0); });
    EXPECT_TRUE(eventually([&] { return device.writeCount() >= 2; }));
}

TEST(ClientDialogLogin, TheDialogPortIs19001Else19003) {
    {
        ClientHarness h;
        EXPECT_EQ(h.onDialog([](CBrisel_ClientDlg& d) { return d.dialogSocketPort(); }), 19001);
    }
    ClientHarness h({}, false);
    UdpSocket taken;
    ASSERT_TRUE(taken.open());
    ASSERT_TRUE(taken.bind(h.net.lan(), kClientDialogPort));
    h.start();
    EXPECT_EQ(h.onDialog([](CBrisel_ClientDlg& d) { return d.dialogSocketPort(); }), 19003);
    EXPECT_TRUE(h.view.boxes().empty());
}

TEST(DialogSocket, EveryWaitingDatagramIsReadOnItsOwnNotification) {
    TestNet net;
    MessageQueue queue;
    DialogSocket socket;
    const std::uint16_t ports[] = {0};
    ASSERT_TRUE(socket.open(net.lan(), ports));
    int notifications = 0;
    std::vector<std::size_t> sizes;
    queue.setHandler([&](Message& m) -> std::intptr_t {
        EXPECT_EQ(m.id, WM_DIALOG_SOCKET);
        EXPECT_EQ(m.lParam & 0xFFFF, kFdRead);
        ++notifications;
        std::array<std::uint8_t, 512> buffer{};
        ReceiveResult r = socket.receive(buffer);
        if (r.received()) sizes.push_back(r.byteCount);
        return 0;
    });
    ASSERT_TRUE(socket.startReadNotifications(queue, WM_DIALOG_SOCKET));
    Endpoint sender(net.at(50), 0);
    const std::uint8_t one[3] = {1, 2, 3};
    const std::uint8_t two[5] = {1, 2, 3, 4, 5};
    sender.sendTo(net.lan(), socket.localPort(), one);
    sender.sendTo(net.lan(), socket.localPort(), two);
    ASSERT_TRUE(eventually([&] {
        queue.dispatchPending();
        return sizes.size() == 2;
    }));
    EXPECT_EQ(notifications, 2);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 5}));
    socket.close();
}

}  // namespace
}  // namespace brisel::test
