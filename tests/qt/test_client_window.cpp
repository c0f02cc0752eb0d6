// The client window: the form in dialog units, the list columns, captions and enabled states
// along the login road, the device list double-click, the remote site choice, message boxes,
// the About box and the ways the dialog ends.
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QShortcut>
#include <QToolTip>

#include "client/qt/about_box.h"
#include "client/qt/report_list.h"
#include "client_window_bed.h"
#include "common/wire/forwarding_filter.h"
#include "common/qt/dialog_units.h"
#include "common/wire/stream_descriptor.h"

namespace brisel::test {
namespace {

QString text(QWidget* w) {
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
    return {};
}

QStringList headerTitles(const QTableWidget& list) {
    QStringList titles;
    for (int c = 0; c < list.columnCount(); ++c) titles << list.horizontalHeaderItem(c)->text();
    return titles;
}

QStringList labels(const ClientWindow& window) {
    QStringList out;
    for (QLabel* l : window.findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) out << l->text();
    return out;
}

TEST(ClientWindow, FormInDialogUnitsWithCaptionsAndStartingStates) {
    WindowBed bed;
    ClientWindow& w = bed.window;
    EXPECT_EQ(w.windowTitle(), QStringLiteral("Orvel_Client v1.93"));
    EXPECT_FALSE(w.windowIcon().isNull());

    // Every control at its place converted with the font's metrics; the window not resizable.
    const DialogUnits du(w.font());
    EXPECT_EQ(w.size(), du.toPixels(QSize(534, 445)));
    EXPECT_EQ(w.minimumSize(), w.maximumSize());
    struct Place {
        int id;
        QRect units;
    };
    const Place places[] = {
        {1000, {22, 24, 82, 14}},    {1018, {110, 24, 28, 14}},  {1004, {22, 53, 82, 14}},
        {1020, {110, 53, 29, 14}},   {1003, {24, 82, 51, 21}},   {2, {81, 82, 51, 21}},
        {1006, {21, 130, 110, 57}},  {1021, {21, 191, 110, 14}}, {1007, {46, 221, 55, 20}},
        {1010, {46, 271, 55, 21}},   {1011, {46, 300, 55, 21}},  {1009, {147, 24, 368, 75}},
        {1013, {149, 130, 172, 292}}};
    for (const Place& p : places) {
        QWidget* c = w.control(p.id);
        ASSERT_NE(c, nullptr) << p.id;
        EXPECT_EQ(c->geometry(), du.toPixels(p.units)) << p.id;
    }
    // Combo boxes: placed by the form, as high as their style makes them.
    for (auto [id, units] :
         {std::pair{1019, QRect(30, 381, 76, 50)}, std::pair{1015, QRect(220, 112, 100, 79)},
          std::pair{1012, QRect(411, 112, 104, 85)}}) {
        QWidget* c = w.control(id);
        ASSERT_NE(c, nullptr) << id;
        EXPECT_EQ(c->pos(), du.toPixels(units).topLeft()) << id;
        EXPECT_EQ(c->width(), du.toPixels(units).width()) << id;
    }

    EXPECT_EQ(text(w.control(1003)), QStringLiteral("Login"));
    EXPECT_EQ(text(w.control(2)), QStringLiteral("Exit"));
    EXPECT_EQ(text(w.control(1007)), QStringLiteral("P2P Connect"));
    EXPECT_EQ(text(w.control(1010)), QStringLiteral("Set Route"));
    EXPECT_EQ(text(w.control(1011)), QStringLiteral("Clear Route"));
    EXPECT_FALSE(w.control(1003)->isEnabled());
    EXPECT_FALSE(w.control(1007)->isEnabled());
    EXPECT_TRUE(w.control(2)->isEnabled());
    EXPECT_TRUE(w.control(1010)->isEnabled());
    for (int id : {1004, 1020, 1021}) {
        EXPECT_TRUE(qobject_cast<QLineEdit*>(w.control(id))->isReadOnly()) << id;
    }
    EXPECT_FALSE(w.serverPortEdit()->isReadOnly());
    EXPECT_EQ(labels(w),
              (QStringList{"Server IP / Port", "Current Device", "Remote Devices :", "Clock Mode",
                           "Select  the TX device", "Select the RX device"}));

    // The clock mode combo's three items; the initialisation chose "Interpolation".
    QComboBox& clock = *w.clockModeCombo();
    ASSERT_EQ(clock.count(), 3);
    EXPECT_EQ(clock.itemText(0), QStringLiteral("Normal"));
    EXPECT_EQ(clock.itemText(1), QStringLiteral("Interpolation"));
    EXPECT_EQ(clock.itemText(2), QStringLiteral("Recovery Clock"));
    EXPECT_EQ(clock.currentIndex(), 1);

    // Without a settings file: 0.0.0.0 and 0; the engine port drawn from 14340..14399.
    EXPECT_EQ(w.serverAddressEdit()->text(), QStringLiteral("0.0.0.0"));
    EXPECT_EQ(w.serverPortEdit()->text(), QStringLiteral("0"));
    const int enginePort = text(w.control(1020)).toInt();
    EXPECT_EQ(enginePort, bed.dialog->engine().port());
    EXPECT_GE(enginePort, 14340);
    EXPECT_LE(enginePort, 14399);
    EXPECT_TRUE(bed.boxes.seen.empty());
}

TEST(ClientWindow, ColumnsAreTheAverageCharacterWidthTimesTheTitleLength) {
    WindowBed bed;
    ClientWindow& w = bed.window;
    const int u = w.averageCharWidth();
    EXPECT_EQ(u, QFontMetrics(w.font()).averageCharWidth());
    ASSERT_GT(u, 0);

    struct Expected {
        QTableWidget* list;
        QStringList titles;
        std::vector<int> characters;
    };
    const Expected lists[] = {
        {w.deviceList(),
         {"   No  ", "        Device Name      ", "          IP         ", "   Ver   ", " Status ",
          "    Login IP:Port    ", " P2P Port   "},
         {7, 25, 21, 9, 8, 21, 12}},
        {w.txChannelList(), {"   No     ", "       Tx Channels       "}, {10, 25}},
        {w.dropList(), {"   Rx Channels  ", "         Connect to          "}, {16, 29}},
    };
    for (const Expected& e : lists) {
        EXPECT_EQ(headerTitles(*e.list), e.titles);
        for (std::size_t c = 0; c < e.characters.size(); ++c) {
            EXPECT_EQ(e.list->columnWidth(static_cast<int>(c)), u * e.characters[c])
                << e.titles[static_cast<int>(c)].toStdString();
        }
        EXPECT_EQ(e.list->horizontalHeader()->defaultAlignment() & Qt::AlignHCenter,
                  Qt::AlignHCenter);
    }
    EXPECT_TRUE(w.deviceList()->showGrid());
    EXPECT_EQ(w.txChannelList()->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_TRUE(w.txChannelList()->horizontalHeader()->sectionsMovable());

    // The RX channel list: from 50 pixels right of the TX channel list to the right edge of the
    // RX device combo, as high as the TX channel list.
    const QRect tx = w.txChannelList()->geometry();
    const QRect rxCombo = w.rxDeviceCombo()->geometry();
    const QRect drop = w.dropList()->geometry();
    EXPECT_EQ(w.control(10234), w.dropList());
    EXPECT_EQ(drop.left(), tx.left() + tx.width() + 50);
    EXPECT_EQ(drop.left() + drop.width(), rxCombo.left() + rxCombo.width());
    EXPECT_EQ(drop.top(), tx.top());
    EXPECT_EQ(drop.height(), tx.height());
    EXPECT_TRUE(w.dropList()->isVisible());
    EXPECT_TRUE(w.dropList()->acceptDrops());
}

TEST(ClientWindow, LoginRoadCaptionsAndEnabledStates) {
    WindowBed bed;
    ClientWindow& w = bed.window;
    FakeDevice device(bed.net.device(0), "Stage", 4, 8);
    Endpoint server(bed.net.server(), 7002);

    // An announcement from the listener's thread: the row appears; Login stays disabled.
    bed.announce(device);
    ASSERT_EQ(w.deviceList()->rowCount(), 1);
    EXPECT_EQ(cellText(*w.deviceList(), 0, 0), "1");
    EXPECT_EQ(cellText(*w.deviceList(), 0, 1), "Stage");
    EXPECT_EQ(cellText(*w.deviceList(), 0, 2), formatIpv4(device.address()));
    EXPECT_EQ(cellText(*w.deviceList(), 0, 3), "1205");
    EXPECT_EQ(w.deviceList()->item(0, 0)->data(Qt::UserRole).toUInt(), device.address());
    EXPECT_FALSE(w.loginButton()->isEnabled());

    // A double-click below the last row does nothing (the device hears nothing before the
    // writes of the double-click on the row, below).
    bed.doubleClickDeviceRow(5);
    EXPECT_FALSE(w.loginButton()->isEnabled());

    // Double-click on the row: the current device, its forwarding filter, Login enabled, then
    // its four transmit descriptors released; the last of them arrives last.
    bed.doubleClickDeviceRow(0);
    EXPECT_EQ(cellText(*w.deviceList(), 0, 4), "O");
    EXPECT_EQ(text(w.control(1004)), QStringLiteral("Stage"));
    EXPECT_TRUE(w.loginButton()->isEnabled());
    ASSERT_TRUE(waitFor([&] { return !device.writesTo(transmitDescriptorRegister(3)).empty(); }));
    EXPECT_EQ(device.writeCount(), 5u);
    EXPECT_EQ(device.registerWrites().front().reg, kForwardingFilterRegister);

    // Login with no server typed: the message box, nothing sent, Login still enabled.
    QTest::mouseClick(w.loginButton(), Qt::LeftButton);
    ASSERT_EQ(bed.boxes.seen.size(), 1u);
    EXPECT_EQ(bed.boxes.seen[0].text, QStringLiteral("Invalid server's ip or port"));
    EXPECT_EQ(bed.boxes.seen[0].title, QStringLiteral("Brisel_Client"));
    EXPECT_EQ(bed.boxes.seen[0].icon, QMessageBox::NoIcon);
    EXPECT_EQ(bed.boxes.seen[0].buttons, QStringList{"OK"});
    EXPECT_TRUE(w.loginButton()->isEnabled());

    // The server typed into the fields, Login: 'e' through the device, Login disabled. The
    // device hears that 'e' first: the Login without a server sent nothing before it.
    bed.typeServer(server.address(), server.port());
    EXPECT_EQ(w.serverAddressEdit()->text(), QString::fromStdString(formatIpv4(server.address())));
    QTest::mouseClick(w.loginButton(), Qt::LeftButton);
    std::vector<RawSend> logins;
    ASSERT_TRUE(waitFor([&] {
        logins = device.rawSends('e');
        return !logins.empty() && logins.back().destination == server.address();
    }));
    EXPECT_EQ(logins.size(), 1u);
    EXPECT_FALSE(w.loginButton()->isEnabled());
    EXPECT_EQ(bed.dialog->serverPort(), 7002u);

    // 'g': the login address in column 5 of the current device's row.
    PeerInfo own = readPeerInfo(device.rawSends('e').back().payload).value();
    own.publicAddress = ipv4FromOctets(198, 51, 100, 7);
    own.publicPort = 40001;
    bed.toEngine(server, build(Opcode::LoginAccepted, 0, own));
    ASSERT_TRUE(waitFor([&] { return cellText(*w.deviceList(), 0, 5) == "198.51.100.7 : 40001"; }));
    EXPECT_FALSE(w.loginButton()->isEnabled());
    // The own address cell and the current device's field carry what kind of NAT the site is
    // behind (the server saw another port than the engine's), what that rests on and means.
    ASSERT_TRUE(waitFor([&] { return !w.deviceList()->item(0, 5)->toolTip().isEmpty(); }));
    const QString natTip = w.deviceList()->item(0, 5)->toolTip();
    EXPECT_TRUE(natTip.startsWith(
        QStringLiteral("NAT: new port, per destination not yet seen\nSeen: the server sees this "
                       "site at 198.51.100.7:40001, sent from the engine port ")))
        << natTip.toStdString();
    EXPECT_TRUE(natTip.contains(QStringLiteral("\nFor direct links: ")));
    EXPECT_EQ(w.control(1004)->toolTip(), natTip);
    QToolTip::showText(w.deviceList()->viewport()->mapToGlobal(cellCentre(*w.deviceList(), 0, 5)),
                       natTip, w.deviceList()->viewport());
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->inherits("QTipLabel") && top->isVisible()) {
            saveScreenshot(*top, QStringLiteral("client_window_nat_tooltip"));
        }
    }
    saveScreenshot(w, QStringLiteral("client_window_logged_in"));
    QToolTip::hideText();

    // The client list: the other sites sorted, this site left out.
    bed.sendList(server,
                 {siteRecord("Zeta", bed.net.peer(1), 40003), own,
                  siteRecord("Alpha", bed.net.peer(0), 40002, bed.net.at(30), 8, 8)},
                 2);
    EXPECT_EQ(w.remoteDeviceList()->item(0)->text(), QStringLiteral("Alpha"));
    EXPECT_EQ(w.remoteDeviceList()->item(1)->text(), QStringLiteral("Zeta"));
    // Each site's tooltip says what its link is doing: nothing yet.
    EXPECT_EQ(w.remoteDeviceList()->item(1)->toolTip(),
              QStringLiteral("Zeta | none | - | rtt - | jitter - | heard - | probes 0"));
    EXPECT_FALSE(w.connectButton()->isEnabled());
    EXPECT_EQ(w.txChannelList()->rowCount(), 0);

    // Choosing a remote site: this site transmits, Alpha receives; P2P Connect enabled.
    bed.clickRemote(0);
    EXPECT_EQ(bed.dialog->selectedPeer(), SiteName("Alpha"));
    EXPECT_TRUE(w.connectButton()->isEnabled());
    EXPECT_EQ(w.connectButton()->text(), QStringLiteral("P2P Connect"));
    EXPECT_EQ(text(w.control(1021)),
              QString::fromStdString(formatIpv4(bed.net.peer(0)) + " : 40002"));
    ASSERT_EQ(w.txDeviceCombo()->count(), 2);
    EXPECT_EQ(w.txDeviceCombo()->itemText(0), QStringLiteral("Stage"));
    EXPECT_EQ(w.txDeviceCombo()->currentText(), QStringLiteral("Stage"));
    EXPECT_EQ(w.rxDeviceCombo()->currentText(), QStringLiteral("Alpha"));
    ASSERT_EQ(w.txChannelList()->rowCount(), 4);
    EXPECT_EQ(cellText(*w.txChannelList(), 2, 0), "3");
    EXPECT_EQ(cellText(*w.txChannelList(), 2, 1), "03");
    ASSERT_EQ(w.dropList()->rowCount(), 8);
    EXPECT_EQ(cellText(*w.dropList(), 4, 0), "05");
    EXPECT_EQ(cellText(*w.dropList(), 4, 1), "");

    // Choosing Alpha as the transmitting site swaps the receiving side to this site.
    w.txDeviceCombo()->setCurrentIndex(1);
    emit w.txDeviceCombo()->activated(1);
    EXPECT_EQ(bed.dialog->txSelection(), SiteName("Alpha"));
    EXPECT_EQ(bed.dialog->rxSelection(), SiteName("Stage"));
    EXPECT_EQ(w.rxDeviceCombo()->currentText(), QStringLiteral("Stage"));
    EXPECT_EQ(w.txChannelList()->rowCount(), 8);

    // The clock mode combo reaches the dialog.
    w.clockModeCombo()->setCurrentIndex(2);
    emit w.clockModeCombo()->activated(2);
    EXPECT_EQ(bed.dialog->clockMode(), 2);
}

TEST(ClientWindow, LoginFailedShowsTheErrorIconAndEnablesLoginAgain) {
    WindowBed bed;
    FakeDevice device(bed.net.device(0), "Stage", 4, 8);
    bed.announce(device);
    bed.doubleClickDeviceRow(0);
    bed.typeServer(bed.net.server(), 7002);
    QTest::mouseClick(bed.window.loginButton(), Qt::LeftButton);
    ASSERT_FALSE(bed.window.loginButton()->isEnabled());

    // The engine's login thread posts 1041 after its third unanswered try.
    bed.boxes.onOpen = [](QWidget* box) {
        saveScreenshot(*box, QStringLiteral("client_login_failed_box"));
    };
    bed.fromWorker([&] { bed.queue.post(WM_LOGIN_FAILED); });
    ASSERT_TRUE(waitFor([&] { return !bed.boxes.seen.empty(); }));
    const SeenBox& box = bed.boxes.seen.back();
    EXPECT_TRUE(box.isMessageBox);
    EXPECT_EQ(box.text, QStringLiteral("Login failed."));
    EXPECT_EQ(box.title, QStringLiteral("Brisel_Client"));
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.buttons, QStringList{"OK"});
    EXPECT_TRUE(bed.window.loginButton()->isEnabled());
}

// Names from the network (a device's announcement, the server's list) carry a line end and ESC
// bytes: the device list, the remote device list and the combos show them escaped.
TEST(ClientWindow, NamesFromTheNetworkShowEscaped) {
    WindowBed bed;
    FakeDevice device(bed.net.device(0), "Stage", 4, 8);
    Endpoint server(bed.net.server(), 7002);
    PeerInfo own = bed.logIn(device, server);
    FakeDevice other(bed.net.device(1), "Left\x1b[31m", 2, 2);
    bed.announce(other);
    EXPECT_TRUE(waitFor([&] { return bed.deviceRow("Left\\x1b[31m") >= 0; }));

    bed.sendList(server, {own, siteRecord("\nAlpha\x1b[2J", bed.net.peer(0), 40002)}, 1);
    const QString shown = QStringLiteral("\\x0aAlpha\\x1b[2J");
    EXPECT_EQ(bed.window.remoteDeviceList()->item(0)->text(), shown);
    bed.clickRemote(0);
    EXPECT_TRUE(waitFor([&] { return bed.window.txDeviceCombo()->findText(shown) >= 0; }));
    EXPECT_GE(bed.window.rxDeviceCombo()->findText(shown), 0);
}

TEST(ClientWindow, ConnectCaptionFollowsTheEngine) {
    WindowBed bed;
    FakeDevice device(bed.net.device(0), "Stage", 4, 8);
    Endpoint server(bed.net.server(), 7002);
    PeerInfo own = bed.logIn(device, server);
    const PeerInfo alpha = siteRecord("Alpha", bed.net.peer(0), 40002);
    bed.sendList(server, {own, alpha}, 1);
    bed.clickRemote(0);
    ASSERT_TRUE(bed.window.connectButton()->isEnabled());

    // Alpha asks for a link (its connect request through the server), then Alpha's probe twice
    // (1030 twice from the engine): "Disconnect" once; Alpha's disconnect (1040) back to "P2P
    // Connect".
    bed.toEngine(server, build(Opcode::ConnectRequest, kReachModeLan, alpha));
    Endpoint peer(bed.net.peer(0), 0);
    bed.toEngine(peer, build(Opcode::Probe, 0, alpha));
    bed.toEngine(peer, build(Opcode::Probe, 0, alpha));
    ASSERT_TRUE(waitFor([&] { return bed.countHandled(WM_PEER_CONNECTED) == 2; }));
    EXPECT_EQ(bed.window.connectButton()->text(), QStringLiteral("Disconnect"));
    bed.toEngine(peer, build(Opcode::Disconnect, 0, alpha));
    ASSERT_TRUE(waitFor([&] { return bed.countHandled(WM_PEER_DISCONNECTED) == 1; }));
    EXPECT_EQ(bed.window.connectButton()->text(), QStringLiteral("P2P Connect"));
    EXPECT_FALSE(bed.dialog->peerConnected());
}

// The first reported failure of a connect keeps its plain box; a repeated one says why and asks,
// with Yes and No, whether routes with the site use the relay. No leaves the choice as it was.
TEST(ClientWindow, ARepeatedConnectFailureAsksAboutTheRelay) {
    WindowBed bed;
    FakeDevice device(bed.net.device(0), "Stage", 4, 8);
    Endpoint server(bed.net.server(), 7002);
    PeerInfo own = bed.logIn(device, server);
    // Alpha's public address 0: a connect towards it fails at once.
    bed.sendList(server, {own, siteRecord("Alpha", 0, 40002)}, 1);
    bed.clickRemote(0);
    const auto reportedFailure = [&](std::size_t boxes) {
        bed.fromWorker([&] {
            for (int i = 0; i <= kConnectRetries; ++i) bed.queue.post(WM_PEER_CONNECT_FAILED);
        });
        return waitFor([&] { return bed.boxes.seen.size() == boxes; });
    };
    const std::size_t before = bed.boxes.seen.size();
    ASSERT_TRUE(reportedFailure(before + 1));
    EXPECT_EQ(bed.boxes.seen.back().text, QStringLiteral("Failed to connec to Alpha"));
    EXPECT_EQ(bed.boxes.seen.back().buttons, QStringList{"OK"});

    bed.boxes.onOpen = [](QWidget* box) {
        saveScreenshot(*box, QStringLiteral("client_use_relay_question"));
    };
    ASSERT_TRUE(reportedFailure(before + 2));
    const SeenBox& box = bed.boxes.seen.back();
    EXPECT_TRUE(box.isMessageBox);
    EXPECT_EQ(box.icon, QMessageBox::Question);
    EXPECT_EQ(box.buttons.size(), 2);
    EXPECT_TRUE(box.text.startsWith(
        QString::fromStdString(bed.dialog->linkFailureText(SiteName("Alpha")))));
    EXPECT_TRUE(box.text.endsWith(QStringLiteral("\n\nUse the relay for routes with Alpha?")))
        << box.text.toStdString();
    EXPECT_EQ(bed.dialog->selectedPeer(), SiteName("Alpha"));

    // A connect that fails in the engine: the site's tooltip says the link failed, and why.
    bed.boxes.onOpen = nullptr;
    QTest::mouseClick(bed.window.connectButton(), Qt::LeftButton);
    const QString why = QStringLiteral("\nWhy: ") +
                        QString::fromStdString(bed.dialog->linkFailureText(SiteName("Alpha")));
    ASSERT_TRUE(waitFor([&] {
        const QString tip = bed.window.remoteDeviceList()->item(0)->toolTip();
        return tip.startsWith(QStringLiteral("Alpha | failed | ")) && tip.endsWith(why);
    })) << bed.window.remoteDeviceList()->item(0)->toolTip().toStdString();
}

TEST(ClientWindow, ReconnectTimerRunsOnTheGuiThread) {
    WindowBed bed;
    FakeDevice device(bed.net.device(0), "Stage", 4, 8);
    Endpoint server(bed.net.server(), 7002);
    PeerInfo own = bed.logIn(device, server);
    bed.sendList(server, {own, siteRecord("Alpha", bed.net.peer(0), 40002)}, 1);
    bed.clickRemote(0);
    const std::uint16_t firstPort = bed.dialog->engine().port();

    // A failed attempt: a new engine port, a new login, and the 200 ms timer.
    bed.fromWorker([&] { bed.queue.post(WM_PEER_CONNECT_FAILED); });
    ASSERT_TRUE(waitFor([&] { return bed.dialog->reconnectTimerRunning(); }));
    EXPECT_NE(bed.dialog->engine().port(), firstPort);
    EXPECT_EQ(bed.window.control(1020)->property("text").toString().toInt(),
              bed.dialog->engine().port());
    const std::thread::id gui = std::this_thread::get_id();
    bool timerOnGui = false;
    bed.queue.setHandler([&](Message& m) -> std::intptr_t {
        if (m.id == WM_TIMER) timerOnGui = std::this_thread::get_id() == gui;
        bed.handled.push_back({m.id, m.wParam});
        return bed.dialog->handleMessage(m);
    });
    // The queue's timer thread waits on the test's clock: 200 ms of it, until the tick came.
    bool ticked = false;
    for (int i = 0; i < 50 && !ticked; ++i) {
        bed.clock.advance(200);
        ticked = waitFor([&] { return bed.countHandled(WM_TIMER) >= 1; }, 200);
    }
    ASSERT_TRUE(ticked);
    EXPECT_TRUE(timerOnGui);
    EXPECT_TRUE(bed.dialog->reconnectTimerRunning());  // no new peer list yet
}

TEST(ClientWindow, TheDialogEndsFromEachWayOut) {
    enum class Way { ExitButton, Escape, CloseBox, EnterInPortField };
    for (Way way : {Way::ExitButton, Way::Escape, Way::CloseBox, Way::EnterInPortField}) {
        SCOPED_TRACE(static_cast<int>(way));
        WindowBed bed;
        switch (way) {
            case Way::ExitButton:
                QTest::mouseClick(qobject_cast<QPushButton*>(bed.window.control(2)),
                                  Qt::LeftButton);
                break;
            case Way::Escape:
                bed.window.clockModeCombo()->setFocus();
                QTest::keyClick(&bed.window, Qt::Key_Escape);
                break;
            case Way::CloseBox:
                bed.window.close();
                break;
            case Way::EnterInPortField:
                bed.window.serverPortEdit()->setFocus();
                QTest::keyClick(bed.window.serverPortEdit(), Qt::Key_Return);
                break;
        }
        EXPECT_TRUE(bed.dialog->ended());
        EXPECT_EQ(bed.endedSignals, 1);
        EXPECT_FALSE(bed.window.isVisible());
        EXPECT_TRUE(bed.boxes.seen.empty());
    }
}

TEST(ClientWindow, EnterOnAButtonPressesIt) {
    WindowBed bed;
    auto* setRoute = qobject_cast<QPushButton*>(bed.window.control(1010));
    setRoute->setFocus();
    int clicks = 0;
    QObject::connect(setRoute, &QPushButton::clicked, [&] { ++clicks; });
    QTest::keyClick(setRoute, Qt::Key_Return);
    EXPECT_EQ(clicks, 1);
    EXPECT_FALSE(bed.dialog->ended());
}

TEST(ClientWindow, AboutBoxFromF1AndTheContextMenu) {
    WindowBed bed;
    bed.boxes.onOpen = [](QWidget* box) {
        saveScreenshot(*box, QStringLiteral("client_about_box"));
    };
    QTest::keyClick(&bed.window, Qt::Key_F1);
    ASSERT_TRUE(waitFor([&] { return bed.boxes.seen.size() == 1; }));
    EXPECT_EQ(bed.boxes.seen[0].title, QStringLiteral("About Brisel_Client"));
    EXPECT_EQ(bed.boxes.seen[0].text, QStringLiteral("Brisel_Client, Version 1.93"));
    EXPECT_FALSE(bed.dialog->ended());

    // The context menu of the window's background holds the About item.
    QString item;
    QTimer::singleShot(50, [&] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            if (!menu->actions().isEmpty()) {
                item = menu->actions().front()->text();
                menu->actions().front()->trigger();
            }
            menu->close();
        }
    });
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5),
                            bed.window.mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(&bed.window, &event);
    EXPECT_EQ(item, QString::fromLatin1(kAboutItemText));
    ASSERT_TRUE(waitFor([&] { return bed.boxes.seen.size() == 2; }));
    EXPECT_EQ(bed.boxes.seen[1].title, QStringLiteral("About Brisel_Client"));
}

}  // namespace
}  // namespace brisel::test
