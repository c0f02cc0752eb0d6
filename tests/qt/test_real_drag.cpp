// One real drag from the TX channel list to the RX channel list, the gesture a user makes, on a
// real X server: the test runs itself again under xvfb-run with Qt's xcb platform, and there
// moves the X pointer and presses its button through the XTEST extension (libXtst, loaded at
// run time), so the drag runs through Qt's own X drag and drop. Skipped when xvfb-run or
// libXtst is not there. Every wait is bounded.
#include <dlfcn.h>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <chrono>

#include "client/qt/report_list.h"
#include "client_window_bed.h"
#include "tests/skip_or_fail.h"

namespace brisel::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildTest = "RealDragUnderXvfb.DISABLED_ChannelOntoRxRow";
constexpr int kChildTimeoutMs = 80000;  // within the test's 120 s, with the clean-up

// The few Xlib and XTEST calls the child needs, loaded with dlopen.
class XTest {
public:
    XTest() {
        x11_ = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        xtst_ = ::dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
        if (x11_ == nullptr || xtst_ == nullptr) return;
        openDisplay_ = reinterpret_cast<OpenDisplay>(::dlsym(x11_, "XOpenDisplay"));
        closeDisplay_ = reinterpret_cast<CloseDisplay>(::dlsym(x11_, "XCloseDisplay"));
        sync_ = reinterpret_cast<Sync>(::dlsym(x11_, "XSync"));
        motion_ = reinterpret_cast<Motion>(::dlsym(xtst_, "XTestFakeMotionEvent"));
        button_ = reinterpret_cast<Button>(::dlsym(xtst_, "XTestFakeButtonEvent"));
        if (openDisplay_ && closeDisplay_ && sync_ && motion_ && button_) {
            display_ = openDisplay_(nullptr);
        }
    }
    ~XTest() {
        if (display_ != nullptr) closeDisplay_(display_);
        if (xtst_ != nullptr) ::dlclose(xtst_);
        if (x11_ != nullptr) ::dlclose(x11_);
    }
    bool ready() const { return display_ != nullptr; }
    void moveTo(QPoint p) {
        motion_(display_, -1, p.x(), p.y(), 0);
        sync_(display_, 0);
    }
    void button(bool press) {
        button_(display_, 1, press ? 1 : 0, 0);
        sync_(display_, 0);
    }

private:
    using OpenDisplay = void* (*)(const char*);
    using CloseDisplay = int (*)(void*);
    using Sync = int (*)(void*, int);
    using Motion = int (*)(void*, int, int, int, unsigned long);
    using Button = int (*)(void*, unsigned int, int, unsigned long);
    void* x11_ = nullptr;
    void* xtst_ = nullptr;
    OpenDisplay openDisplay_ = nullptr;
    CloseDisplay closeDisplay_ = nullptr;
    Sync sync_ = nullptr;
    Motion motion_ = nullptr;
    Button button_ = nullptr;
    void* display_ = nullptr;
};

// The child: run only by the test below, under xvfb-run.
TEST(RealDragUnderXvfb, DISABLED_ChannelOntoRxRow) {
    if (qgetenv("QT_QPA_PLATFORM") != "xcb") GTEST_SKIP() << "runs under xvfb-run only";
    XTest x;
    ASSERT_TRUE(x.ready()) << "no XTEST on the X server";

    WindowBed bed;
    FakeDevice device(bed.net.device(0), "Stage", 8, 8);
    Endpoint server(bed.net.server(), 7002);
    const PeerInfo own = bed.logIn(device, server);
    bed.sendList(server, {own, siteRecord("Alpha", bed.net.peer(0), 40002, bed.net.at(30))}, 1);
    bed.clickRemote(0);
    ASSERT_EQ(bed.window.txChannelList()->rowCount(), 8);
    ASSERT_EQ(bed.window.dropList()->rowCount(), 8);
    bed.window.activateWindow();
    bed.window.raise();
    QTest::qWait(200);

    // From channel 03 of the TX channel list to column 1 of receive row 05.
    QTableWidget& tx = *bed.window.txChannelList();
    CDropListView& rx = *bed.window.dropList();
    const QPoint from = tx.viewport()->mapToGlobal(cellCentre(tx, 2, 1));
    const QPoint to = rx.viewport()->mapToGlobal(cellCentre(rx, 4, 1));

    // The hand on the mouse: press, a few small moves to start the drag, the way across, a
    // pause over the row, release. The GUI thread meanwhile runs Qt's drag loop.
    std::atomic<bool> released{false};
    std::thread hand([&] {
        auto pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
        x.moveTo(from);
        pause(150ms);
        x.button(true);
        pause(100ms);
        for (int i = 1; i <= 5; ++i) {
            x.moveTo(from + QPoint(4 * i, 2 * i));
            pause(30ms);
        }
        const QPoint start = from + QPoint(20, 10);
        const int steps = 25;
        for (int i = 1; i <= steps; ++i) {
            x.moveTo(start + (to - start) * i / steps);
            pause(30ms);
        }
        x.moveTo(to + QPoint(1, 0));
        pause(300ms);
        x.moveTo(to);
        pause(300ms);
        x.button(false);
        released = true;
    });
    const bool handDone = waitFor([&] { return released.load(); }, 30000);
    hand.join();
    ASSERT_TRUE(handDone);

    ASSERT_TRUE(waitFor([&] { return bed.countHandled(WM_CHANNEL_DROPPED) == 1; }, 10000));
    EXPECT_TRUE(bed.handledMessage(WM_CHANNEL_DROPPED, 5));
    EXPECT_EQ(cellText(rx, 4, 1), "03@Stage");
    EXPECT_EQ(bed.dialog->pendingPairs().count(), 1);
    EXPECT_EQ(bed.dialog->pendingPairs().txChannels()[0], 3);
    EXPECT_EQ(bed.dialog->pendingPairs().rxChannels()[0], 5);
    EXPECT_TRUE(bed.boxes.seen.empty());
    saveScreenshot(bed.window, QStringLiteral("client_window_xvfb_drag"));
}

TEST(RealDragUnderXvfb, TxChannelDraggedOntoRxRowByTheXPointer) {
    const QString xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
    if (xvfbRun.isEmpty()) BRISEL_SKIP_OR_FAIL("xvfb-run is not installed");
    void* xtst = ::dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
    if (xtst == nullptr) BRISEL_SKIP_OR_FAIL("libXtst is not installed");
    ::dlclose(xtst);

    // On X, Qt reaches D-Bus, whose library keeps a buffer to the end: that one leak report
    // is left out of the child's leak check (the sanitizer builds), nothing else.
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString suppressions = scratch.filePath(QStringLiteral("lsan.supp"));
    {
        QFile file(suppressions);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("leak:libdbus-1.so\n");
    }

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString lsan = env.value(QStringLiteral("LSAN_OPTIONS"));
    env.insert(QStringLiteral("LSAN_OPTIONS"),
               (lsan.isEmpty() ? QString() : lsan + QLatin1Char(':')) +
                   QStringLiteral("suppressions=") + suppressions);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(xvfbRun, {QStringLiteral("-a"), QStringLiteral("-s"),
                          QStringLiteral("-screen 0 1280x1024x24 -nolisten tcp"),
                          QCoreApplication::applicationFilePath(),
                          QStringLiteral("--gtest_also_run_disabled_tests"),
                          QStringLiteral("--gtest_filter=") + QLatin1String(kChildTest)});
    ASSERT_TRUE(child.waitForStarted(10000));
    if (!child.waitForFinished(kChildTimeoutMs)) {
        // xvfb-run takes SIGTERM to stop its X server too.
        child.terminate();
        if (!child.waitForFinished(10000)) {
            child.kill();
            child.waitForFinished(5000);
        }
        FAIL() << "the drag under xvfb-run did not end in time:\n" << child.readAll().toStdString();
    }
    const QString output = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
}

}  // namespace
}  // namespace brisel::test
