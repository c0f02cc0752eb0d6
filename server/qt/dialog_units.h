// Dialog units: the font-relative measure in which the server dialog's form places its
// controls. A horizontal unit is a quarter of the font's average character width, a vertical
// unit an eighth of its character height. The average width is that of the 52 letters A-Z
// and a-z, halved from the per-two-letters mean and rounded (the classic base-unit formula);
// the height is the font's line height. Conversions round to the nearest pixel.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

namespace brisel {

class DialogUnits {
public:
    // Base units measured from the font.
    explicit DialogUnits(const QFont& font);
    // Base units given directly (pixels per 4 horizontal and per 8 vertical units).
    DialogUnits(int baseX, int baseY) : baseX_(baseX), baseY_(baseY) {}

    int baseX() const { return baseX_; }
    int baseY() const { return baseY_; }

    int toPixelsX(int units) const { return mulDivRound(units, baseX_, 4); }
    int toPixelsY(int units) const { return mulDivRound(units, baseY_, 8); }
    // Position and size converted each on its own.
    QRect toPixels(const QRect& units) const;
    QSize toPixels(const QSize& units) const;

    // a * b / c rounded to the nearest integer, halves away from zero (c > 0).
    static int mulDivRound(int a, int b, int c);

private:
    int baseX_;
    int baseY_;
};

}  // namespace brisel
