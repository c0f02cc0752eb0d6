// The server window driven as a person would: clicks, keys and double-clicks on the real
// widgets, with the dialog's service, relay listeners and worker messages running for real
// on loopback. Ports are the system's choice, server.txt lives in a test directory, and the
// network set-up sees a fixed adapter, so the tests run side by side.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <array>
#include <atomic>
#include <string>
#include <thread>

#include "common/wire/announcement.h"
#include "common/wire/ipv4_address.h"
#include "common/wire/packet.h"
#include "common/platform/udp_socket.h"
#include "common/qt/ip_address_edit.h"
#include "server/log_lines.h"
#include "server/qt/about_box.h"
#include "server/qt/relay_slots_window.h"
#include "server/qt/server_window.h"
#include "server/server_messages.h"
#include "tests/qt/qt_test_support.h"

namespace brisel {
namespace {

using qt_test::ModalCloser;
using qt_test::saveScreenshot;

constexpr int kWaitMs = 5000;  // "did not hang" bound of every wait
const std::uint32_t kLoopback = ipv4FromOctets(127, 0, 0, 1);

// One Ethernet adapter with a gateway that answers: the set-up needs no real network.
class FixedNetwork final : public NetworkEnvironment {
public:
    std::vector<AdapterInfo> adapters() override {
        AdapterInfo a;
        a.name = "eth0";
        a.index = 2;
        a.kind = AdapterKind::Ethernet;
        a.mac = MacAddress{0x02, 0x42, 0xac, 0x11, 0x00, 0x14};
        a.macLength = 6;
        a.addressNet = ipv4FromOctets(192, 168, 7, 20);
        a.netmaskNet = ipv4FromOctets(255, 255, 255, 0);
        a.gatewayNet = ipv4FromOctets(192, 168, 7, 1);
        a.up = true;
        return {a};
    }
    // Both arguments are ignored: whatever address and interface are asked for, the same MAC comes
    // back at once.
    std::optional<MacAddress> neighbourMac(std::uint32_t, const std::string&) override {
        return MacAddress{0x02, 0x42, 0xac, 0x11, 0x00, 0x01};
    }
};

// A UDP port that is free right now on every local address.
std::uint16_t freeUdpPort() {
    // Binding to port 0 lets the system choose, and the number is read back before the function
    // returns. A socket that can't be opened or bound gives 0.
    UdpSocket s;
    if (!s.open() || !s.bind(0, 0)) return 0;
    return s.localPort();
}

// A site: a UDP socket on loopback that speaks the rendezvous protocol to the server.
struct Site {
    std::string name;
    // One socket serves the login, the relay request and the opening, so the server sees the same
    // sender port throughout. Expected texts are built from port() for that reason.
    UdpSocket socket;

    // EXPECT is used because the ASSERT macros return from the function they stand in, which a
    // constructor does not allow.
    explicit Site(std::string siteName) : name(std::move(siteName)) {
        EXPECT_TRUE(socket.open());
        EXPECT_TRUE(socket.bind(kLoopback, 0));
    }
    // Only the name and the channel counts are filled in. The address and port stay at their
    // defaults, yet the tests expect the server to show those of the socket the datagram came
    // from.
    PeerInfo record() const {
        PeerInfo p;
        p.name = SiteName(name);
        p.txChannelCount = 8;
        p.rxChannelCount = 8;
        return p;
    }
    std::uint16_t port() const { return socket.localPort(); }
    void send(std::uint16_t to, Bytes datagram) {
        EXPECT_TRUE(socket.sendTo(kLoopback, to, datagram));
    }
    // The next datagram whose opcode is `opcode` (others are skipped), within the bound.
    std::optional<std::vector<std::uint8_t>> receive(Opcode opcode) {
        // Up to 50 datagrams are looked at, and each gets its own wait of kWaitMs. The first wait
        // that brings nothing ends the search with nullopt, as do 50 datagrams with other opcodes
        // or without a header that check() accepts.
        std::array<std::uint8_t, 2048> buffer{};
        for (int i = 0; i < 50; ++i) {
            const ReceiveResult r = socket.receiveFrom(buffer, std::chrono::milliseconds(kWaitMs));
            if (!r.received()) return std::nullopt;
            const auto header = check(Bytes(buffer.data(), r.byteCount));
            if (header && header->opcode == opcode) {
                // The bytes are copied out at the length received, since the buffer is local to
                // this call.
                return std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + r.byteCount);
            }
        }
        return std::nullopt;
    }
};

// Each test gets its own directory, network and options. A test changes options_ first, then calls
// openWindow(), then works the widgets through the static helpers, which find them by object name.
// The windows are locals of the test bodies, so they are gone before the fixture's members that
// options_ points to.
class ServerWindowTest : public ::testing::Test {
protected:
    // The directory is new, so no server.txt exists and the form starts with its defaults.
    // Discovery stays off, and devices come in through announce() instead; the one test that needs
    // the listener turns it on itself.
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        options_.settingsPath = (dir_.path() + QStringLiteral("/server.txt")).toStdString();
        options_.dialogPort = 0;
        options_.startDiscovery = false;
        options_.network = &network_;
        std::uint16_t base = freeUdpPort();
        // This leaves room above the base for the 32 slots that the slots window counts. The limit
        // is 65503: a base of 65510 plus 32 would go beyond the 16-bit port range, so 40000 is
        // taken instead.
        if (base > 65535 - 32) base = 40000;
        options_.relayPortBase = base;
    }

    // The window, shown and ready for input.
    std::unique_ptr<ServerWindow> openWindow() {
        // The options are handed over here, so a change to options_ after this call comes too late
        // for the window just made.
        auto window = std::make_unique<ServerWindow>(options_);
        window->show();
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get(), kWaitMs));
        return window;
    }

    // Looks the widget up by object name and type. A missing one is recorded as a failure but the
    // test goes on, because a function that returns a value can't use ASSERT; a caller that
    // dereferences the result at once relies on the widget being there.
    template <class T>
    static T* child(ServerWindow& window, const char* name) {
        T* widget = window.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    // The click is delivered before this returns, so the tests can read captions and states on the
    // next line. If the button opens a modal box, the call comes back only when that box has been
    // closed, which is why a ModalCloser has to exist beforehand.
    static void click(ServerWindow& window, const char* button) {
        QPushButton* b = child<QPushButton>(window, button);
        if (b != nullptr) QTest::mouseClick(b, Qt::LeftButton);
    }

    // Types into the port field as a person would: select all, then the digits.
    static void typePort(ServerWindow& window, const QString& digits) {
        // Key events go through the field's input check, which setText() would pass by. An empty
        // `digits` leaves the field empty after the Delete key, and the refusal test uses that.
        QLineEdit* port = child<QLineEdit>(window, "servicePort");
        port->setFocus();
        port->selectAll();
        QTest::keyClick(port, Qt::Key_Delete);
        QTest::keyClicks(port, digits);
    }

    // Sends an announcement to the window's dialog from a worker thread, as the discovery
    // listener does: the send returns once the GUI thread has handled it.
    static void announce(ServerWindow& window, std::uint32_t addressNet, const std::string& id,
                         const std::string& name, std::uint8_t macLast) {
        AnnouncementFields fields;
        // `macLast` gives each announced device a MAC of its own; the callers pass a different
        // value for every device in a test.
        fields.mac = {0x00, 0x1b, 0xc5, 0x00, 0x10, macLast};
        // The two bytes show as hex digits side by side in the device list: 0x12 and 0x05 become
        // "1205".
        fields.fpgaVersion = {0x12, 0x05};
        fields.txChannelCount = 32;
        fields.rxChannelCount = 32;
        fields.deviceId = id;
        fields.name = name;
        const auto datagram = buildAnnouncement(fields);
        DiscoveryNotice notice;
        notice.senderAddress = addressNet;
        notice.senderPort = portToNet(kDiscoveryPort);
        notice.byteCount = static_cast<std::uint32_t>(datagram.size());
        // The notice only points into `datagram`, a local. That holds because the send blocks
        // until the GUI thread has handled the message, and the sender is joined before this
        // function returns.
        notice.data = datagram.data();

        std::atomic<bool> done{false};
        std::optional<std::intptr_t> result;
        // The send can't be made on the GUI thread in the listener's way, since it waits for that
        // same thread. The worker blocks in send() while qWaitFor below keeps the GUI's events
        // running, and the handler runs in there.
        std::thread sender([&] {
            result = window.queue().send(WM_DISCOVERY_DATAGRAM, 0,
                                         reinterpret_cast<std::intptr_t>(&notice));
            done = true;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, kWaitMs));
        // `result` is a plain variable written by the worker; joining before it is read orders the
        // two accesses.
        sender.join();
        EXPECT_EQ(result, std::optional<std::intptr_t>(0));
    }

    static void doubleClickRow(QTableWidget* list, int row) {
        // visualRect() gives viewport coordinates, so the double-click goes to the viewport and
        // not to the table widget. Column 1 is merely the cell aimed at; the row is what counts.
        const QRect cell = list->visualRect(list->model()->index(row, 1));
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    }

    // Two waits are needed: the accepted answer shows that the service took the login, but the
    // clients list is filled by a message to the GUI thread and may lag behind. The list is
    // searched for the plain name, so this helper suits only names that are shown unescaped. A
    // failed ASSERT here leaves the helper, not the calling test.
    static void loginAndWait(ServerWindow& window, Site& site) {
        const auto login = build(Opcode::Login, 0, site.record());
        site.send(window.dialog().service().boundPort(), login);
        ASSERT_TRUE(site.receive(Opcode::LoginAccepted).has_value()) << site.name;
        const QString name = QString::fromStdString(site.name);
        QListWidget* clients = child<QListWidget>(window, "clientsList");
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return !clients->findItems(name, Qt::MatchExactly).isEmpty(); }, kWaitMs));
    }

    QTemporaryDir dir_;
    FixedNetwork network_;
    ServerDialogOptions options_;
};

// The form ------------------------------------------------------------------------------------

TEST_F(ServerWindowTest, ControlsSitWhereTheDialogUnitsPutThem) {
    auto window = openWindow();
    const DialogUnits& units = window->dialogUnits();
    // With a base of zero every converted rectangle would collapse to nothing and the comparisons
    // below would say little, so this is settled first.
    ASSERT_GT(units.baseX(), 0);
    ASSERT_GT(units.baseY(), 0);

    EXPECT_EQ(window->windowTitle(), QStringLiteral("Orvel_Server v1.93"));
    // The expected size is converted with the window's own units, because the pixels depend on the
    // font in use. Equal minimum, actual and maximum sizes are what keep the window from being
    // resized.
    const QSize size = units.toPixels(QSize(525, 454));
    EXPECT_EQ(window->size(), size);
    EXPECT_EQ(window->minimumSize(), size);  // not resizable
    EXPECT_EQ(window->maximumSize(), size);
    EXPECT_FALSE(window->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(window->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(window->windowIcon().isNull());

    // One row of the form: the object name, the control's id, its place as x, y, width and height
    // in dialog units, and its caption. A null text means that the caption is not checked.
    struct Control {
        const char* name;
        int id;  // 0: a static text
        QRect unitsRect;
        const char* text;
    };
    const Control controls[] = {
        {"lanAddress", 1000, {34, 23, 85, 15}, nullptr},
        {"servicePort", 1005, {122, 23, 29, 15}, nullptr},
        {"startStop", 1001, {34, 45, 55, 14}, "Start"},
        {"exitButton", 2, {93, 44, 55, 14}, "Exit"},
        {"stunLabel", 0, {37, 62, 80, 7}, "Select a STUN Server:"},
        {"stunServer", 1011, {35, 73, 111, 56}, nullptr},
        {"publicAddress", 1012, {35, 88, 111, 13}, nullptr},
        {"getPublicIp", 1010, {62, 106, 55, 14}, "Get Public IP"},
        {"clientsLabel", 0, {37, 126, 56, 9}, "Remote Devices"},
        {"clientsList", 1002, {34, 138, 113, 79}, nullptr},
        {"messageLog", 1003, {170, 20, 329, 196}, nullptr},
        {"clearClients", 1007, {49, 226, 80, 14}, "Clear clients"},
        {"clearMessages", 1004, {300, 226, 80, 14}, "Clear Messages"},
        {"deviceList", 1006, {21, 247, 481, 47}, nullptr},
        {"routeLabel", 0, {187, 299, 70, 11}, "Forward Route Info"},
        {"routeList", 1008, {21, 314, 483, 125}, nullptr},
    };
    for (const Control& c : controls) {
        SCOPED_TRACE(c.name);
        QWidget* w = child<QWidget>(*window, c.name);
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(w->isVisible());
        const QRect expected = units.toPixels(c.unitsRect);
        EXPECT_EQ(w->pos(), expected.topLeft());
        EXPECT_EQ(w->width(), expected.width());
        // Position and width hold for every control, but the height needs two cases. For
        // "stunServer" the 56 units are those of the open list, so the closed box must be lower
        // than that.
        if (qobject_cast<QComboBox*>(w) == nullptr) {
            EXPECT_EQ(w->height(), expected.height());
        } else {
            // Closed, the box is as high as its field; the form's height is the open list's.
            EXPECT_LT(w->height(), expected.height());
        }
        if (c.id != 0) {
            EXPECT_EQ(w->property("controlId").toInt(), c.id);
        }
        if (c.text != nullptr) {
            // Reading the caption as a Qt property works for labels and buttons alike, without a
            // cast to each type.
            const QString text = w->property("text").toString();
            EXPECT_EQ(text, QString::fromLatin1(c.text));
        }
    }

    auto* start = child<QPushButton>(*window, "startStop");
    // The default button is the one Enter presses from another field, which the Enter and Esc test
    // below relies on.
    EXPECT_TRUE(start->isDefault());
    EXPECT_FALSE(child<QPushButton>(*window, "exitButton")->isDefault());

    // The STUN box: editable, its two presets (the same as the console's), the first chosen.
    auto* stun = child<QComboBox>(*window, "stunServer");
    EXPECT_TRUE(stun->isEditable());
    ASSERT_EQ(stun->count(), 2);
    // A default-constructed options object carries the presets, so the box is compared with that
    // list and not with texts repeated here.
    const std::vector<std::string> consolePresets = ServerDialogOptions{}.stunPresets;
    ASSERT_EQ(consolePresets.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(stun->itemText(i).toStdString(), consolePresets[static_cast<std::size_t>(i)]);
    }
    EXPECT_EQ(stun->currentText(), stun->itemText(0));
    EXPECT_EQ(window->dialog().stunServerText(), stun->itemText(0).toStdString());

    // Without server.txt: port 7002, no public address; the adapter's address is shown.
    EXPECT_EQ(child<QLineEdit>(*window, "servicePort")->text(), QStringLiteral("7002"));
    auto* publicAddress = child<QLineEdit>(*window, "publicAddress");
    EXPECT_TRUE(publicAddress->text().isEmpty());
    EXPECT_TRUE(publicAddress->isReadOnly());
    EXPECT_EQ(publicAddress->alignment() & Qt::AlignHCenter, Qt::AlignHCenter);
    // This is the address of the adapter in FixedNetwork, so it also shows that the window asked
    // the given network and not the machine's own.
    EXPECT_EQ(child<IpAddressEdit>(*window, "lanAddress")->text(), QStringLiteral("192.168.7.20"));

    EXPECT_FALSE(saveScreenshot(*window, QStringLiteral("server_window_start")).isEmpty());
}

// The operator's figures: a line under the route list, inside the form, taken again every
// second by the window's timer (nothing else refreshes it here).
TEST_F(ServerWindowTest, FiguresLineUnderTheControlsFollowsTheServer) {
    // The window has to stay open and the events have to run for the line to change. The login is
    // made first, and the wait then lets the timer come round, well within the bound of kWaitMs.
    auto window = openWindow();
    QLabel* figures = child<QLabel>(*window, "figuresLine");
    ASSERT_NE(figures, nullptr);
    EXPECT_TRUE(figures->isVisible());
    const DialogUnits& units = window->dialogUnits();
    const QRect expected = units.toPixels(
        QRect(kFiguresLineX, kFiguresLineY, kFiguresLineWidth, kFiguresLineHeight));
    EXPECT_EQ(figures->geometry(), expected);
    const QWidget* routes = child<QWidget>(*window, "routeList");
    // The line is held between the route list's lower edge and the window's height, so moving
    // either the list or the line out of this room shows up here.
    EXPECT_GE(figures->y(), routes->geometry().bottom());
    EXPECT_LE(figures->geometry().bottom(), window->height());
    EXPECT_TRUE(figures->text().startsWith(QStringLiteral("sites=0 logins=0 logouts=0 ")))
        << figures->text().toStdString();

    // Here port 0 is typed into the field and not set in the options, with the same effect: the
    // system picks the port, and loginAndWait() asks the service for the one it got.
    typePort(*window, QStringLiteral("0"));
    click(*window, "startStop");
    ASSERT_TRUE(window->dialog().service().isRunning());
    Site alpha("alpha");
    loginAndWait(*window, alpha);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return figures->text().startsWith(QStringLiteral("sites=1 logins=1 ")); }, kWaitMs))
        << figures->text().toStdString();
    // One login makes in=1 and out=2. The spaces on both sides belong to the check: without them
    // "in=1" would also match "in=10" or the end of a longer field name.
    EXPECT_TRUE(figures->text().contains(QStringLiteral(" in=1 out=2 ")))
        << figures->text().toStdString();
    EXPECT_FALSE(saveScreenshot(*window, QStringLiteral("server_window_figures")).isEmpty());
}

TEST_F(ServerWindowTest, ListsHaveTheirColumnsGridLinesAndFullRowSelect) {
    auto window = openWindow();
    struct ListCase {
        const char* name;
        const std::array<ListColumn, 6>* columns;
        bool movable;
    };
    const ListCase lists[] = {{"deviceList", &kDeviceListColumns, false},
                              {"routeList", &kRouteListColumns, true}};
    // The titles and widths as the lists show them (8 and 7 pixels per title character).
    const std::array<std::pair<const char*, int>, 12> expected{{
        {"   No", 40},
        {"     Device ID       ", 168},
        {"     Device Name      ", 176},
        {"       IP       ", 128},
        {"  FPGA Ver  ", 96},
        {"  Status  ", 80},
        {"   No ", 42},
        {"   Tx Device Name   ", 140},
        {"   Remote IP:Port   ", 140},
        {"   Rx Device Name   ", 140},
        {"   Rx Remote IP:Port   ", 161},
        {"Forward chans ", 98},
    }};
    // `e` runs on over both lists and is not reset between them: entries 0 to 5 of `expected`
    // belong to the device list, 6 to 11 to the route list. An added column shifts all that
    // follow.
    std::size_t e = 0;
    for (const ListCase& l : lists) {
        SCOPED_TRACE(l.name);
        auto* list = child<QTableWidget>(*window, l.name);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->columnCount(), 6);
        for (int c = 0; c < 6; ++c, ++e) {
            EXPECT_EQ(list->horizontalHeaderItem(c)->text(),
                      QString::fromLatin1(expected[e].first));
            // The blanks in a title count towards the width. "   No" has 5 characters at 8 pixels,
            // so 40, while "   No " in the route list has 6 at 7 pixels, so 42. Trimming a title
            // therefore narrows its column.
            EXPECT_EQ(list->columnWidth(c), expected[e].second);
        }
        EXPECT_TRUE(list->showGrid());
        EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
        EXPECT_EQ(list->editTriggers(), QAbstractItemView::NoEditTriggers);
        EXPECT_FALSE(list->verticalHeader()->isVisible());
        EXPECT_EQ(list->horizontalHeader()->sectionsMovable(), l.movable);
        EXPECT_EQ(list->rowCount(), 0);
    }
}

// Start / Stop, Enter, Esc, the close box --------------------------------------------------------

TEST_F(ServerWindowTest, StartStopCaptionIsTheServiceState) {
    options_.defaultServicePort = 0;  // the system picks the port
    auto window = openWindow();
    auto* start = child<QPushButton>(*window, "startStop");

    click(*window, "startStop");
    EXPECT_EQ(start->text(), QStringLiteral("Stop"));
    ASSERT_TRUE(window->dialog().service().isRunning());

    // The service answers a login while the caption reads "Stop".
    Site site("alpha");
    loginAndWait(*window, site);

    click(*window, "startStop");
    EXPECT_EQ(start->text(), QStringLiteral("Start"));
    EXPECT_FALSE(window->dialog().service().isRunning());

    // A second Start works on the same clients list.
    click(*window, "startStop");
    EXPECT_EQ(start->text(), QStringLiteral("Stop"));
    // The site has not logged in again since the stop, so the one entry is the one from the first
    // run: stopping and starting leave the list alone.
    EXPECT_EQ(child<QListWidget>(*window, "clientsList")->count(), 1);
    click(*window, "startStop");
}

TEST_F(ServerWindowTest, EnterPressesStartStopAndEscLeavesLikeExit) {
    options_.defaultServicePort = 0;
    auto window = openWindow();
    // Without an active window QApplication::focusWidget() is null, and the key clicks below would
    // have no widget to go to.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), kWaitMs));
    auto* start = child<QPushButton>(*window, "startStop");
    auto* port = child<QLineEdit>(*window, "servicePort");
    port->setFocus();

    // The key goes to whichever widget has the focus, not to the button, so it is the dialog's
    // default-button handling that presses Start. The focus is asked for again at each key because
    // it may have moved.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(start->text(), QStringLiteral("Stop"));
    EXPECT_TRUE(window->dialog().service().isRunning());
    // Key_Enter is the key of the number pad and Key_Return the main one; both have to work the
    // button.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter);
    EXPECT_EQ(start->text(), QStringLiteral("Start"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(window->dialog().service().isRunning());

    // Esc: the service stops and the dialog ends (its caption stays as it was).
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    // ended() tells that the dialog's own leaving steps ran. Hiding the window alone would satisfy
    // the visibility check below, but not this one or the stopped service.
    EXPECT_TRUE(window->dialog().ended());
    EXPECT_FALSE(window->dialog().service().isRunning());
    EXPECT_EQ(start->text(), QStringLiteral("Stop"));
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->result(), QDialog::Rejected);
}

TEST_F(ServerWindowTest, ExitButtonAndCloseBoxBothStopTheServiceAndEndTheDialog) {
    options_.defaultServicePort = 0;
    // The two ways out run through the same checks, each with a fresh window, and the options are
    // set before it opens. Discovery runs only in the close box round, on a free port and the
    // loopback interface, so test programs running side by side don't meet on it.
    for (const bool closeBox : {false, true}) {
        SCOPED_TRACE(closeBox ? "close box" : "Exit");
        options_.startDiscovery = closeBox;  // the close box also stops the discovery listener
        options_.discoveryPort = freeUdpPort();
        options_.discoveryInterfaceNet = kLoopback;
        auto window = openWindow();
        click(*window, "startStop");
        ASSERT_TRUE(window->dialog().service().isRunning());
        if (closeBox) {
            ASSERT_TRUE(window->dialog().discoveryRunning());
            // close() returns true only if the window accepted the close event, so a handler that
            // ignored it would fail here.
            EXPECT_TRUE(window->close());
        } else {
            click(*window, "exitButton");
        }
        EXPECT_TRUE(window->dialog().ended());
        EXPECT_FALSE(window->dialog().service().isRunning());
        EXPECT_FALSE(window->dialog().discoveryRunning());
        EXPECT_FALSE(window->isVisible());
    }
}

// Message boxes ----------------------------------------------------------------------------------

TEST_F(ServerWindowTest, StartRefusalsShowModalMessageBoxes) {
    // This socket holds its port on every local address until the test ends, so the service can't
    // bind the same port and Start has to fail.
    UdpSocket busy;
    ASSERT_TRUE(busy.open());
    ASSERT_TRUE(busy.bind(0, 0));
    // The order of the cases matters. The second one types nothing and so falls back on the port
    // left by the first, the busy one; that is why its integer warning is followed by the same
    // bind error.
    struct Case {
        QString typed;
        QStringList texts;  // the boxes, in order
    };
    const QString bindFailed = QStringLiteral("bind() failed 98");  // EADDRINUSE
    const Case cases[] = {
        {QString::number(busy.localPort()), {bindFailed}},
        // The field is refused and the port keeps its value, with which Start goes on.
        {QString(), {QStringLiteral("Enter a positive integer."), bindFailed}},
    };
    auto window = openWindow();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.texts.join(QStringLiteral(", ")).toStdString());
        typePort(*window, c.typed);
        // The closer has to exist before the click: the click does not return while a box is open,
        // and the closer is what notes each box and shuts it.
        ModalCloser closer;
        closer.onOpen = [](QWidget* box) {
            saveScreenshot(*box, QStringLiteral("server_message_box"));
        };
        click(*window, "startStop");
        // The loop below uses the same index for both lists, so their lengths are compared first,
        // and a wrong number of boxes ends the test.
        ASSERT_EQ(closer.seen.size(), static_cast<std::size_t>(c.texts.size()));
        for (std::size_t i = 0; i < closer.seen.size(); ++i) {
            const qt_test::SeenBox& box = closer.seen[i];
            EXPECT_EQ(box.className, QStringLiteral("QMessageBox"));
            EXPECT_EQ(box.title, QStringLiteral("Brisel_Server"));
            EXPECT_EQ(box.text, c.texts[static_cast<qsizetype>(i)]);
            EXPECT_EQ(box.buttons, QStringList{QStringLiteral("OK")});
            EXPECT_TRUE(box.modal);
            EXPECT_EQ(box.parent, window.get());
        }
        // After a refusal the caption and the service must agree that nothing runs, so the next
        // Start begins from the same state.
        EXPECT_EQ(child<QPushButton>(*window, "startStop")->text(), QStringLiteral("Start"));
        EXPECT_FALSE(window->dialog().service().isRunning());
    }
}

TEST_F(ServerWindowTest, AWorkerThreadsMessageBoxOpensOnTheGuiThreadWithoutHoldingItUp) {
    auto window = openWindow();
    ModalCloser closer;
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        window->messageBox("binding ip failure.");
        returned = true;
    });
    // The join is the proof: the GUI thread stands still here and handles no events, so a
    // messageBox() that waited for the box would never return. The box itself opens only when the
    // wait below lets events run again.
    worker.join();  // returns without waiting for the box to be closed
    EXPECT_TRUE(returned.load());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !closer.seen.empty(); }, kWaitMs));
    EXPECT_EQ(closer.seen.front().text, QStringLiteral("binding ip failure."));
    EXPECT_EQ(closer.seen.front().title, QStringLiteral("Brisel_Server"));
}

TEST_F(ServerWindowTest, AboutBoxOpensWithF1AndFromTheWindowMenu) {
    auto window = openWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), kWaitMs));
    QAction* about = window->aboutAction();
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->text(), QStringLiteral("&About Brisel_Server..."));
    EXPECT_TRUE(window->windowMenu()->actions().contains(about));

    ModalCloser closer;
    closer.onOpen = [](QWidget* box) { saveScreenshot(*box, QStringLiteral("server_about_box")); };
    // The key click comes back after the About box has been closed, so the closer's record can be
    // read at once.
    QTest::keyClick(window.get(), Qt::Key_F1);
    ASSERT_EQ(closer.seen.size(), 1u);
    EXPECT_EQ(closer.seen[0].title, QStringLiteral("About Brisel_Server"));
    EXPECT_EQ(closer.seen[0].text, QStringLiteral("Brisel_Server, Version 1.93"));
    EXPECT_TRUE(closer.seen[0].modal);

    about->trigger();  // the window menu's entry
    ASSERT_EQ(closer.seen.size(), 2u);
    EXPECT_EQ(closer.seen[1].title, QStringLiteral("About Brisel_Server"));
    // Closing the About box ends that box only; the server dialog goes on.
    EXPECT_FALSE(window->dialog().ended());
}

// The message log --------------------------------------------------------------------------------

TEST_F(ServerWindowTest, LogLinesAppearAtTheEndWithTheCaretThereAndTheViewAtTheBottom) {
    options_.defaultServicePort = 0;
    // Many names from one address, each at once: no bounds of one address in the way.
    options_.registryLimits = RegistryLimits{kMaxClientListEntries, 100000};
    auto window = openWindow();
    click(*window, "startStop");
    const std::uint16_t servicePort = window->dialog().service().boundPort();
    auto* log = child<QPlainTextEdit>(*window, "messageLog");

    // More logins than the log shows at once, from one site socket under many names.
    Site site("unused");
    // The numbers run from 100 to 139. With three digits each, no name is the beginning of
    // another, and finding the text of site139 can't be a match on some shorter name.
    constexpr int kLogins = 40;
    for (int i = 0; i < kLogins; ++i) {
        PeerInfo record = site.record();
        record.name = SiteName("site" + std::to_string(100 + i));
        site.send(servicePort, build(Opcode::Login, 0, record));
    }
    const QString last =
        QStringLiteral("site%1(127.0.0.1:%2)login.").arg(100 + kLogins - 1).arg(site.port());
    // All logins leave one socket in order, so the last line is what is waited for; the count of
    // line ends below then confirms that all 40 are there.
    ASSERT_TRUE(QTest::qWaitFor([&] { return log->toPlainText().contains(last); }, kWaitMs));
    QTest::qWait(50);  // the posted scroll request

    const QString text = log->toPlainText();
    EXPECT_TRUE(text.startsWith(QStringLiteral("site100(127.0.0.1:%1)login.\n").arg(site.port())));
    EXPECT_TRUE(text.endsWith(last + QLatin1Char('\n')));
    EXPECT_EQ(text.count(QLatin1Char('\n')), kLogins);
    // characterCount() includes the closing paragraph mark, so the last caret position is one
    // less: an empty document counts 1 and its caret stands at 0.
    EXPECT_EQ(log->textCursor().position(), log->document()->characterCount() - 1);
    QScrollBar* bar = log->verticalScrollBar();
    // A log that fits its view has value and maximum both 0, and the next check would pass without
    // any scrolling. This makes sure that there is something to scroll.
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_EQ(child<QListWidget>(*window, "clientsList")->count(), kLogins);

    // The two clear buttons are checked against each other: clearing the messages leaves the 40
    // clients, and the second button then empties the list.
    click(*window, "clearMessages");
    EXPECT_TRUE(log->toPlainText().isEmpty());
    EXPECT_EQ(child<QListWidget>(*window, "clientsList")->count(), kLogins);
    click(*window, "clearClients");
    EXPECT_EQ(child<QListWidget>(*window, "clientsList")->count(), 0);
    click(*window, "startStop");
}

TEST_F(ServerWindowTest, TheLogShowsTheLinesTheDialogKeepsAndOneLineForARepeatedOne) {
    auto window = openWindow();
    auto* log = child<QPlainTextEdit>(*window, "messageLog");
    CBrisel_ServerDlg& dialog = window->dialog();
    const int extra = 5;
    for (int i = 0; i < static_cast<int>(kMessageLogKeptLines) + extra; ++i) {
        dialog.AppendLogLine("line " + std::to_string(i) + "\r\n");
    }
    dialog.AppendLogLine("Foward p2p_connect.\r\n");
    // The first copy above is a line of its own. These 1000 repeats add one count line between
    // them, which reads 1000 and not 1001.
    for (int i = 0; i < 1000; ++i) dialog.AppendLogLine("Foward p2p_connect.\r\n");
    dialog.AppendLogLine("last\r\n");

    const QString text = log->toPlainText();
    EXPECT_EQ(text.count(QLatin1Char('\n')), static_cast<int>(kMessageLogKeptLines));
    // The dialog ends its lines with CR LF and the text widget gives back plain LF, so the line
    // ends are made alike before the two texts are compared.
    EXPECT_EQ(text, QString::fromStdString(dialog.logText())
                        .replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    EXPECT_TRUE(text.endsWith(
        QStringLiteral("Foward p2p_connect.\n(last line repeated 1000 times)\nlast\n")));
    EXPECT_FALSE(text.contains(QStringLiteral("line %1\n").arg(extra + 2)));
}

// A name with a line end and ESC bytes shows escaped in the clients list and the log: it cannot
// make a line of its own or steer the view.
TEST_F(ServerWindowTest, ANameFromTheNetworkShowsEscapedInTheListAndTheLog) {
    options_.defaultServicePort = 0;
    auto window = openWindow();
    click(*window, "startStop");
    // The hex escape ends at the '[', which is no hex digit, so the name holds a single ESC byte
    // followed by "[2J".
    Site site("\nstats: sites=0\x1b[2J");
    // The login is sent by hand because loginAndWait() would search the list for the raw name,
    // which never appears there.
    site.send(window->dialog().service().boundPort(), build(Opcode::Login, 0, site.record()));
    ASSERT_TRUE(site.receive(Opcode::LoginAccepted).has_value());
    QListWidget* clients = child<QListWidget>(*window, "clientsList");
    ASSERT_TRUE(QTest::qWaitFor([&] { return clients->count() == 1; }, kWaitMs));
    // The doubled backslashes stand for single ones: the line end shows as the four characters
    // \x0a and the ESC byte as \x1b.
    const QString shown = QStringLiteral("\\x0astats: sites=0\\x1b[2J");
    EXPECT_EQ(clients->item(0)->text(), shown);
    auto* log = child<QPlainTextEdit>(*window, "messageLog");
    const QString line = shown + QStringLiteral("(127.0.0.1:%1)login.\n").arg(site.port());
    // The whole log is compared, not a part of it, so a second line made out of the name would
    // fail the check.
    ASSERT_TRUE(QTest::qWaitFor([&] { return log->toPlainText() == line; }, kWaitMs))
        << log->toPlainText().toStdString();
    click(*window, "startStop");
}

// The device list and the relay device -----------------------------------------------------------

TEST_F(ServerWindowTest, DoubleClickOnADeviceRowMarksItAndMakesItTheRelayDevice) {
    auto window = openWindow();
    auto* devices = child<QTableWidget>(*window, "deviceList");
    const std::uint32_t first = ipv4FromOctets(127, 0, 0, 1);
    const std::uint32_t second = ipv4FromOctets(127, 0, 0, 2);
    announce(*window, first, "DEV-0001", "Stage Left", 0x01);
    // The sent notice has been handled on the GUI thread by the time the send returned.
    ASSERT_EQ(devices->rowCount(), 1);
    announce(*window, second, "DEV-0002", "Stage Right", 0x02);
    ASSERT_EQ(devices->rowCount(), 2);

    // Find the rows by address (the table's order is the device table's).
    int secondRow = -1;
    for (int r = 0; r < devices->rowCount(); ++r) {
        // The first column counts the rows from 1 in the order shown and says nothing about which
        // device stands there; the address in column 3 does that.
        EXPECT_EQ(devices->item(r, 0)->text(), QString::number(r + 1));
        if (devices->item(r, 3)->text() == QStringLiteral("127.0.0.2")) secondRow = r;
        EXPECT_TRUE(devices->item(r, 5)->text().isEmpty());
    }
    ASSERT_GE(secondRow, 0);
    EXPECT_EQ(devices->item(secondRow, 1)->text(), QStringLiteral("DEV-0002"));
    EXPECT_EQ(devices->item(secondRow, 2)->text(), QStringLiteral("Stage Right"));
    EXPECT_EQ(devices->item(secondRow, 4)->text(), QStringLiteral("1205"));

    doubleClickRow(devices, secondRow);
    EXPECT_EQ(devices->item(secondRow, 5)->text(), QStringLiteral("O"));
    // With exactly two rows, 1 - secondRow is the other one: 0 becomes 1 and 1 becomes 0.
    EXPECT_TRUE(devices->item(1 - secondRow, 5)->text().isEmpty());
    EXPECT_EQ(window->dialog().relayDeviceAddressNet(), second);

    // Below the last row: nothing changes.
    const QRect below(0, devices->rowViewportPosition(1) + devices->rowHeight(1) + 2, 10, 2);
    // How much room is left under the rows depends on the font, so this click is made only when
    // the point still lies inside the viewport.
    if (below.top() < devices->viewport()->height()) {
        QTest::mouseDClick(devices->viewport(), Qt::LeftButton, Qt::NoModifier,
                           below.topLeft() + QPoint(20, 0));
        EXPECT_EQ(window->dialog().relayDeviceAddressNet(), second);
        EXPECT_EQ(devices->item(secondRow, 5)->text(), QStringLiteral("O"));
    }

    // The other row: the mark moves.
    doubleClickRow(devices, 1 - secondRow);
    EXPECT_EQ(devices->item(1 - secondRow, 5)->text(), QStringLiteral("O"));
    EXPECT_TRUE(devices->item(secondRow, 5)->text().isEmpty());
    EXPECT_EQ(window->dialog().relayDeviceAddressNet(), first);
}

TEST_F(ServerWindowTest, ForwardRouteRowAppearsOnceTheReceivingSiteOpensTheRelayPort) {
    options_.defaultServicePort = 0;
    auto window = openWindow();
    auto* devices = child<QTableWidget>(*window, "deviceList");
    auto* routes = child<QTableWidget>(*window, "routeList");
    announce(*window, ipv4FromOctets(127, 0, 0, 1), "RELAY-01", "Server Relay", 0x21);
    announce(*window, ipv4FromOctets(127, 0, 0, 3), "DEV-0003", "Booth", 0x23);
    int relayRow = devices->item(0, 3)->text() == QStringLiteral("127.0.0.1") ? 0 : 1;
    doubleClickRow(devices, relayRow);
    ASSERT_EQ(window->dialog().relayDeviceAddressNet(), kLoopback);

    click(*window, "startStop");
    const std::uint16_t servicePort = window->dialog().service().boundPort();
    Site tx("Studio A");
    Site rx("Hall B");
    loginAndWait(*window, tx);
    loginAndWait(*window, rx);

    CRouteInfo route;
    route.role = kRouteRoleRelayRequest;
    route.txAddress = kLoopback;
    route.txPort = tx.port();
    route.txChannelCount = 2;
    // These transmit channels are what the route row shows in its last column as "1/2"; the
    // receive channels 3 and 4 do not appear there.
    route.txChannels = {1, 2};
    route.rxAddress = kLoopback;
    route.rxPort = rx.port();
    route.rxChannelCount = 2;
    route.rxChannels = {3, 4};
    route.txName = SiteName(tx.name);
    route.rxName = SiteName(rx.name);
    tx.send(servicePort, build(Opcode::RelayRequest, 0, tx.record(), route));
    const auto answer = rx.receive(Opcode::RelayAnswerReceiver);
    ASSERT_TRUE(answer.has_value());
    // The answer to the receiving site carries the relay's port in the transmitter's port field:
    // for Hall B the relay stands in for Studio A.
    const std::uint16_t relayPort = readRouteInfo(*answer)->txPort;
    // With no other slot in use the first one is given out, and its port is the base itself.
    ASSERT_EQ(relayPort, options_.relayPortBase);
    // Reserved, but no row until the opening: a login after the reservation reaches the
    // window, a row would have come before it.
    Site later("Foyer C");
    loginAndWait(*window, later);
    EXPECT_EQ(routes->rowCount(), 0);

    // The opening goes to the relay port and not to the service, from the same socket Hall B
    // logged in with, so the row's receiving address is that socket's.
    rx.send(relayPort, build(Opcode::RelayOpening, 0, rx.record()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return routes->rowCount() == 1; }, kWaitMs));
    const QStringList expected{
        QStringLiteral("1"),
        QStringLiteral("Studio A"),
        QStringLiteral("127.0.0.1 : %1").arg(tx.port()),
        QStringLiteral("Hall B"),
        QStringLiteral("127.0.0.1 : %1").arg(rx.port()),
        QStringLiteral("1/2"),
    };
    for (int c = 0; c < 6; ++c) EXPECT_EQ(routes->item(0, c)->text(), expected[c]) << c;

    // The whole window at work, for people to look at.
    routes->selectRow(0);
    EXPECT_FALSE(saveScreenshot(*window, QStringLiteral("server_window_running")).isEmpty());

    // A release takes the row away again.
    tx.send(servicePort, build(Opcode::RelayRelease, 0, tx.record(), relayPort));
    EXPECT_TRUE(QTest::qWaitFor([&] { return routes->rowCount() == 0; }, kWaitMs));
    click(*window, "startStop");
}

// The relay slots view: the button at the end of the route list's title row opens the window;
// its table shows each slot in use with its sites, channels, ports and state, and follows the
// slots (the opening, a release) while it is open.
TEST_F(ServerWindowTest, RelaySlotsWindowShowsTheSlotsInUse) {
    options_.defaultServicePort = 0;
    auto window = openWindow();
    auto* devices = child<QTableWidget>(*window, "deviceList");
    auto* button = child<QPushButton>(*window, "relaySlotsButton");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->geometry(),
              window->dialogUnits().toPixels(QRect(kRelaySlotsButtonX, kRelaySlotsButtonY,
                                                   kRelaySlotsButtonWidth,
                                                   kRelaySlotsButtonHeight)));
    for (const char* name : {"routeList", "routeLabel", "figuresLine", "deviceList"}) {
        // The button was added beside the controls of the form, so each neighbour's rectangle is
        // checked for an overlap with it.
        EXPECT_FALSE(child<QWidget>(*window, name)->geometry().intersects(button->geometry()))
            << name;
    }
    QTest::mouseClick(button, Qt::LeftButton);
    RelaySlotsWindow* slotsWindow = window->relaySlotsWindow();
    ASSERT_TRUE(slotsWindow->isVisible());
    QTableWidget* table = slotsWindow->slotsTable();
    // The window is opened before any relay exists, so every later row has to arrive through its
    // own refresh while it is open.
    EXPECT_EQ(table->rowCount(), 0);
    EXPECT_EQ(slotsWindow->tabs()->tabText(0), QStringLiteral("Relay slots in use (0 of 32)"));

    announce(*window, ipv4FromOctets(127, 0, 0, 1), "RELAY-01", "Server Relay", 0x21);
    doubleClickRow(devices, 0);
    click(*window, "startStop");
    const std::uint16_t servicePort = window->dialog().service().boundPort();
    Site tx("Studio A");
    Site rx("Hall B");
    loginAndWait(*window, tx);
    loginAndWait(*window, rx);
    CRouteInfo route;
    route.role = kRouteRoleRelayRequest;
    route.txAddress = kLoopback;
    route.txPort = tx.port();
    route.txChannelCount = 2;
    route.txChannels = {1, 2};
    route.rxAddress = kLoopback;
    route.rxPort = rx.port();
    route.rxChannelCount = 2;
    route.rxChannels = {3, 4};
    route.txName = SiteName(tx.name);
    route.rxName = SiteName(rx.name);
    tx.send(servicePort, build(Opcode::RelayRequest, 0, tx.record(), route));
    ASSERT_TRUE(rx.receive(Opcode::RelayAnswerReceiver).has_value());
    const std::uint16_t relayPort = options_.relayPortBase;

    // Reserved: the window's one-second refresh shows it.
    const auto cell = [&](int column) {
        // The wait conditions below ask for cells while rows come and go. An absent cell reads as
        // an empty text, so it just doesn't match yet instead of being a null pointer.
        const QTableWidgetItem* item = table->item(0, column);
        return item != nullptr ? item->text() : QString();
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return table->rowCount() == 1; }, kWaitMs));
    const QStringList reserved{QStringLiteral("1"),        QStringLiteral("reserved"),
                               QStringLiteral("Studio A"), QStringLiteral("Hall B"),
                               QStringLiteral("03/04"),    QStringLiteral("1/2"),
                               QStringLiteral("%1 / -").arg(relayPort)};
    // The first seven cells are fixed: both sites, the channels 3 and 4 as "03/04", 1 and 2 as
    // "1/2", and the ports with "-" while no opening has come. The eighth is a running time, so
    // only its unit is checked.
    for (int c = 0; c < reserved.size(); ++c) EXPECT_EQ(cell(c), reserved[c]) << c;
    EXPECT_TRUE(cell(7).endsWith(QStringLiteral(" s"))) << cell(7).toStdString();
    EXPECT_EQ(slotsWindow->tabs()->tabText(0), QStringLiteral("Relay slots in use (1 of 32)"));

    // The opening: relaying towards the port Hall B's router opened.
    rx.send(relayPort, build(Opcode::RelayOpening, 0, rx.record()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return cell(1) == QStringLiteral("relaying"); }, kWaitMs));
    // The "-" gives way to the port the opening came from, which for this site is the port of its
    // own socket, as no router stands between.
    EXPECT_EQ(cell(6), QStringLiteral("%1 / %2").arg(relayPort).arg(rx.port()));
    EXPECT_FALSE(saveScreenshot(*window, QStringLiteral("server_window_relay_slots")).isEmpty());
    EXPECT_FALSE(saveScreenshot(*slotsWindow, QStringLiteral("server_relay_slots_window")).isEmpty());

    // A release takes the slot away.
    tx.send(servicePort, build(Opcode::RelayRelease, 0, tx.record(), relayPort));
    EXPECT_TRUE(QTest::qWaitFor([&] { return table->rowCount() == 0; }, kWaitMs));
    click(*window, "startStop");
}

// The editable fields feed the dialog ------------------------------------------------------------

TEST_F(ServerWindowTest, TypedFieldsReachTheDialog) {
    auto window = openWindow();
    typePort(*window, QStringLiteral("7100"));
    EXPECT_EQ(window->dialog().servicePortText(), "7100");
    // Letters do not get into the port field.
    typePort(*window, QStringLiteral("7a1"));
    EXPECT_EQ(child<QLineEdit>(*window, "servicePort")->text(), QStringLiteral("71"));

    auto* stun = child<QComboBox>(*window, "stunServer");
    stun->setCurrentIndex(1);
    // Choosing a preset and typing over it both have to reach the dialog at once, without Start or
    // Enter, so the dialog's text is read straight after each.
    EXPECT_EQ(window->dialog().stunServerText(), stun->itemText(1).toStdString());
    stun->lineEdit()->selectAll();
    QTest::keyClicks(stun->lineEdit(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(window->dialog().stunServerText(), "127.0.0.1");
    EXPECT_EQ(stun->count(), 2);  // typing adds no entry

    // The LAN address control: typed into the control, taken as the LAN address when the
    // controls are read (here by Start).
    auto* lan = child<IpAddressEdit>(*window, "lanAddress");
    // Box 3 is the last of the four parts, counted from 0. Selecting it first lets the digits
    // replace the 20 of the adapter's address, which gives 192.168.7.99.
    lan->box(3)->setFocus();
    lan->box(3)->selectAll();
    QTest::keyClicks(lan->box(3), QStringLiteral("99"));
    EXPECT_EQ(window->dialog().lanAddressControl(), ipv4FromOctets(192, 168, 7, 99));
    // The control and the address in use are two values: the control already reads .99 while the
    // dialog still works with .20, and only Start carries the one over to the other.
    EXPECT_EQ(window->dialog().lanAddressNet(), ipv4FromOctets(192, 168, 7, 20));
    // The field still holds the "71" from the letters test above, so it is replaced before Start.
    typePort(*window, QStringLiteral("0"));  // the system picks the port
    click(*window, "startStop");
    ASSERT_TRUE(window->dialog().service().isRunning());
    EXPECT_EQ(window->dialog().lanAddressNet(), ipv4FromOctets(192, 168, 7, 99));
    EXPECT_EQ(lan->text(), QStringLiteral("192.168.7.99"));
    click(*window, "startStop");
}

}  // namespace
}  // namespace brisel
