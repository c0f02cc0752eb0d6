// A painted plot of one link's round trip over the last 10 minutes: a point for each keep-alive
// answer, joined by a line, on a time axis from 10 minutes ago to now and a round-trip axis from
// 0 ms; the moments the link was lost (red, dashed) and came up (green) as upright lines.
// Painted with QPainter: one series and a few marks need no chart library.
#pragma once

#include <QPointF>
#include <QString>
#include <QWidget>
#include <vector>

#include "client/link_history.h"

namespace brisel {

class RoundTripPlot final : public QWidget {
    Q_OBJECT
public:
    explicit RoundTripPlot(QWidget* parent = nullptr);

    // What the plot shows: its title, the history's answers and marks at `now`.
    void setHistory(const QString& title, const LinkHistory& history, Tick now);

    const QString& title() const { return title_; }
    const std::vector<RoundTripSample>& answers() const { return answers_; }
    const std::vector<LinkMark>& marks() const { return marks_; }
    // Where answer i is drawn, and at which x mark i is, in the widget's pixels.
    QPointF answerPoint(std::size_t i) const;
    double markX(std::size_t i) const;
    // The top of the round-trip axis.
    double scaleMs() const { return scaleMs_; }

    QSize sizeHint() const override { return {640, 160}; }
    QSize minimumSizeHint() const override { return {320, 120}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRectF area() const;  // the plotting area inside the axes
    double xOf(Tick at) const;

    QString title_;
    std::vector<RoundTripSample> answers_;
    std::vector<LinkMark> marks_;
    Tick now_ = 0;
    double scaleMs_ = 10;
};

}  // namespace brisel
