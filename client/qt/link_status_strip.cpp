/*
 * Paints two lines of text, the links with a coloured mark each and below them the routes, and
 * offers the same content as a tooltip. New content arrives through setLines, which stores it,
 * rebuilds the tooltip and requests a repaint; paintEvent then draws from the stored lists alone.
 * The painted lines are cut to the widget's width, while the tooltip holds the full texts.
 */
#include "client/qt/link_status_strip.h"

#include <QPainter>

namespace brisel {

namespace {

constexpr int kGap = 14;  // between two entries of a line

}  // namespace

LinkStatusStrip::LinkStatusStrip(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("linkStatus"));
}

void LinkStatusStrip::setLines(std::vector<Link> links, std::vector<QString> routes) {
    // Unchanged content returns here, so repeated calls with the same state cost neither a new
    // tooltip nor a repaint.
    if (links == links_ && routes == routes_) return;
    links_ = std::move(links);
    routes_ = std::move(routes);
    QStringList tip;
    for (const Link& l : links_) tip << l.text;
    QString text = QStringLiteral("Links: ") +
                   (tip.isEmpty() ? QStringLiteral("none") : tip.join(QStringLiteral("; ")));
    QStringList routeTexts;
    for (const QString& r : routes_) routeTexts << r;
    text += QStringLiteral("\nRoutes: ") +
            (routeTexts.isEmpty() ? QStringLiteral("none") : routeTexts.join(QStringLiteral("\n")));
    setToolTip(text);
    update();
}

void LinkStatusStrip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QFontMetrics fm(font());
    const int lineHeight = height() / 2;
    const int right = width() - 2;

    // Line 1: the links, each with its mark.
    int x = 2;
    int y = 0;
    const QString linksHead = QStringLiteral("Links:");
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(QRect(x, y, right - x, lineHeight), Qt::AlignLeft | Qt::AlignVCenter, linksHead);
    x += fm.horizontalAdvance(linksHead) + 6;
    if (links_.empty()) {
        p.drawText(QRect(x, y, right - x, lineHeight), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("none"));
    }
    // The mark follows the font but never falls below 6 pixels: a font height of 16 gives 8, a
    // height of 10 gives 6.
    const int dot = std::max(6, fm.height() / 2);
    for (const Link& l : links_) {
        // Stops once the mark and its 4-pixel gap would leave no room for text. With a mark of 8
        // and right at 300, an entry must start below 288.
        if (x + dot + 4 >= right) break;
        p.setPen(l.mark.darker(130));
        p.setBrush(l.mark);
        p.drawEllipse(QRectF(x, y + (lineHeight - dot) / 2.0, dot, dot));
        x += dot + 4;
        const QString shown = fm.elidedText(l.text, Qt::ElideRight, right - x);
        // The mark's outline changed the pen, so the text colour is set again before the text is
        // drawn.
        p.setPen(palette().color(QPalette::WindowText));
        p.drawText(QRect(x, y, right - x, lineHeight), Qt::AlignLeft | Qt::AlignVCenter, shown);
        // Advances by the width of the shortened text, not the full one, so the next entry follows
        // what was really drawn.
        x += fm.horizontalAdvance(shown) + kGap;
    }

    // Line 2: the routes that are up.
    y = lineHeight;
    QStringList routes;
    for (const QString& r : routes_) routes << r;
    const QString line = QStringLiteral("Routes: ") +
                         (routes.isEmpty() ? QStringLiteral("none")
                                           : routes.join(QStringLiteral("   ")));
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(QRect(2, y, right - 2, lineHeight), Qt::AlignLeft | Qt::AlignVCenter,
               fm.elidedText(line, Qt::ElideRight, right - 2));
}

}  // namespace brisel
