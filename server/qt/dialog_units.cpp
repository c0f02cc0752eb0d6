/*
 * Measures a font's base units and scales positions and sizes from dialog units to pixels with
 * them, each coordinate rounded on its own by mulDivRound().
 */
#include "server/qt/dialog_units.h"

#include <QFontMetrics>
#include <QString>
#include <cstdint>

namespace brisel {

namespace {

int averageCharWidth(const QFontMetrics& metrics) {
    static const QString letters =
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // An advance of 390 pixels gives 390 / 26 = 15, then (15 + 1) / 2 = 8, the average of 7.5
    // rounded up.
    return (metrics.horizontalAdvance(letters) / 26 + 1) / 2;
}

}  // namespace

DialogUnits::DialogUnits(const QFont& font)
    : DialogUnits(averageCharWidth(QFontMetrics(font)), QFontMetrics(font).height()) {}

QRect DialogUnits::toPixels(const QRect& units) const {
    return QRect(toPixelsX(units.x()), toPixelsY(units.y()), toPixelsX(units.width()),
                 toPixelsY(units.height()));
}

QSize DialogUnits::toPixels(const QSize& units) const {
    return QSize(toPixelsX(units.width()), toPixelsY(units.height()));
}

int DialogUnits::mulDivRound(int a, int b, int c) {
    // 64 bits keep the product from overflowing. For 7 * 6 / 4 the result is (42 + 2) / 4 = 11,
    // and for -7 it is -11.
    const std::int64_t product = std::int64_t{a} * b;
    const std::int64_t half = c / 2;
    const std::int64_t q = product >= 0 ? (product + half) / c : -((-product + half) / c);
    return static_cast<int>(q);
}

}  // namespace brisel
