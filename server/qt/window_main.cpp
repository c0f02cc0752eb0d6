#include "server/qt/window_main.h"

#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cstdlib>
#include <iostream>

#include "common/wire/ipv4_address.h"
#include "common/platform/stop_signals.h"
#include "common/qt/display_check.h"
#include "common/qt/stop_signal_notifier.h"
#include "server/qt/app_icon.h"
#include "server/qt/server_window.h"

#if defined(__SANITIZE_ADDRESS__)
// Built with the address sanitizer: the session-bus library that Qt's X11 platform loads keeps
// an allocation until the process ends, which the leak check would report as ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}
#endif

namespace brisel {

std::string noDisplayText(const std::string& detail) {
    return "Brisel_Server: no display to open the window on (" + detail +
           ").\n"
           "Run the server without a window with:  Brisel_Server --headless [--start]\n"
           "(a line console on stdin/stdout; type 'help' there), or give it a display.\n";
}

int runServerWindow(int argc, char** argv, bool start,
                    const std::optional<MetricsListen>& metrics, ServerDialogOptions options) {
    const DisplayCheck display = findDisplay([](const char* name) { return std::getenv(name); });
    if (!display.available) {
        std::cerr << noDisplayText(display.detail);
        return kNoDisplayExitCode;
    }

    // SIGINT and SIGTERM close the window like its close box, so every thread is joined.
    // Blocked before any thread starts, so that only the descriptor sees them.
    const int signalFd = takeStopSignals(/*nonBlocking=*/true);

    {
        QApplication app(argc, argv);
        QApplication::setApplicationName(QString::fromLatin1(kServerProgramName));
        // Ties the window to its desktop entry (icon and name in the task switcher).
        QGuiApplication::setDesktopFileName(QStringLiteral("brisel-server"));
        QApplication::setWindowIcon(serverAppIcon());

        ServerWindow window(std::move(options));
        if (metrics && !window.figures().startEndpoint(metrics->addressNet, metrics->port)) {
            std::cerr << "Brisel_Server: cannot serve the figures on "
                      << formatIpv4(metrics->addressNet) << ":" << metrics->port << "\n";
            if (signalFd >= 0) ::close(signalFd);
            return 1;
        }
        const std::unique_ptr<QSocketNotifier> notifier =
            watchStopSignals(signalFd, &window, [&window] {
                // An open message box or About box first, so that its loop ends too.
                for (int i = 0; i < 8; ++i) {
                    QWidget* modal = QApplication::activeModalWidget();
                    if (modal == nullptr || modal == &window) break;
                    modal->close();
                }
                window.close();
            });
        window.show();
        if (start) window.dialog().onStartStop();
        window.exec();
    }
    if (signalFd >= 0) ::close(signalFd);
    return 0;
}

}  // namespace brisel
