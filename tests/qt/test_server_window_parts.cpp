// The window's parts that need no running dialog: dialog-unit conversion, the display check
// of Brisel_Server, the icon, and the program's choice between window and console.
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
#include "server/qt/dialog_units.h"
#include "server/qt/display_check.h"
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

TEST(DisplayCheck, ParsesX11DisplayNames) {
    struct Case {
        const char* name;
        bool valid;
        bool local;
        const char* where;
        int port;
    };
    const Case cases[] = {
        {":0", true, true, "/tmp/.X11-unix/X0", 0},
        {":1.0", true, true, "/tmp/.X11-unix/X1", 0},
        {"unix:12", true, true, "/tmp/.X11-unix/X12", 0},
        {"localhost:10.0", true, false, "localhost", 6010},
        {"example.test:2", true, false, "example.test", 6002},
        {"", false, false, "", 0},
        {"0", false, false, "", 0},
        {":", false, false, "", 0},
        {":x", false, false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto address = parseX11Display(c.name);
        ASSERT_EQ(address.has_value(), c.valid);
        if (!c.valid) continue;
        EXPECT_EQ(address->local, c.local);
        EXPECT_EQ(c.local ? address->socketPath : address->host, c.where);
        if (!c.local) {
            EXPECT_EQ(address->port, c.port);
        }
    }
}

// A Unix stream socket that listens at `path` while it lives.
class ListeningSocket {
public:
    explicit ListeningSocket(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::listen(fd_, 4) == 0;
    }
    ~ListeningSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

TEST(DisplayCheck, TakesAChosenPlatformOrADisplayThatAnswers) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string wayland = dir.path().toStdString() + "/wayland-test";
    ListeningSocket compositor(wayland);
    ASSERT_TRUE(compositor.ok());

    struct Case {
        std::map<std::string, std::string> env;
        bool available;
        const char* detailPart;
    };
    const Case cases[] = {
        {{}, false, "neither DISPLAY nor WAYLAND_DISPLAY is set"},
        {{{"QT_QPA_PLATFORM", "offscreen"}}, true, "offscreen"},
        {{{"WAYLAND_DISPLAY", wayland}}, true, "Wayland"},
        {{{"WAYLAND_DISPLAY", "wayland-test"}, {"XDG_RUNTIME_DIR", dir.path().toStdString()}},
         true,
         "Wayland"},
        {{{"WAYLAND_DISPLAY", dir.path().toStdString() + "/nothing-here"}},
         false,
         "does not answer"},
        // A display number that no X server on this machine serves.
        {{{"DISPLAY", ":59531"}}, false, "X11 display ':59531' does not answer"},
        {{{"DISPLAY", "not a display"}}, false, "does not answer"},
    };
    for (const Case& c : cases) {
        const auto getenv = [&c](const char* name) -> const char* {
            const auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        const DisplayCheck check = findDisplay(getenv);
        EXPECT_EQ(check.available, c.available) << check.detail;
        EXPECT_NE(check.detail.find(c.detailPart), std::string::npos) << check.detail;
    }
}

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
    EXPECT_TRUE(err.contains(QStringLiteral("neither DISPLAY nor WAYLAND_DISPLAY")))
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
