/*
 * Builds one address field from four line edits and three dot labels, and moves the focus between
 * the edits as the user types. The boxes' texts are the only place the address is kept: address()
 * computes it from them and setAddress() writes them. Key presses pass through eventFilter()
 * before a box sees them, while typed digits are handled after the box has accepted them, through
 * textEdited. layoutBoxes() places the children by hand on each resize.
 */
#include "server/qt/ip_address_edit.h"

#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QResizeEvent>

#include "common/ipv4_address.h"

namespace brisel {

IpAddressEdit::IpAddressEdit(QWidget* parent) : QFrame(parent) {
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    for (std::size_t i = 0; i < boxes_.size(); ++i) {
        auto* box = new QLineEdit(this);
        box->setObjectName(QStringLiteral("octet%1").arg(i));
        box->setFrame(false);
        box->setAlignment(Qt::AlignCenter);
        box->setMaxLength(3);
        box->setValidator(new QIntValidator(0, 255, box));
        box->setTextMargins(0, 0, 0, 0);
        box->setContentsMargins(0, 0, 0, 0);
        // Sends the box's events through eventFilter() first, which is how the keys that change
        // boxes are caught.
        box->installEventFilter(this);
        // textEdited fires for the user's edits only, not for setText(), so setAddress() neither
        // moves the focus nor emits addressEdited.
        connect(box, &QLineEdit::textEdited, this, [this, i](const QString& text) {
            if (text.size() == 3 && i + 1 < boxes_.size()) {
                boxes_[i + 1]->setFocus();
                boxes_[i + 1]->selectAll();
            }
            emit addressEdited(address());
        });
        boxes_[i] = box;
        if (i < dots_.size()) {
            auto* dot = new QLabel(QStringLiteral("."), this);
            dot->setAlignment(Qt::AlignCenter);
            dots_[i] = dot;
        }
    }
    // Focus given to the field as a whole goes to the first box.
    setFocusProxy(boxes_[0]);
    setAddress(0);
}

std::uint32_t IpAddressEdit::address() const {
    std::array<std::uint8_t, 4> octets{};
    for (std::size_t i = 0; i < boxes_.size(); ++i) {
        octets[i] = static_cast<std::uint8_t>(boxes_[i]->text().toUInt() & 0xFF);
    }
    return ipv4FromOctets(octets[0], octets[1], octets[2], octets[3]);
}

void IpAddressEdit::setAddress(std::uint32_t addressNet) {
    for (std::size_t i = 0; i < boxes_.size(); ++i) {
        const QString text = QString::number(ipv4Octet(addressNet, static_cast<int>(i)));
        // setText() moves the cursor and drops the selection, so a box that already shows the
        // right text is left alone. A blank box differs from "0" and is filled in.
        if (boxes_[i]->text() != text) boxes_[i]->setText(text);
    }
}

QString IpAddressEdit::text() const {
    QStringList parts;
    for (QLineEdit* box : boxes_) parts << box->text();
    return parts.join(QLatin1Char('.'));
}

bool IpAddressEdit::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) return QFrame::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    for (std::size_t i = 0; i < boxes_.size(); ++i) {
        if (watched != boxes_[i]) continue;
        QLineEdit* box = boxes_[i];
        const bool dot = key->key() == Qt::Key_Period || key->text() == QLatin1String(".");
        // The dot never reaches the box. In an empty box or the last one it has no effect.
        if (dot) {
            if (i + 1 < boxes_.size() && !box->text().isEmpty()) {
                boxes_[i + 1]->setFocus();
                boxes_[i + 1]->selectAll();
            }
            return true;
        }
        // Backspace moves back only when there is nothing for it to delete: with a selection the
        // box must handle the key itself, even with the cursor at position 0. The key that moves
        // the focus deletes nothing in the previous box.
        if (key->key() == Qt::Key_Backspace && box->cursorPosition() == 0 && i > 0 &&
            !box->hasSelectedText()) {
            boxes_[i - 1]->setFocus();
            boxes_[i - 1]->end(false);
            return true;
        }
        // Right at the end of a box and Left at the start of one cross the dot, so the cursor
        // travels through the four boxes as through one text.
        if (key->key() == Qt::Key_Right && box->cursorPosition() == box->text().size() &&
            i + 1 < boxes_.size()) {
            boxes_[i + 1]->setFocus();
            boxes_[i + 1]->home(false);
            return true;
        }
        if (key->key() == Qt::Key_Left && box->cursorPosition() == 0 && i > 0) {
            boxes_[i - 1]->setFocus();
            boxes_[i - 1]->end(false);
            return true;
        }
    }
    return QFrame::eventFilter(watched, event);
}

void IpAddressEdit::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    layoutBoxes();
}

void IpAddressEdit::layoutBoxes() {
    const QRect inner = contentsRect();
    const int dotWidth = fontMetrics().horizontalAdvance(QLatin1Char('.')) + 2;
    // The division drops up to 3 pixels, which stay free at the right edge: with 150 pixels inside
    // and dots of 5, each box gets (150 - 15) / 4 = 33, and 147 are used.
    const int boxWidth = (inner.width() - 3 * dotWidth) / 4;
    int x = inner.left();
    for (std::size_t i = 0; i < boxes_.size(); ++i) {
        boxes_[i]->setGeometry(x, inner.top(), boxWidth, inner.height());
        x += boxWidth;
        if (i < dots_.size()) {
            dots_[i]->setGeometry(x, inner.top(), dotWidth, inner.height());
            x += dotWidth;
        }
    }
}

}  // namespace brisel
