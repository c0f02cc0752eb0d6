/*
 * Builds an address field out of four line edits and three dot labels, all children of one frame
 * that places them by hand. The boxes' texts are the only store of the address: address() computes
 * it from them and setAddress() writes it back. Typing reaches boxEdited() through textEdited,
 * which moves the focus and emits the whole address. Keys that change boxes are caught earlier, in
 * eventFilter(), before the line edit sees them.
 */
#include "common/qt/ip_address_edit.h"

#include <QEvent>
#include <QValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QStringList>

#include "common/wire/ipv4_address.h"

namespace brisel {

namespace {

// One octet: up to three digits with a value of at most 255; anything else cannot be typed.
class OctetValidator final : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override {
        if (input.size() > 3) return Invalid;
        for (QChar c : input) {
            // isDigit() also accepts the digits of other scripts, which lie above '9' and are
            // refused here.
            if (!c.isDigit() || c.unicode() > '9') return Invalid;
        }
        // Intermediate lets the user empty a box while editing; Invalid would block deleting the
        // last digit.
        if (input.isEmpty()) return Intermediate;
        return input.toInt() <= 255 ? Acceptable : Invalid;
    }
};

}  // namespace

IpAddressEdit::IpAddressEdit(QWidget* parent) : QFrame(parent) {
    setFrameShape(QFrame::StyledPanel);
    setFrameShadow(QFrame::Sunken);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    setFocusPolicy(Qt::StrongFocus);
    for (std::size_t i = 0; i < boxes_.size(); ++i) {
        auto* box = new QLineEdit(this);
        box->setFrame(false);
        box->setAlignment(Qt::AlignCenter);
        box->setMaxLength(3);
        box->setValidator(new OctetValidator(box));
        box->setText(QStringLiteral("0"));
        box->installEventFilter(this);
        const int index = static_cast<int>(i);
        // textEdited fires for user input only, not for setText(), so setAddress() causes no
        // addressEdited signal and a handler may call it without a loop.
        connect(box, &QLineEdit::textEdited, this, [this, index] { boxEdited(index); });
        boxes_[i] = box;
    }
    for (QLabel*& dot : dots_) {
        dot = new QLabel(QStringLiteral("."), this);
        dot->setAlignment(Qt::AlignCenter);
    }
    // Focus given to the frame goes to the first box, since the frame itself handles no typing.
    setFocusProxy(boxes_[0]);
    layoutBoxes();
}

std::uint32_t IpAddressEdit::address() const {
    std::array<std::uint8_t, 4> octets{};
    for (std::size_t i = 0; i < boxes_.size(); ++i) {
        const int value = boxes_[i]->text().toInt();  // blank: 0
        octets[i] = static_cast<std::uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
    }
    return ipv4FromOctets(octets[0], octets[1], octets[2], octets[3]);
}

void IpAddressEdit::setAddress(std::uint32_t addressNet) {
    for (std::size_t i = 0; i < boxes_.size(); ++i) {
        const QString text = QString::number(ipv4Octet(addressNet, static_cast<int>(i)));
        // An unchanged box is left alone, because setText() would move its cursor and drop its
        // selection. A blank box differs from "0" and is filled in.
        if (boxes_[i]->text() != text) boxes_[i]->setText(text);
    }
}

QString IpAddressEdit::text() const {
    QStringList parts;
    for (const QLineEdit* box : boxes_) parts << box->text();
    return parts.join(QLatin1Char('.'));
}

void IpAddressEdit::boxEdited(int index) {
    QLineEdit* box = boxes_[static_cast<std::size_t>(index)];
    // A third digit completes the octet. The next box is selected as a whole, so that further
    // typing replaces its old value; the last box has no successor and keeps the focus.
    if (box->text().size() == 3 && index < 3) {
        QLineEdit* next = boxes_[static_cast<std::size_t>(index + 1)];
        next->setFocus();
        next->selectAll();
    }
    emit addressEdited(address());
}

bool IpAddressEdit::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress) return QFrame::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    for (std::size_t i = 0; i < boxes_.size(); ++i) {
        if (watched != boxes_[i]) continue;
        const bool last = i + 1 == boxes_.size();
        // Returning true swallows the key. In the last box the dot passes on to the line edit,
        // whose validator refuses it.
        if ((key->key() == Qt::Key_Period || key->key() == Qt::Key_Comma) && !last) {
            QLineEdit* next = boxes_[i + 1];
            next->setFocus();
            next->selectAll();
            return true;
        }
        // This key press only moves the cursor to the end of the previous box; deleting a digit
        // there takes another Backspace.
        if (key->key() == Qt::Key_Backspace && boxes_[i]->text().isEmpty() && i > 0) {
            QLineEdit* previous = boxes_[i - 1];
            previous->setFocus();
            previous->end(false);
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
    const QRect area = contentsRect();
    const int dotWidth = fontMetrics().horizontalAdvance(QLatin1Char('.')) + 2;
    // A width of 200 with dots of 5 gives (200 - 15) / 4 = 46 per box; the remaining pixel stays
    // empty at the right edge.
    const int boxWidth = (area.width() - 3 * dotWidth) / 4;
    int x = area.x();
    for (std::size_t i = 0; i < boxes_.size(); ++i) {
        boxes_[i]->setGeometry(x, area.y(), boxWidth, area.height());
        x += boxWidth;
        if (i < dots_.size()) {
            dots_[i]->setGeometry(x, area.y(), dotWidth, area.height());
            x += dotWidth;
        }
    }
}

}  // namespace brisel
