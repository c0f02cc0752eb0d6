#include "client/qt/window_main.h"

#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cstdlib>
#include <iostream>

#include "client/client_dialog.h"
#include "client/qt/app_icon.h"
#include "client/qt/client_window.h"
#include "common/platform/message_queue.h"
#include "common/platform/stop_signals.h"
#include "common/qt/display_check.h"
#include "common/qt/queue_pump.h"
#include "common/qt/stop_signal_notifier.h"

namespace brisel {

std::string clientNoDisplayText(const std::string& detail) {
    return "Brisel_Client: no display to open the window on (" + detail +
           ").\n"
           "Run it headless instead, with a line console on stdin/stdout:\n"
           "  Brisel_Client --headless\n"
           "(Brisel_Client --help lists the console's commands), or give it a display, for\n"
           "example with DISPLAY=:0 or under xvfb-run.\n";
}

int runClientWindow(int argc, char** argv) {
    const DisplayCheck display = findDisplay([](const char* name) { return std::getenv(name); });
    if (!display.available) {
        std::cerr << clientNoDisplayText(display.detail);
        return kClientNoDisplayExitCode;
    }

    // SIGINT and SIGTERM close the window as the close box does; blocked before any thread
    // starts, so that every thread inherits the mask and only the descriptor sees them.
    const int signalFd = takeStopSignals(/*nonBlocking=*/true);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(kClientProgramName));
    // Ties the window to its desktop entry (icon and name in the task switcher).
    QGuiApplication::setDesktopFileName(QStringLiteral("brisel-client"));
    QApplication::setWindowIcon(clientAppIcon());
    QApplication::setQuitOnLastWindowClosed(false);

    MessageQueue queue;  // owned by this, the GUI thread
    ClientWindow window;
    {
        CBrisel_ClientDlg dialog(queue, window.view());
        window.attach(dialog);
        queue.setHandler([&dialog](Message& m) { return dialog.handleMessage(m); });
        QueuePump pump(queue);
        QObject::connect(&window, &ClientWindow::ended, &app, &QCoreApplication::quit);

        std::unique_ptr<QSocketNotifier> signalNotifier =
            watchStopSignals(signalFd, &window, [&window] { window.close(); });  // the close sequence

        dialog.OnInitDialog();
        window.refresh();
        if (!dialog.ended()) {
            window.show();
            QApplication::exec();
        }
        // Senders still waiting for the GUI thread are released before the dialog's
        // destruction joins the link engine's threads.
        signalNotifier.reset();
        queue.shutdown();
    }
    if (signalFd >= 0) ::close(signalFd);
    return 0;
}

}  // namespace brisel
