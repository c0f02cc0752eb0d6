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
#include "common/qt/display_check.h"
#include "server/qt/window_main.h"
#include "tests/skip_or_fail.h"
#include "tests/qt/qt_test_support.h"

namespace brisel {
namespace {

// Dialog units and the display check are tested with the common Qt helpers
// (test_common_qt.cpp).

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

// Without a display and without an option it says how to run headless: see
// tests/programs/test_options.py.

TEST(ServerProgram, HeadlessRunsTheConsoleWithoutADisplay) {
    if (!canUseOwnNetworkNamespace()) BRISEL_SKIP_OR_FAIL("needs a network namespace (root)");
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
    if (!canUseOwnNetworkNamespace()) BRISEL_SKIP_OR_FAIL("needs a network namespace (root)");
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
