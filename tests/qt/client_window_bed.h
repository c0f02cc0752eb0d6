// The client window on loopback, with the devices and the server around it played by the test
// (the fakes of tests/unit/client_dialog_harness.h). Unlike the dialog tests, the dialog's
// queue runs here on the GUI thread, through the window's QueuePump, as in the program: worker
// threads post and send to it, and the test spins Qt's event loop while it waits. Every modal
// box is recorded and closed with OK, so nothing blocks. Every wait is bounded.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "client/qt/client_window.h"
#include "client/qt/drop_list_view.h"
#include "client/qt/tx_channel_list_view.h"
#include "common/qt/ip_address_edit.h"
#include "common/qt/queue_pump.h"
#include "tests/qt/qt_test_support.h"
#include "tests/unit/client_dialog_harness.h"

namespace brisel::test {

inline constexpr int kGuiWaitMs = 10000;  // "did not hang" bound of every wait

// Modal boxes are recorded and closed with OK as a person would (tests/qt/qt_test_support.h).
using qt_test::SeenBox;
using BoxCloser = qt_test::ModalCloser;

// Screenshots: <build>/screenshots/<name>.png.
using qt_test::saveScreenshot;

// Spins the event loop until the condition holds or the bound passes.
template <class Condition>
bool waitFor(Condition condition, int ms = kGuiWaitMs) {
    return QTest::qWaitFor([&] { return condition(); }, ms);
}

// The centre of a cell in its view's viewport.
inline QPoint cellCentre(const QTableWidget& list, int row, int column) {
    return list.visualRect(list.model()->index(row, column)).center();
}

class WindowBed {
public:
    explicit WindowBed(bool showWindow = true) : network(net) {
        dir = std::filesystem::temp_directory_path() /
              ("brisel_client_window_" + std::to_string(::getpid()) + "_" +
               std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::create_directories(dir);
        ClientDialogOptions options;
        options.settingsPath = dir / "server.txt";
        options.clock = &clock;
        options.pacing = &systemClock();
        options.network = &network;
        options.startDiscovery = false;
        options.random = [this] { return nextRandom++; };

        dialog = std::make_unique<CBrisel_ClientDlg>(queue, window.view(), options);
        window.attach(*dialog);
        queue.setHandler([this](Message& m) -> std::intptr_t {
            handled.push_back({m.id, m.wParam});
            return dialog->handleMessage(m);
        });
        pump = std::make_unique<QueuePump>(queue);
        QObject::connect(&window, &ClientWindow::ended, [this] { endedSignals++; });
        dialog->OnInitDialog();
        window.refresh();
        if (showWindow) {
            window.show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        }
    }
    ~WindowBed() {
        queue.shutdown();
        pump.reset();
        window.detach();
        dialog.reset();
        std::filesystem::remove_all(dir);
    }

    // Runs f on a worker thread (as the engine or the discovery listener would) while the GUI
    // thread goes on handling events; returns when f has returned.
    void fromWorker(const std::function<void()>& f) {
        std::atomic<bool> done{false};
        std::thread worker([&] {
            f();
            done = true;
        });
        if (!waitFor([&] { return done.load(); })) {
            ADD_FAILURE() << "the worker's message was not handled";
            queue.shutdown();  // releases a sender that waits for the GUI thread
        }
        worker.join();
    }

    // A device announces itself: the discovery listener's notice, sent from its thread.
    void announce(const FakeDevice& device) {
        auto bytes = device.announcement();
        DiscoveryNotice notice{device.address(), static_cast<std::uint32_t>(bytes.size()), 0,
                               bytes.data()};
        fromWorker([&] {
            queue.send(WM_DISCOVERY_DATAGRAM, 0, reinterpret_cast<std::intptr_t>(&notice));
        });
    }

    void toEngine(Endpoint& from, Bytes packet) {
        from.sendTo(net.lan(), dialog->engine().port(), packet);
    }

    // Types into a line edit as a user would: selects what it shows, then the keys.
    static void typeInto(QLineEdit& edit, const QString& text) {
        edit.setFocus();
        edit.selectAll();
        QTest::keyClicks(&edit, text);
    }
    void typeServer(std::uint32_t addressNet, std::uint16_t port) {
        for (int i = 0; i < 4; ++i) {
            typeInto(*window.serverAddressEdit()->box(i),
                     QString::number(ipv4Octet(addressNet, i)));
        }
        typeInto(*window.serverPortEdit(), QString::number(port));
    }

    void doubleClickDeviceRow(int row) {
        QTableWidget& list = *window.deviceList();
        const QPoint at = row < list.rowCount() ? cellCentre(list, row, 1)
                                                : QPoint(20, list.viewport()->height() - 4);
        QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, at);
    }

    // The row of the device list that shows this name, or -1.
    int deviceRow(const std::string& name) const {
        const QTableWidget& list = *window.deviceList();
        for (int r = 0; r < list.rowCount(); ++r) {
            const QTableWidgetItem* item = list.item(r, 1);
            if (item != nullptr && item->text().toStdString() == name) return r;
        }
        return -1;
    }

    // The login road through the controls: announce, double-click row 1, type the server,
    // Login, 'g' from the server. Returns the own record that the server registered.
    PeerInfo logIn(FakeDevice& device, Endpoint& server, std::uint16_t publicPort = 40001) {
        announce(device);
        int row = -1;
        EXPECT_TRUE(waitFor([&] { return (row = deviceRow(device.name())) >= 0; }));
        doubleClickDeviceRow(row);
        typeServer(server.address(), server.port());
        QTest::mouseClick(window.loginButton(), Qt::LeftButton);
        std::vector<RawSend> logins;
        EXPECT_TRUE(waitFor([&] { return !(logins = device.rawSends('e')).empty(); }));
        PeerInfo own =
            logins.empty() ? PeerInfo{} : readPeerInfo(logins.back().payload).value_or(PeerInfo{});
        own.publicAddress = ipv4FromOctets(198, 51, 100, 7);
        own.publicPort = publicPort;
        toEngine(server, build(Opcode::LoginAccepted, 0, own));
        EXPECT_TRUE(waitFor([&] { return dialog->engine().loggedIn(); }));
        return own;
    }

    // The server lists the sites; waits until the remote device list shows `remote` items.
    void sendList(Endpoint& server, const std::vector<PeerInfo>& sites, int remote) {
        toEngine(server, buildClientList(sites));
        EXPECT_TRUE(waitFor([&] { return window.remoteDeviceList()->count() == remote; }));
    }

    // Clicks an item of the remote device list.
    void clickRemote(int row) {
        QListWidget& list = *window.remoteDeviceList();
        QTest::mouseClick(list.viewport(), Qt::LeftButton, {},
                          list.visualItemRect(list.item(row)).center());
    }

    bool handledMessage(std::uint32_t id, std::intptr_t wParam) const {
        for (const auto& [i, w] : handled)
            if (i == id && w == wParam) return true;
        return false;
    }
    int countHandled(std::uint32_t id) const {
        int n = 0;
        for (const auto& [i, w] : handled) n += i == id ? 1 : 0;
        return n;
    }

    BoxCloser boxes;  // first: it must see the boxes of the dialog's initialisation
    TestNet net;
    ManualClock clock;
    MessageQueue queue{clock};
    FakeNetwork network;
    std::filesystem::path dir;
    unsigned nextRandom = 0;
    ClientWindow window;
    std::unique_ptr<CBrisel_ClientDlg> dialog;
    std::unique_ptr<QueuePump> pump;
    std::vector<std::pair<std::uint32_t, std::intptr_t>> handled;
    int endedSignals = 0;
};

}  // namespace brisel::test
