// The window's parts that need no running dialog: dialog-unit conversion with the server's
// font, the icon, and the program's choice between window and console.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFont>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>
#include <map>
#include <string>

#include "server/qt/app_icon.h"
#include "common/qt/dialog_units.h"
#include "common/qt/display_check.h"
#include "server/qt/window_main.h"
#include "tests/qt/qt_test_support.h"

namespace brisel {
namespace {

TEST(DialogUnits, ConvertsWithTheFontsBaseUnitsRoundingToTheNearestPixel) {
    // Base units of 6 x 13 pixels, those of the classic 8-point dialog font.
    const DialogUnits classic(6, 13);
    EXPECT_EQ(classic.toPixels(QSize(525, 454)), QSize(788, 738));  // 787.5 and 737.75
    EXPECT_EQ(classic.toPixels(QRect(34, 23, 85, 15)), QRect(51, 37, 128, 24));
    EXPECT_EQ(classic.toPixelsX(0), 0);
    EXPECT_EQ(classic.toPixelsY(1), 2);  // 1.625

    struct Case {
        int a, b, c, result;
    };
    const Case cases[] = {{10, 7, 4, 18}, {2, 1, 4, 1},  {1, 1, 4, 0}, {3, 1, 2, 2},
                          {-3, 1, 2, -2}, {-1, 1, 4, 0}, {0, 9, 8, 0}, {454, 13, 8, 738}};
    for (const Case& c : cases) {
        EXPECT_EQ(DialogUnits::mulDivRound(c.a, c.b, c.c), c.result)
            << c.a << "*" << c.b << "/" << c.c;
    }
}

TEST(DialogUnits, BaseUnitsFollowTheFont) {
    QFont small = QApplication::font();
    small.setPointSize(8);
    QFont large = small;
    large.setPointSize(16);
    const DialogUnits s(small);
    const DialogUnits l(large);
    EXPECT_GT(s.baseX(), 0);
    EXPECT_EQ(s.baseY(), QFontMetrics(small).height());
    EXPECT_GT(l.baseX(), s.baseX());
    EXPECT_GT(l.baseY(), s.baseY());
}

// The display check itself is tested with the common Qt helpers (test_common_qt.cpp).

TEST(ServerIcon, IsDrawnAtEverySize) {
    const QIcon icon = serverAppIcon();
    for (int size : {16, 32, 48, 256}) {
        const QPixmap pixmap = icon.pixmap(size, size);
        ASSERT_EQ(pixmap.size(), QSize(size, size));
        const QImage image = pixmap.toImage();
        // Transparent corners, an opaque tile.
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
        EXPECT_EQ(qAlpha(image.pixel(size / 2, size - size / 8)), 255);
    }
    QLabel shown;
    shown.setPixmap(serverAppIconPixmap(128));
    shown.resize(128, 128);
    EXPECT_FALSE(qt_test::saveScreenshot(shown, QStringLiteral("server_icon")).isEmpty());
}

// Brisel_Server itself: the choice between the window and the console --------------------------
//
// The program's network set-up looks for the machine's adapter and asks its gateway for its
// hardware address; so that no test traffic leaves the machine, the program runs in a network
// namespace of its own (with loopback only), which needs root: elsewhere these tests skip.

QProcessEnvironment withoutDisplay() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        env.remove(QString::fromLatin1(name));
    }
    return env;
}

bool canUseOwnNetworkNamespace() {
    QProcess probe;
    probe.start(QStringLiteral("unshare"),
                {QStringLiteral("--net"), QStringLiteral("--"), QStringLiteral("true")});
    return probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit &&
           probe.exitCode() == 0;
}

// Starts Brisel_Server with `args` in a new network namespace, in `dir`.
void startServer(QProcess& program, const QTemporaryDir& dir, const QProcessEnvironment& env,
                 const QStringList& args) {
    program.setWorkingDirectory(dir.path());
    program.setProcessEnvironment(env);
    program.start(QStringLiteral("unshare"),
                  QStringList{QStringLiteral("--net"), QStringLiteral("--"),
                              QStringLiteral(BRISEL_SERVER_PROGRAM)} +
                      args);
}

// Whether the process has SIGTERM blocked (its SigBlk mask in /proc).
bool blocksSigterm(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (!line.startsWith("SigBlk:")) continue;
        bool ok = false;
        const qulonglong mask = line.mid(7).trimmed().toULongLong(&ok, 16);
        return ok && (mask & (1ull << (SIGTERM - 1))) != 0;
    }
    return false;
}

TEST(ServerProgram, WithoutADisplaySaysHowToRunHeadless) {
    // It ends before its network set-up: no namespace needed.
    QTemporaryDir dir;
    QProcess program;
    program.setWorkingDirectory(dir.path());
    program.setProcessEnvironment(withoutDisplay());
    program.start(QStringLiteral(BRISEL_SERVER_PROGRAM), QStringList{});
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), kNoDisplayExitCode);
    const QString err = QString::fromUtf8(program.readAllStandardError());
    EXPECT_TRUE(err.contains(QStringLiteral("Brisel_Server --headless"))) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("DISPLAY is not set")))
        << err.toStdString();
}

TEST(ServerProgram, HeadlessRunsTheConsoleWithoutADisplay) {
    if (!canUseOwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace (root)";
    QTemporaryDir dir;
    QProcess program;
    startServer(program, dir, withoutDisplay(), {QStringLiteral("--headless")});
    ASSERT_TRUE(program.waitForStarted(30000));
    program.write("exit\n");
    program.closeWriteChannel();
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
}

TEST(ServerProgram, WithADisplayOpensTheWindowAndLeavesOnSigterm) {
    if (!canUseOwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace (root)";
    QTemporaryDir dir;
    QProcess program;
    QProcessEnvironment env = withoutDisplay();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    startServer(program, dir, env, {});
    ASSERT_TRUE(program.waitForStarted(30000));
    program.closeWriteChannel();
    // The window front end takes SIGTERM as a close once it has blocked the signal for its
    // own handling; wait for that (start-up under load can take seconds).
    bool ready = false;
    for (int i = 0; i < 300 && !ready && program.state() == QProcess::Running; ++i) {
        ready = blocksSigterm(program.processId());
        if (!ready) QTest::qWait(100);
    }
    ASSERT_TRUE(ready) << program.readAllStandardError().toStdString();
    // Still running a while later: the window is open (a console would have ended at the end
    // of its empty input, a refusal at once).
    EXPECT_FALSE(program.waitForFinished(1000));
    ASSERT_EQ(program.state(), QProcess::Running);
    program.terminate();  // closed like the close box, also over an open message box
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    // Nothing was written to the working directory.
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty());
}

}  // namespace
}  // namespace brisel
