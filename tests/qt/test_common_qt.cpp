// The Qt helpers of common/qt: dialog units, the display check, the queue pump, the stop
// signals and the IPv4 address field.
#include <fcntl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLabel>
#include <QPushButton>
#include <map>

#include "client_window_bed.h"
#include "common/qt/dialog_units.h"
#include "common/qt/display_check.h"
#include "common/qt/stop_signal_notifier.h"

namespace brisel::test {
namespace {

TEST(CommonQtDialogUnits, ConvertWithTheBaseUnitsAndRoundToNearest) {
    // a * b / c to the nearest integer, halves away from zero.
    struct Rounding {
        int a, b, c, result;
    };
    const Rounding roundings[] = {{10, 7, 4, 18}, {2, 1, 4, 1},   {1, 1, 4, 0},
                                  {3, 1, 2, 2},   {-3, 1, 2, -2}, {-1, 1, 4, 0},
                                  {0, 9, 8, 0},   {454, 13, 8, 738}, {-6, 7, 4, -11}};
    for (const Rounding& r : roundings) {
        EXPECT_EQ(DialogUnits::mulDivRound(r.a, r.b, r.c), r.result)
            << r.a << "*" << r.b << "/" << r.c;
    }

    // Base units: pixels per 4 horizontal and per 8 vertical units.
    struct Case {
        int baseX, baseY;
        QRect units;
        QRect pixels;
    };
    // Width and height are scaled on their own, not taken between scaled edges. In the second case
    // the right edge, 22 + 82 = 104 units, is 182 pixels, and 182 - 39 would give 143, but 82
    // units by themselves give 143.5 and so 144.
    const Case cases[] = {
        {7, 16, {0, 0, 4, 8}, {0, 0, 7, 16}},
        {7, 16, {22, 24, 82, 14}, {39, 48, 144, 28}},      // 38.5 -> 39, 143.5 -> 144
        {7, 16, {147, 24, 368, 75}, {257, 48, 644, 150}},  // 257.25 -> 257
        {7, 16, {1, 1, 2, 3}, {2, 2, 4, 6}},               // 1.75 -> 2, 3.5 -> 4
        {7, 16, {0, 0, 534, 445}, {0, 0, 935, 890}},       // 934.5 -> 935
        // 6 x 13: the classic 8-point dialog font.
        {6, 13, {34, 23, 85, 15}, {51, 37, 128, 24}},   // 37.375 -> 37, 127.5 -> 128
        {6, 13, {0, 1, 525, 454}, {0, 2, 788, 738}},    // 1.625 -> 2, 787.5, 737.75
    };
    for (const Case& c : cases) {
        const DialogUnits du(c.baseX, c.baseY);
        EXPECT_EQ(du.toPixels(c.units), c.pixels) << c.baseX << "x" << c.baseY;
        EXPECT_EQ(du.toPixels(c.units.size()), c.pixels.size()) << c.baseX << "x" << c.baseY;
        EXPECT_EQ(du.toPixelsX(c.units.x()), c.pixels.x());
        EXPECT_EQ(du.toPixelsY(c.units.y()), c.pixels.y());
    }

    // Measured from a font: the classic base unit of the 52 letters, the font's height.
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(13);
    const QFontMetrics metrics(font);
    const DialogUnits measured(font);
    // Two integer divisions give half of the average advance per pair of letters, rounded up at a
    // half. An advance of 390 gives 390 / 26 = 15, then (15 + 1) / 2 = 8 for an average letter of
    // 7.5 pixels.
    EXPECT_EQ(measured.baseX(), (metrics.horizontalAdvance(QStringLiteral(
                                     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) /
                                     26 +
                                 1) /
                                    2);
    EXPECT_EQ(measured.baseY(), metrics.height());
}

TEST(CommonQtDialogUnits, BaseUnitsFollowTheFont) {
    QFont small = QApplication::font();
    small.setPointSize(8);
    QFont large = small;
    large.setPointSize(16);
    const DialogUnits s(small);
    const DialogUnits l(large);
    // Only relations are checked from here on, since the pixel size of a point size depends on the
    // application font and the screen resolution.
    EXPECT_GT(s.baseX(), 0);
    EXPECT_EQ(s.baseY(), QFontMetrics(small).height());
    EXPECT_GT(l.baseX(), s.baseX());
    EXPECT_GT(l.baseY(), s.baseY());
}

TEST(CommonQtDialogUnits, PlacesAFormAndKeepsStaticTextsWhole) {
    QWidget form;
    form.resize(100, 50);
    auto* button = new QPushButton(QStringLiteral("Go"), &form);
    // The children's geometries are set in dialog units first; placeInDialogUnits reads them back
    // and replaces them with pixels.
    button->setGeometry(4, 8, 40, 16);
    auto* label = new QLabel(QStringLiteral("a rather long static text"), &form);
    label->setGeometry(4, 30, 4, 8);
    auto* combo = new QComboBox(&form);
    combo->setGeometry(50, 8, 40, 80);
    // With these base units a horizontal unit is 8 / 4 = 2 pixels and a vertical one is 16 / 8 =
    // 2, so each plain coordinate doubles.
    const DialogUnits du(8, 16);
    placeInDialogUnits(form, du);
    // Equal minimum and maximum sizes fix the form at 200 by 100, so the user can't resize it.
    EXPECT_EQ(form.minimumSize(), QSize(200, 100));
    EXPECT_EQ(form.maximumSize(), QSize(200, 100));
    EXPECT_EQ(button->geometry(), QRect(8, 16, 80, 32));
    EXPECT_EQ(label->pos(), QPoint(8, 60));
    // Four units would be 8 pixels, too narrow for the text, so the label takes the width of its
    // size hint.
    EXPECT_EQ(label->width(), label->sizeHint().width());
    // The 80 units of height would be 160 pixels, but a combo box keeps the height of its closed
    // field; only its position and width are converted.
    EXPECT_EQ(combo->geometry(), QRect(100, 16, 80, combo->sizeHint().height()));
}

TEST(CommonQtDisplayCheck, ReadsX11DisplayNames) {
    struct Case {
        const char* name;
        bool valid;
        bool local;
        std::string where;  // socket path or host:port
    };
    // The number after the colon picks the socket file, or the TCP port as 6000 plus the number,
    // so 10 gives 6010. A screen suffix such as ".0" is dropped. An empty host or "unix" means the
    // local socket, while "localhost" still goes over TCP.
    const Case cases[] = {
        {":0", true, true, "/tmp/.X11-unix/X0"},
        {":99.0", true, true, "/tmp/.X11-unix/X99"},
        {"unix:1", true, true, "/tmp/.X11-unix/X1"},
        {"localhost:10.0", true, false, "localhost:6010"},
        {"box.example:2", true, false, "box.example:6002"},
        {"", false, false, ""},
        {"0", false, false, ""},
        {":x", false, false, ""},
        {":", false, false, ""},
    };
    for (const Case& c : cases) {
        const auto address = parseX11Display(c.name);
        ASSERT_EQ(address.has_value(), c.valid) << c.name;
        if (!address) continue;
        EXPECT_EQ(address->local, c.local) << c.name;
        EXPECT_EQ(address->local ? address->socketPath
                                 : address->host + ":" + std::to_string(address->port),
                  c.where)
            << c.name;
    }
}

TEST(CommonQtDisplayCheck, FindsADisplayOnlyWhereOneAnswers) {
    // A listening Unix socket stands in for a Wayland compositor.
    const std::string dir =
        std::filesystem::temp_directory_path() / ("brisel_display_" + std::to_string(::getpid()));
    // The process id in the directory name keeps test runs at the same time from sharing a socket
    // path.
    std::filesystem::create_directories(dir);
    const std::string socketPath = dir + "/wayland-test";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and the copy stops one byte short, so the path stays terminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Connecting to a bound socket is refused until it listens. The backlog lets a connection
    // complete although nothing here calls accept.
    ASSERT_EQ(::listen(listener, 4), 0);

    struct Case {
        std::map<std::string, std::string> env;
        bool available;
        const char* detail;  // a part of the detail text
    };
    const Case cases[] = {
        {{}, false, "DISPLAY is not set"},
        {{{"QT_QPA_PLATFORM", "offscreen"}}, true, "offscreen"},
        {{{"XDG_RUNTIME_DIR", dir}, {"WAYLAND_DISPLAY", "wayland-test"}}, true, "wayland-test"},
        {{{"XDG_RUNTIME_DIR", dir}, {"WAYLAND_DISPLAY", "wayland-gone"}},
         false,
         "wayland-gone does not answer"},
        {{{"DISPLAY", ":5999"}}, false, "the X display :5999 does not answer"},
        {{{"DISPLAY", "nonsense"}}, false, "no X display name"},
    };
    for (const Case& c : cases) {
        // The environment comes in through a lookup function, so the DISPLAY of the machine
        // running the test has no effect. An unset name yields null, as with getenv, and the
        // returned pointers stay valid because the case outlives the call.
        const DisplayCheck found = findDisplay([&c](const char* name) -> const char* {
            auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        });
        EXPECT_EQ(found.available, c.available) << found.detail;
        EXPECT_NE(found.detail.find(c.detail), std::string::npos) << found.detail;
    }
    ::close(listener);
    std::filesystem::remove_all(dir);
}

TEST(CommonQtQueuePump, WorkerMessagesAreHandledOnTheGuiThread) {
    MessageQueue queue;
    const std::thread::id gui = std::this_thread::get_id();
    std::vector<std::uint32_t> handled;
    bool allOnGui = true;
    // The vector and the flag have no lock because the handler is expected to run on this thread
    // alone, which allOnGui verifies.
    queue.setHandler([&](Message& m) -> std::intptr_t {
        allOnGui = allOnGui && std::this_thread::get_id() == gui;
        handled.push_back(m.id);
        return m.wParam * 2;
    });
    queue.post(1);  // queued before the pump exists
    QueuePump pump(queue);
    std::optional<std::intptr_t> sent;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (std::uint32_t id = 2; id <= 50; ++id) queue.post(id);
        // The send blocks until the handler has answered with 21 * 2 = 42. The result is stored
        // before done is set, so a true flag means the answer is there.
        sent = queue.send(51, 21);
        done = true;
    });
    EXPECT_TRUE(waitFor([&] { return done.load(); }));
    // If the wait ran out, the worker may still be blocked in send; shutting the queue down comes
    // before the join so that the join can finish.
    if (!done) queue.shutdown();
    worker.join();
    EXPECT_EQ(sent, std::optional<std::intptr_t>(42));
    ASSERT_EQ(handled.size(), 51u);
    // Ids arrive in posting order, with message 1 from before the pump first and the sent message
    // 51 after the posted ones.
    for (std::uint32_t i = 0; i < 51; ++i) EXPECT_EQ(handled[i], i + 1);
    EXPECT_TRUE(allOnGui);
}

TEST(CommonQtQueuePump, AWorkersSendIsHandledInsideAModalBox) {
    MessageQueue queue;
    BoxCloser closer;
    std::atomic<bool> workerDone{false};
    bool boxOpen = false;
    bool sentHandledInBox = false;
    std::thread worker;
    // Message 1 keeps this handler on the stack while its box runs a nested event loop, and
    // message 2 enters the same handler from inside that loop.
    queue.setHandler([&](Message& m) -> std::intptr_t {
        if (m.id == 1) {
            // While the box is open, a worker sends and waits for the answer.
            worker = std::thread([&] {
                queue.send(2);
                workerDone = true;
            });
            QMessageBox box(QMessageBox::NoIcon, QStringLiteral("t"), QStringLiteral("x"),
                            QMessageBox::Ok);
            closer.onOpen = [&](QWidget*) {
                // The closer presses OK at its first look; wait for the send before that.
                waitFor([&] { return workerDone.load(); }, 5000);
            };
            // Set before exec, which returns only once the box is closed. The worker may send
            // earlier, but this thread can't handle the message until the nested loop runs.
            boxOpen = true;
            box.exec();
            boxOpen = false;
        } else if (m.id == 2) {
            sentHandledInBox = boxOpen;
        }
        return 0;
    });
    QueuePump pump(queue);
    queue.post(1);
    // A finished worker is not enough, since message 1 may still be inside its box; boxOpen must
    // have fallen again before the locals the handler uses can go.
    EXPECT_TRUE(waitFor([&] { return workerDone.load() && !boxOpen && worker.joinable(); }));
    if (!workerDone) queue.shutdown();
    if (worker.joinable()) worker.join();
    EXPECT_TRUE(sentHandledInBox);
    EXPECT_EQ(closer.seen.size(), 1u);
}

TEST(CommonQtQueuePump, NoWakeReachesAGonePump) {
    MessageQueue queue;
    int handled = 0;
    queue.setHandler([&](Message&) -> std::intptr_t { return ++handled; });
    { QueuePump pump(queue); }
    std::thread worker([&] { queue.post(1); });
    worker.join();
    // An event posted now is handled after any wake the post may have left.
    bool flushed = false;
    QMetaObject::invokeMethod(qApp, [&] { flushed = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(waitFor([&] { return flushed; }));
    EXPECT_EQ(handled, 0);
    // The message stays in the queue without a pump, and the next pump must pick it up although it
    // was posted before that pump existed.
    EXPECT_EQ(queue.pendingCount(), 1u);
    QueuePump again(queue);
    EXPECT_TRUE(waitFor([&] { return handled == 1; }));
}

TEST(CommonQtStopSignals, ASignalIsReadAndClosesOnce) {
    EXPECT_EQ(watchStopSignals(-1, nullptr, [] {}), nullptr);

    // A non-blocking pipe stands in for the signalfd: two signals' records are pending.
    int fds[2];
    // Non-blocking, so that reading until nothing is left ends with an error instead of hanging on
    // the empty pipe.
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    QObject context;
    int closes = 0;
    const auto notifier = watchStopSignals(fds[0], &context, [&closes] { ++closes; });
    ASSERT_NE(notifier, nullptr);
    const signalfd_siginfo records[2]{};
    ASSERT_EQ(::write(fds[1], records, sizeof records), static_cast<ssize_t>(sizeof records));
    EXPECT_TRUE(waitFor([&] { return closes > 0; }));
    // One more pass over the events would bring out a second close if the notifier fired again for
    // the second record.
    QCoreApplication::processEvents();
    EXPECT_EQ(closes, 1);
    char rest = 0;
    // The write end must still be open here: an empty non-blocking pipe then gives -1, whereas a
    // closed one would give 0.
    EXPECT_EQ(::read(fds[0], &rest, 1), -1);  // both records were read
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(CommonQtIpAddressEdit, TypingMovesAlongTheBoxes) {
    IpAddressEdit edit;
    std::vector<std::uint32_t> edited;
    QObject::connect(&edit, &IpAddressEdit::addressEdited,
                     [&](std::uint32_t a) { edited.push_back(a); });
    edit.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&edit));
    EXPECT_EQ(edit.text(), QStringLiteral("0.0.0.0"));
    EXPECT_EQ(edit.address(), 0u);

    // A third digit and a dot both move on; a number above 255 cannot be typed.
    edit.box(0)->setFocus();
    // Selecting the initial "0" lets the first typed digit replace it.
    edit.box(0)->selectAll();
    // The focus widget is looked up anew for each call, so the keys go to whichever box the
    // previous call moved to.
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("192"));
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("168."));
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("7."));
    // The second 9 would make 299, so it is refused and the box keeps 29.
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("299"));
    EXPECT_EQ(edit.text(), QStringLiteral("192.168.7.29"));
    EXPECT_EQ(edit.address(), ipv4FromOctets(192, 168, 7, 29));
    ASSERT_FALSE(edited.empty());
    EXPECT_EQ(edited.back(), ipv4FromOctets(192, 168, 7, 29));

    // Backspace in an empty box goes back to the one before.
    QTest::keyClick(edit.box(3), Qt::Key_Backspace);
    // The first two presses delete the 9 and the 2. The box is then empty and counts as 0 in the
    // address, and only the third press moves the focus back.
    QTest::keyClick(edit.box(3), Qt::Key_Backspace);
    EXPECT_EQ(edit.box(3)->text(), QString());
    EXPECT_EQ(edit.address(), ipv4FromOctets(192, 168, 7, 0));
    QTest::keyClick(edit.box(3), Qt::Key_Backspace);
    EXPECT_EQ(QApplication::focusWidget(), edit.box(2));

    edit.setAddress(ipv4FromOctets(10, 0, 0, 254));
    EXPECT_EQ(edit.text(), QStringLiteral("10.0.0.254"));
}

}  // namespace
}  // namespace brisel::test
