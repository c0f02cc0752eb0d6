// The window's parts that need no running dialog: dialog-unit conversion, the display check
// of Brisel_Server, the icon, and the program's choice between window and console.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFont>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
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

QProcessEnvironment withoutDisplay() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        env.remove(QString::fromLatin1(name));
    }
    return env;
}

TEST(ServerProgram, WithoutADisplaySaysHowToRunHeadless) {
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
    QTemporaryDir dir;
    QProcess program;
    program.setWorkingDirectory(dir.path());
    program.setProcessEnvironment(withoutDisplay());
    program.start(QStringLiteral(BRISEL_SERVER_PROGRAM), QStringList{QStringLiteral("--headless")});
    ASSERT_TRUE(program.waitForStarted(30000));
    program.write("exit\n");
    program.closeWriteChannel();
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
}

TEST(ServerProgram, WithADisplayOpensTheWindowAndLeavesOnSigterm) {
    QTemporaryDir dir;
    QProcess program;
    program.setWorkingDirectory(dir.path());
    QProcessEnvironment env = withoutDisplay();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(BRISEL_SERVER_PROGRAM), QStringList{});
    ASSERT_TRUE(program.waitForStarted(30000));
    // Still running after a while: the window is open (a console would have ended at the end
    // of its empty input, a refusal at once).
    program.closeWriteChannel();
    EXPECT_FALSE(program.waitForFinished(1500));
    ASSERT_EQ(program.state(), QProcess::Running);
    program.terminate();  // SIGTERM: closed like the close box, also over an open message box
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
}

}  // namespace
}  // namespace brisel
