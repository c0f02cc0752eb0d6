/*
 * Fills a table and a column of round-trip plots from the client dialog's links. The constructor
 * builds the empty frame, and refresh() does the rest: it walks the links once, writes a row for
 * each, and finds or creates the plot kept under the same displayed name. Cells and plots are
 * reused from one refresh to the next, and plots whose name did not turn up in the walk are
 * deleted at the end. plotOf_ ties the two halves together, since plot() looks widgets up by the
 * same escaped name that refresh() stores them under.
 */
#include "client/qt/links_window.h"

#include <QHeaderView>
#include <QLabel>
#include <QScrollArea>
#include <QTableWidget>
#include <QVBoxLayout>
#include <cstdio>
#include <set>

#include "client/link_overview.h"
#include "client/qt/client_window.h"
#include "client/qt/link_marks.h"
#include "client/qt/round_trip_plot.h"
#include "common/wire/field_text.h"
#include "common/wire/ipv4_address.h"

namespace brisel {

namespace {

QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString msText(double ms) {
    // Room for 32 characters; snprintf() cuts anything longer instead of overrunning. 12.34
    // becomes "12.3 ms".
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", ms);
    return QString::fromLatin1(text);
}

// Creates the item the first time a cell is written and hands it to the table, which owns it from
// then on. Later calls touch it only when the text differs. Alignment is set at creation only:
// column 0 to the left, the others centred.
void setCell(QTableWidget& table, int row, int column, const QString& text) {
    QTableWidgetItem* item = table.item(row, column);
    if (item == nullptr) {
        item = new QTableWidgetItem(text);
        item->setTextAlignment(column == 0 ? Qt::AlignLeft | Qt::AlignVCenter : Qt::AlignCenter);
        table.setItem(row, column, item);
    } else if (item->text() != text) {
        item->setText(text);
    }
}

}  // namespace

LinksWindow::LinksWindow(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("linksWindow"));
    setWindowTitle(QStringLiteral("Links - %1").arg(QString::fromLatin1(kClientProgramName)));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    auto* layout = new QVBoxLayout(this);

    table_ = new QTableWidget(0, static_cast<int>(std::size(kLinksColumnTitles)), this);
    table_->setObjectName(QStringLiteral("linksTable"));
    QStringList titles;
    for (const char* title : kLinksColumnTitles) titles << QString::fromLatin1(title);
    table_->setHorizontalHeaderLabels(titles);
    table_->verticalHeader()->hide();
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->setMinimumHeight(110);
    table_->setMaximumHeight(150);
    layout->addWidget(table_);

    auto* caption = new QLabel(
        QStringLiteral("Round trip of each keep-alive answer, last 10 minutes "
                       "(red dashed: lost, green: linked)"),
        this);
    layout->addWidget(caption);
    scroll_ = new QScrollArea(this);
    // The inner widget follows the width of the scroll area, so the plots stretch with the window
    // and only overflow in height scrolls.
    scroll_->setWidgetResizable(true);
    auto* inner = new QWidget(scroll_);
    plots_ = new QVBoxLayout(inner);
    // This stretch stays the last entry of the layout and takes the spare height, which keeps the
    // plots packed at the top. refresh() counts on it being there when it inserts.
    plots_->addStretch(1);
    scroll_->setWidget(inner);
    layout->addWidget(scroll_, 1);
    resize(760, 560);
}

LinksWindow::~LinksWindow() = default;

RoundTripPlot* LinksWindow::plot(const QString& site) const {
    const auto it = plotOf_.find(site);
    return it != plotOf_.end() ? it->second : nullptr;
}

void LinksWindow::refresh(const CBrisel_ClientDlg* dialog) {
    if (dialog == nullptr) return;
    const auto links = dialog->links();
    const Tick now = dialog->linkTick();
    // Shrinking deletes the items of the rows cut off; new rows start without items, which
    // setCell() then creates.
    table_->setRowCount(static_cast<int>(links.size()));
    std::set<QString> shown;
    int row = 0;
    for (const auto& [site, state] : links) {
        const QString name = fromUtf8(shownText(site.view()));
        shown.insert(name);
        setCell(*table_, row, 0, name);
        // The item cannot be null here, because setCell() has just made sure that it exists.
        table_->item(row, 0)->setIcon(linkMarkIcon(state.kind));
        setCell(*table_, row, 1, QString::fromLatin1(linkKindText(state.kind)));
        // An address of 0 counts as no endpoint and shows "-".
        setCell(*table_, row, 2,
                state.endpoint.addressNet != 0
                    ? fromUtf8(formatIpv4(state.endpoint.addressNet) + ":" +
                               std::to_string(state.endpoint.port))
                    : QStringLiteral("-"));
        setCell(*table_, row, 3, state.rttMs ? msText(*state.rttMs) : QStringLiteral("-"));
        // The jitter is not optional itself, so the round trip decides whether there is a value to
        // show.
        setCell(*table_, row, 4, state.rttMs ? msText(state.jitterMs) : QStringLiteral("-"));
        setCell(*table_, row, 5, QString::number(state.probes));
        setCell(*table_, row, 6,
                state.lastHeard
                    ? fromUtf8(durationText(ageAt(now, *state.lastHeard)) + " ago")
                    : QStringLiteral("-"));
        ++row;

        // operator[] adds a null entry for a new name, and the reference lets the assignment below
        // store the new widget straight in the map.
        RoundTripPlot*& plot = plotOf_[name];
        if (plot == nullptr) {
            // The parent is the widget inside the scroll area. It owns the plots, so the
            // destructor has none to delete.
            plot = new RoundTripPlot(plots_->parentWidget());
            plot->setObjectName(QStringLiteral("roundTripPlot ") + name);
            // Inserts just before the stretch: with two plots the count is 3, so the third goes to
            // index 2 and the stretch moves to 3.
            plots_->insertWidget(plots_->count() - 1, plot);
        }
        plot->setHistory(fromUtf8(linkSummaryText(site, state)),
                         dialog->linkHistory(site).value_or(LinkHistory{}), now);
    }
    // A link the engine no longer has takes its plot with it.
    for (auto it = plotOf_.begin(); it != plotOf_.end();) {
        if (shown.count(it->first) == 0) {
            // Deleting the widget also takes it out of its parent and layout. erase() returns the
            // next entry, so the loop never steps from an iterator that is no longer valid.
            delete it->second;
            it = plotOf_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace brisel
