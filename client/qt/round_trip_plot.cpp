/*
 * Paints a link's round trips and state marks against time. setHistory() takes a snapshot of the
 * history at one tick and picks the scale; area(), xOf(), answerPoint() and markX() turn that
 * snapshot into pixels, and paintEvent() draws through them. Positions are worked out from the
 * current widget size on each call, so a resize needs no new history. Painting goes from back to
 * front: grid, axis labels, frame, marks, then the series.
 */
#include "client/qt/round_trip_plot.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace brisel {

namespace {

// The top of the axis: the largest round trip and a quarter more, up to 1, 2 or 5 times a power
// of ten; at least 10 ms.
double niceScale(double largest) {
    // A largest value of 30 ms gives 37.5 wanted and a power of 10; 10 and 20 are too small, so
    // the axis ends at 50. With no answers the floor of 10 applies and the axis ends at 10.
    const double wanted = std::max(10.0, largest * 1.25);
    const double power = std::pow(10.0, std::floor(std::log10(wanted)));
    for (const double step : {1.0, 2.0, 5.0, 10.0}) {
        if (step * power >= wanted) return step * power;
    }
    // The loop's last step gives this same value and is normally enough; this line covers a
    // rounding error in the logarithm.
    return 10 * power;
}

const QColor kLineColour(0x2b, 0x6c, 0xb0);
const QColor kLostColour(0xe0, 0x24, 0x24);
const QColor kLinkedColour(0x2a, 0x9d, 0x3f);

}  // namespace

RoundTripPlot::RoundTripPlot(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("roundTripPlot"));
    setMinimumHeight(120);
}

// The tick is kept with the copies because painting happens later: ages are measured from the
// moment of the snapshot, so the picture stands still until the next call.
void RoundTripPlot::setHistory(const QString& title, const LinkHistory& history, Tick now) {
    title_ = title;
    answers_ = history.answers(now);
    marks_ = history.marks(now);
    now_ = now;
    double largest = 0;
    for (const RoundTripSample& a : answers_) largest = std::max(largest, a.rttMs);
    scaleMs_ = niceScale(largest);
    update();
}

// Leaves room for the scale labels on the left, the title above and the time labels below. With a
// font height of 16 and a widget height of 120, the area runs from 22 to 98. The lower bound on
// the bottom edge keeps it at least one pixel high in a very low widget.
QRectF RoundTripPlot::area() const {
    const QFontMetrics fm(font());
    const double left = fm.horizontalAdvance(QStringLiteral("0000 ms")) + 8;
    const double top = fm.height() + 6;
    const double bottom = height() - fm.height() - 6;
    return QRectF(QPointF(left, top), QPointF(width() - 10.0, std::max(top + 1, bottom)));
}

// Age 0 lies on the right edge and half of kLinkHistoryMs in the middle; anything older than the
// whole span is held at the left edge.
double RoundTripPlot::xOf(Tick at) const {
    const QRectF a = area();
    const double age = static_cast<double>(ageAt(now_, at));
    return a.right() - a.width() * std::min(age, double{kLinkHistoryMs}) / kLinkHistoryMs;
}

// Values above the scale are held at the top edge. scaleMs_ is at least 10, so the division has no
// zero case. An index out of range throws from at().
QPointF RoundTripPlot::answerPoint(std::size_t i) const {
    const QRectF a = area();
    const RoundTripSample& s = answers_.at(i);
    return {xOf(s.at), a.bottom() - a.height() * std::min(s.rttMs, scaleMs_) / scaleMs_};
}

double RoundTripPlot::markX(std::size_t i) const {
    return xOf(marks_.at(i).at);
}

void RoundTripPlot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Base));
    const QRectF a = area();
    const QFontMetrics fm(font());
    const QColor text = palette().color(QPalette::Text);
    const QColor grid = palette().color(QPalette::Mid);

    p.setPen(text);
    p.drawText(QRectF(a.left(), 2, a.width(), fm.height() + 2), Qt::AlignLeft | Qt::AlignVCenter,
               title_);

    // The grid: every 2 minutes, and a quarter of the round-trip axis.
    p.setPen(QPen(grid, 1, Qt::DotLine));
    // Minutes count back from the right edge, so 4 lies four tenths of the width to its left. The
    // 10 must agree with the span kLinkHistoryMs that xOf() uses, or the grid and the points drift
    // apart.
    for (int minute = 0; minute <= 10; minute += 2) {
        const double x = a.right() - a.width() * minute / 10.0;
        p.drawLine(QPointF(x, a.top()), QPointF(x, a.bottom()));
    }
    for (int q = 0; q <= 4; ++q) {
        const double y = a.bottom() - a.height() * q / 4.0;
        p.drawLine(QPointF(a.left(), y), QPointF(a.right(), y));
    }
    p.setPen(text);
    for (int minute = 0; minute <= 10; minute += 2) {
        const double x = a.right() - a.width() * minute / 10.0;
        const QString label =
            minute == 0 ? QStringLiteral("now") : QStringLiteral("-%1 min").arg(minute);
        const double w = fm.horizontalAdvance(label);
        // Centred under its grid line, but pushed inwards where it would leave the widget, as
        // "now" can at the right edge.
        const double left = std::clamp(x - w / 2, 0.0, width() - w);
        p.drawText(QPointF(left, a.bottom() + fm.ascent() + 3), label);
    }
    for (int q = 0; q <= 4; ++q) {
        const double y = a.bottom() - a.height() * q / 4.0;
        // Four significant digits keep the quarters exact for the scales in use: a scale of 50
        // gives 12.5, 25, 37.5 and 50.
        const QString label = QStringLiteral("%1 ms").arg(scaleMs_ * q / 4.0, 0, 'g', 4);
        p.drawText(QRectF(0, y - fm.height() / 2.0, a.left() - 4, fm.height()),
                   Qt::AlignRight | Qt::AlignVCenter, label);
    }
    p.setPen(QPen(text, 1));
    p.drawRect(a);

    // The marks under the series: lost dashed red, came up green, with their word on top.
    p.setRenderHint(QPainter::Antialiasing);
    // Each word on the first of two rows where it does not cover the word before; none when
    // both are taken.
    double rowEnd[2] = {a.left() - 1e9, a.left() - 1e9};
    for (std::size_t i = 0; i < marks_.size(); ++i) {
        const bool lost = marks_[i].kind == LinkMarkKind::Lost;
        const QColor colour = lost ? kLostColour : kLinkedColour;
        const double x = markX(i);
        p.setPen(QPen(colour, 2, lost ? Qt::DashLine : Qt::SolidLine));
        p.drawLine(QPointF(x, a.top()), QPointF(x, a.bottom()));
        p.setPen(colour);
        const QString word = QString::fromLatin1(linkMarkText(marks_[i].kind));
        const double w = fm.horizontalAdvance(word);
        // The word goes to the right of its line, or to the left when it would cross the right
        // edge of the area.
        const double left = x + 3 + w <= a.right() ? x + 3 : x - 3 - w;
        for (int row = 0; row < 2; ++row) {
            // Needs a gap of more than 2 pixels: after a word ending at 200, the next must start
            // beyond 202 or try the second row.
            if (left <= rowEnd[row] + 2) continue;
            p.drawText(QPointF(left, a.top() + fm.ascent() + row * fm.height()), word);
            rowEnd[row] = left + w;
            break;
        }
    }

    if (answers_.empty()) {
        p.setPen(text);
        p.drawText(a, Qt::AlignCenter, QStringLiteral("no keep-alive answers yet"));
        // Title, grid and marks are already painted by now, so a link with marks but no answers
        // still shows them.
        return;
    }
    // The series: a line between the answers, a point at each; no line across a loss.
    const auto lostBetween = [&](Tick from, Tick to) {
        for (const LinkMark& m : marks_) {
            if (m.kind != LinkMarkKind::Lost) continue;
            // Compares ages, so larger means earlier. Between answers aged 10 s and 5 s, a loss
            // aged 8 s or exactly 10 s breaks the line; one aged exactly 5 s does not.
            if (ageAt(now_, m.at) <= ageAt(now_, from) && ageAt(now_, m.at) > ageAt(now_, to)) {
                return true;
            }
        }
        return false;
    };
    QPainterPath path;
    for (std::size_t i = 0; i < answers_.size(); ++i) {
        const QPointF at = answerPoint(i);
        if (i == 0 || lostBetween(answers_[i - 1].at, answers_[i].at)) {
            path.moveTo(at);
        } else {
            path.lineTo(at);
        }
    }
    p.setPen(QPen(kLineColour, 1.5));
    // drawPath() fills as well as strokes, so the brush stays off until the line is drawn and is
    // set only for the points.
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
    p.setBrush(kLineColour);
    // An answer with a loss on both sides has no line at all and is visible only through its
    // point.
    for (std::size_t i = 0; i < answers_.size(); ++i) p.drawEllipse(answerPoint(i), 2.5, 2.5);
}

}  // namespace brisel
