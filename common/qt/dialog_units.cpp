/*
 * Turns positions and sizes given in font-relative units into pixels. A DialogUnits object holds
 * two base values, taken from a font or given directly, and each conversion goes through
 * mulDivRound. placeInDialogUnits rewrites the geometry of the form's direct children in place,
 * then fixes the form's own size.
 */
#include "common/qt/dialog_units.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QString>
#include <QWidget>
#include <algorithm>
#include <cstdint>

namespace brisel {

namespace {

int baseUnitX(const QFontMetrics& metrics) {
    static const QString letters =
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // An alphabet 364 pixels wide gives 364 / 26 = 14, then (14 + 1) / 2 = 7.
    return (metrics.horizontalAdvance(letters) / 26 + 1) / 2;
}

}  // namespace

DialogUnits::DialogUnits(const QFont& font)
    : DialogUnits(baseUnitX(QFontMetrics(font)), QFontMetrics(font).height()) {}

QRect DialogUnits::toPixels(const QRect& units) const {
    return QRect(toPixelsX(units.x()), toPixelsY(units.y()), toPixelsX(units.width()),
                 toPixelsY(units.height()));
}

QSize DialogUnits::toPixels(const QSize& units) const {
    return QSize(toPixelsX(units.width()), toPixelsY(units.height()));
}

int DialogUnits::mulDivRound(int a, int b, int c) {
    const std::int64_t product = std::int64_t{a} * b;
    const std::int64_t half = c / 2;
    // Integer division truncates toward zero, so a negative product is rounded by its magnitude:
    // -5 * 6 / 4 becomes -((30 + 2) / 4) = -8, mirroring 8 for +5.
    const std::int64_t q = product >= 0 ? (product + half) / c : -((-product + half) / c);
    return static_cast<int>(q);
}

void placeInDialogUnits(QWidget& form, const DialogUnits& units) {
    for (QObject* object : form.children()) {
        auto* child = qobject_cast<QWidget*>(object);
        if (child == nullptr || child->isWindow()) continue;
        QRect rect = units.toPixels(child->geometry());
        if (qobject_cast<QComboBox*>(child) != nullptr) {
            rect.setHeight(child->sizeHint().height());
        }
        if (qobject_cast<QLabel*>(child) != nullptr) {
            // A static text is never cut: with a wider font than the form was drawn for, it
            // keeps at least the width of its text.
            rect.setWidth(std::max(rect.width(), child->sizeHint().width()));
        }
        child->setGeometry(rect);
    }
    form.setFixedSize(units.toPixels(form.size()));
}

}  // namespace brisel
