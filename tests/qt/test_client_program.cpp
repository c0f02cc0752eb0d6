// The program Brisel_Client: with no option and no display it opens no window but says how to
// run headless. (With a display it would set up the host's real network, which tests leave
// alone; the window itself is tested in test_client_window.cpp.)
#include <QProcess>

#include "client_window_bed.h"

namespace brisel::test {
namespace {

TEST(ClientProgram, WithoutADisplayItSaysHowToRunHeadless) {
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        env.remove(QString::fromLatin1(name));
    }
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(BRISEL_CLIENT_PROGRAM), {});
    ASSERT_TRUE(program.waitForStarted(10000));
    ASSERT_TRUE(program.waitForFinished(30000));
    const QString err = QString::fromLocal8Bit(program.readAllStandardError());
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 2);
    EXPECT_TRUE(err.contains(QStringLiteral("no display"))) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("Brisel_Client --headless"))) << err.toStdString();
    EXPECT_TRUE(program.readAllStandardOutput().isEmpty());
}

TEST(ClientProgram, HelpNamesTheHeadlessConsole) {
    QProcess program;
    program.start(QStringLiteral(BRISEL_CLIENT_PROGRAM), {QStringLiteral("--help")});
    ASSERT_TRUE(program.waitForStarted(10000));
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_TRUE(program.readAllStandardOutput().contains("--headless"));
}

}  // namespace
}  // namespace brisel::test
