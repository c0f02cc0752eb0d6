// Helpers of the widget tests: closing modal boxes without blocking, saving screenshots.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <vector>

namespace brisel::qt_test {

// A modal box as the test saw it.
struct SeenBox {
    QString className;
    QString title;
    QString text;
    QStringList buttons;
    QMessageBox::Icon icon = QMessageBox::NoIcon;  // of a message box
    bool isMessageBox = false;
    bool modal = false;
    QWidget* parent = nullptr;
};

// While it lives, looks every 10 ms (also inside the boxes' own event loops) for an open
// modal dialog, records it and presses its OK button, so that code which opens a modal box
// goes on as if a person had pressed OK.
class ModalCloser : public QObject {
public:
    // Called with each box before it is closed (for a screenshot, say).
    std::function<void(QWidget*)> onOpen;
    std::vector<SeenBox> seen;
    // A box without OK (a Yes/No question) is answered with this button.
    QMessageBox::StandardButton questionAnswer = QMessageBox::No;

    // The texts of the boxes seen, in order.
    std::vector<QString> texts() const {
        std::vector<QString> out;
        for (const SeenBox& b : seen) out.push_back(b.text);
        return out;
    }

    ModalCloser() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
        timer_.start();
    }

private:
    void poll() {
        // onOpen may spin the event loop, and with it this timer: one box at a time.
        if (busy_) return;
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || !modal->isVisible()) return;
        busy_ = true;
        SeenBox box;
        box.className = QString::fromLatin1(modal->metaObject()->className());
        box.title = modal->windowTitle();
        box.modal = modal->isModal();
        box.parent = modal->parentWidget();
        if (auto* message = qobject_cast<QMessageBox*>(modal)) {
            box.isMessageBox = true;
            box.text = message->text();
            box.icon = message->icon();
            for (QAbstractButton* b : message->buttons()) box.buttons << b->text();
        } else if (auto* label = modal->findChild<QLabel*>(QStringLiteral("aboutText"))) {
            box.text = label->text();
        }
        if (auto* buttons = modal->findChild<QDialogButtonBox*>()) {
            for (QAbstractButton* b : buttons->buttons()) {
                if (!box.buttons.contains(b->text())) box.buttons << b->text();
            }
        }
        if (onOpen) onOpen(modal);
        seen.push_back(box);
        if (auto* message = qobject_cast<QMessageBox*>(modal)) {
            QAbstractButton* ok = message->button(QMessageBox::Ok);
            QAbstractButton* press = ok != nullptr ? ok : message->button(questionAnswer);
            if (press != nullptr) {
                press->click();
            } else {
                modal->close();
            }
        } else if (auto* buttons = modal->findChild<QDialogButtonBox*>()) {
            buttons->button(QDialogButtonBox::Ok)->click();
        } else {
            modal->close();
        }
        busy_ = false;
    }

    QTimer timer_;
    bool busy_ = false;
};

// Saves a picture of the widget as <build>/screenshots/<name>.png; the path, or empty.
inline QString saveScreenshot(QWidget& widget, const QString& name) {
    const QString dir = QStringLiteral(BRISEL_SCREENSHOT_DIR);
    if (!QDir().mkpath(dir)) return {};
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    return widget.grab().save(path) ? path : QString();
}

}  // namespace brisel::qt_test
