// Dialog units: the font-relative measure in which the dialogs' forms (res/*.ui) place their
// controls. A horizontal unit is a quarter of the font's average character width, a vertical
// unit an eighth of its height. The average width is the classic base unit: the width of the 52
// letters A-Z and a-z divided by 26, plus 1, halved (integer division); the height is the font's
// line height. Conversions round to the nearest pixel.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

class QWidget;

namespace brisel {

class DialogUnits {
public:
    // Base units measured from the font.
    explicit DialogUnits(const QFont& font);
    // Base units given directly: pixels per 4 horizontal and per 8 vertical units.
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

// Converts a form whose geometry is in dialog units to pixels: the form's own size becomes its
// fixed size, and every direct child widget is placed at its converted rectangle. A combo box
// keeps the height its style gives it (the form's height of a combo box is that of the box with
// its list dropped down); a static text is at least as wide as its text. Call once, right after
// the form was set up and before any other child is added.
void placeInDialogUnits(QWidget& form, const DialogUnits& units);

}  // namespace brisel
