// The RX channel list (CDropListView) driven by synthetic drag events on its viewport, which go
// through the view's own drag handlers as a real drag's events do; and the channel drag from
// the TX channel list into it in the window, with the dialog's pending pairs and message 1131.
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QMimeData>

#include "client/qt/report_list.h"
#include "client_window_bed.h"

namespace brisel::test {
namespace {

std::unique_ptr<QMimeData> textData(const QString& text) {
    auto data = std::make_unique<QMimeData>();
    data->setText(text);
    return data;
}

// Synthetic drag events, delivered to the viewport as the platform delivers a drag's.
struct Dragger {
    QWidget* viewport;
    struct Result {
        bool accepted = false;
        Qt::DropAction action = Qt::IgnoreAction;
    };
    Result enter(const QMimeData& data, QPoint at, Qt::KeyboardModifiers mods = {}) {
        QDragEnterEvent e(at, Qt::MoveAction | Qt::CopyAction, &data, Qt::LeftButton, mods);
        QApplication::sendEvent(viewport, &e);
        return {e.isAccepted(), e.dropAction()};
    }
    Result move(const QMimeData& data, QPoint at, Qt::KeyboardModifiers mods = {}) {
        QDragMoveEvent e(at, Qt::MoveAction | Qt::CopyAction, &data, Qt::LeftButton, mods);
        QApplication::sendEvent(viewport, &e);
        return {e.isAccepted(), e.dropAction()};
    }
    Result drop(const QMimeData& data, QPoint at, Qt::KeyboardModifiers mods = {}) {
        QDropEvent e(QPointF(at), Qt::MoveAction | Qt::CopyAction, &data, Qt::LeftButton, mods);
        QApplication::sendEvent(viewport, &e);
        return {e.isAccepted(), e.dropAction()};
    }
    // The whole gesture over the view: enter at the point, move there, drop there.
    Result dropAt(const QMimeData& data, QPoint at) {
        enter(data, at);
        move(data, at);
        return drop(data, at);
    }
};

// A drop list as the window makes it: two columns, `rows` receive channels.
struct ListBed {
    explicit ListBed(int rows = 8) {
        view.resize(420, 300);
        makeReportList(view, true);
        const char* titles[] = {"   Rx Channels  ", "         Connect to          "};
        insertColumns(view, titles, 7);
        std::vector<ListRow> texts;
        for (int k = 1; k <= rows; ++k)
            texts.push_back({QString::asprintf("%02d", k).toStdString(), ""});
        showRows(view, texts);
        view.dropped = [this](int row, const std::string& text) { drops.push_back({row, text}); };
        view.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
    }
    std::vector<int> selectedRows() const {
        std::vector<int> out;
        for (const QModelIndex& i : view.selectionModel()->selectedRows()) out.push_back(i.row());
        std::sort(out.begin(), out.end());
        return out;
    }
    QPoint cell(int row, int column) const { return cellCentre(view, row, column); }
    Dragger drag() { return Dragger{view.viewport()}; }

    CDropListView view;
    std::vector<std::pair<int, std::string>> drops;
};

TEST(DropList, AcceptsPlainTextOnlyCopyWithCtrlMoveOtherwise) {
    ListBed bed;
    auto text = textData("03@Stage");
    QMimeData noText;
    noText.setData("application/x-other", "03@Stage");
    QMimeData urls;
    urls.setUrls({QUrl("file:///tmp/x")});

    struct Case {
        const QMimeData* data;
        Qt::KeyboardModifiers mods;
        bool accepted;
        Qt::DropAction action;
    };
    const Case cases[] = {
        {text.get(), Qt::NoModifier, true, Qt::MoveAction},
        {text.get(), Qt::ControlModifier, true, Qt::CopyAction},
        {text.get(), Qt::ShiftModifier, true, Qt::MoveAction},
        {&noText, Qt::NoModifier, false, Qt::IgnoreAction},
        {&urls, Qt::NoModifier, false, Qt::IgnoreAction},
    };
    for (const Case& c : cases) {
        const auto entered = bed.drag().enter(*c.data, bed.cell(1, 1), c.mods);
        EXPECT_EQ(entered.accepted, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(entered.action, c.action);
            const auto moved = bed.drag().move(*c.data, bed.cell(1, 1), c.mods);
            EXPECT_TRUE(moved.accepted);
            EXPECT_EQ(moved.action, c.action);
        }
    }
    // Data without text dropped anyway: refused, nothing shown.
    EXPECT_FALSE(bed.drag().drop(noText, bed.cell(1, 1)).accepted);
    EXPECT_TRUE(bed.drops.empty());
    EXPECT_EQ(cellText(bed.view, 1, 1), "");
}

TEST(DropList, HighlightsOneRowAtATimeUnderColumnOne) {
    ListBed bed;
    auto text = textData("03@Stage");
    Dragger d = bed.drag();
    EXPECT_EQ(bed.view.highlightedRow(), -1);
    d.enter(*text, bed.cell(0, 0));
    EXPECT_TRUE(bed.selectedRows().empty());

    d.move(*text, bed.cell(4, 1));
    EXPECT_EQ(bed.selectedRows(), std::vector<int>{4});
    EXPECT_EQ(bed.view.highlightedRow(), 4);
    EXPECT_TRUE(bed.view.hasFocus());

    d.move(*text, bed.cell(2, 1));
    EXPECT_EQ(bed.selectedRows(), std::vector<int>{2});
    EXPECT_EQ(bed.view.highlightedRow(), 2);

    // Column 0 and the space below the rows change nothing.
    d.move(*text, bed.cell(6, 0));
    EXPECT_EQ(bed.selectedRows(), std::vector<int>{2});
    const QRect last = bed.view.visualRect(bed.view.model()->index(7, 1));
    d.move(*text, QPoint(last.center().x(), last.bottom() + 10));
    EXPECT_EQ(bed.selectedRows(), std::vector<int>{2});
    EXPECT_EQ(bed.view.highlightedRow(), 2);

    // The row left highlighted stays selected after the drag; the highlight is remembered into
    // the next drag.
    QDragLeaveEvent leave;
    QApplication::sendEvent(bed.view.viewport(), &leave);
    EXPECT_EQ(bed.selectedRows(), std::vector<int>{2});
    d.enter(*text, bed.cell(5, 1));
    d.move(*text, bed.cell(5, 1));
    EXPECT_EQ(bed.selectedRows(), std::vector<int>{5});
}

TEST(DropList, DropOnColumnOneShowsTheTextAndReportsTheRow) {
    ListBed bed;
    auto text = textData("03@Stage");
    const auto done = bed.drag().dropAt(*text, bed.cell(4, 1));
    EXPECT_TRUE(done.accepted);
    EXPECT_EQ(done.action, Qt::MoveAction);
    ASSERT_EQ(bed.drops.size(), 1u);
    EXPECT_EQ(bed.drops[0], (std::pair<int, std::string>{4, "03@Stage"}));
    EXPECT_EQ(cellText(bed.view, 4, 1), "03@Stage");
    EXPECT_EQ(cellText(bed.view, 4, 0), "05");
    // The dropped row is no longer selected.
    EXPECT_TRUE(bed.selectedRows().empty());
}

TEST(DropList, DropsOffTheRowsAreTakenAndDiscarded) {
    auto text = textData("03@Stage");
    {
        ListBed bed;
        const auto onColumn0 = bed.drag().dropAt(*text, bed.cell(3, 0));
        EXPECT_TRUE(onColumn0.accepted);
        const QRect last = bed.view.visualRect(bed.view.model()->index(7, 1));
        const auto below = bed.drag().dropAt(*text, QPoint(last.center().x(), last.bottom() + 10));
        EXPECT_TRUE(below.accepted);
        EXPECT_TRUE(bed.drops.empty());
        for (int r = 0; r < 8; ++r) EXPECT_EQ(cellText(bed.view, r, 1), "") << r;
    }
    {
        ListBed empty(0);
        EXPECT_TRUE(empty.drag().dropAt(*text, QPoint(150, 30)).accepted);
        EXPECT_TRUE(empty.drops.empty());
    }
}

TEST(DropList, KeepsAtMost63BytesOfTheText) {
    const std::string long70(70, 'x');
    EXPECT_EQ(CDropListView::keptText(long70), std::string(63, 'x'));
    EXPECT_EQ(CDropListView::keptText(std::string(63, 'y')), std::string(63, 'y'));
    EXPECT_EQ(CDropListView::keptText(std::string("02@A\0B", 6)), "02@A");
    // A two-byte character across byte 63 is left out whole.
    const std::string split = std::string(62, 'a') + "\xC3\xA9" + "z";
    EXPECT_EQ(CDropListView::keptText(split), std::string(62, 'a'));

    ListBed bed;
    auto text = textData(QString(80, QLatin1Char('w')));
    bed.drag().dropAt(*text, bed.cell(0, 1));
    ASSERT_EQ(bed.drops.size(), 1u);
    EXPECT_EQ(bed.drops[0].second, std::string(63, 'w'));
    EXPECT_EQ(cellText(bed.view, 0, 1), std::string(63, 'w'));
}

// The window: a logged-in site Stage (8 by 8 channels) with Alpha chosen as the receiving site.
struct RouteWindow {
    // withBooth: a second device, Booth, is heard before the login.
    explicit RouteWindow(bool withBooth = false) {
        if (withBooth) {
            booth = std::make_unique<FakeDevice>(bed.net.device(1), "Booth", 2, 2,
                                                 MacAddress{0x02, 0xDE, 0, 0, 0, 0x11});
            bed.announce(*booth);
        }
        own = bed.logIn(device, server);
        bed.sendList(server, {own, siteRecord("Alpha", bed.net.peer(0), 40002, bed.net.at(30))}, 1);
        bed.clickRemote(0);
        EXPECT_EQ(bed.window.txChannelList()->rowCount(), 8);
        EXPECT_EQ(bed.window.dropList()->rowCount(), 8);
    }
    // Begins a drag on TX row `txRow` as the view does (its drag start asks the dialog for the
    // text); offscreen the drag itself ends at once, so the drop follows as synthetic events.
    std::optional<std::string> beginDrag(int txRow) {
        return bed.window.txChannelList()->beginDrag(txRow);
    }
    Dragger::Result dropOnRow(const QString& text, int rxRow) {
        auto data = textData(text);
        return Dragger{bed.window.dropList()->viewport()}.dropAt(
            *data, cellCentre(*bed.window.dropList(), rxRow, 1));
    }

    WindowBed bed;
    FakeDevice device{bed.net.device(0), "Stage", 8, 8};
    Endpoint server{bed.net.server(), 7002};
    std::unique_ptr<FakeDevice> booth;
    PeerInfo own;
};

TEST(DropListInWindow, ChannelDraggedOntoRowFiveMakesAPendingPair) {
    RouteWindow r;
    // The user presses on TX row 3 and moves: the view's drag start asks the dialog.
    QTableWidget& tx = *r.bed.window.txChannelList();
    const QPoint start = cellCentre(tx, 2, 1);
    QTest::mousePress(tx.viewport(), Qt::LeftButton, {}, start);
    QTest::mouseMove(tx.viewport(), start + QPoint(0, 30));
    QTest::mouseMove(tx.viewport(), start + QPoint(0, 60));
    QTest::mouseRelease(tx.viewport(), Qt::LeftButton, {}, start + QPoint(0, 60));
    ASSERT_EQ(r.bed.dialog->pendingPairs().txChannels()[0], 3);
    EXPECT_EQ(r.bed.dialog->pendingPairs().count(), 0);  // raised by the drop only

    const auto dropped = r.dropOnRow("03@Stage", 4);
    EXPECT_TRUE(dropped.accepted);
    EXPECT_TRUE(r.bed.handledMessage(WM_CHANNEL_DROPPED, 5));
    EXPECT_EQ(r.bed.countHandled(WM_CHANNEL_DROPPED), 1);
    EXPECT_EQ(r.bed.dialog->pendingPairs().count(), 1);
    EXPECT_EQ(r.bed.dialog->pendingPairs().rxChannels()[0], 5);
    EXPECT_EQ(cellText(*r.bed.window.dropList(), 4, 1), "03@Stage");
    EXPECT_EQ(r.bed.dialog->rxChannelRows()[4][1], "03@Stage");

    // Column 0 and below the rows: no 1131.
    r.dropOnRow("04@Stage", 4);  // sanity: a second drop on column 1 counts
    EXPECT_EQ(r.bed.countHandled(WM_CHANNEL_DROPPED), 2);
    auto data = textData("05@Stage");
    Dragger{r.bed.window.dropList()->viewport()}.dropAt(*data,
                                                        cellCentre(*r.bed.window.dropList(), 6, 0));
    EXPECT_EQ(r.bed.countHandled(WM_CHANNEL_DROPPED), 2);
    EXPECT_EQ(cellText(*r.bed.window.dropList(), 6, 1), "");
}

TEST(DropListInWindow, TextFromAnotherProgramIsTakenLikeTheClientsOwn) {
    RouteWindow r;
    r.dropOnRow("hello from elsewhere", 1);
    EXPECT_TRUE(r.bed.handledMessage(WM_CHANNEL_DROPPED, 2));
    EXPECT_EQ(cellText(*r.bed.window.dropList(), 1, 1), "hello from elsewhere");
    EXPECT_EQ(r.bed.dialog->rxChannelRows()[1][1], "hello from elsewhere");
    // With a channel staged by a drag from the TX channel list, such a drop completes the pair.
    ASSERT_TRUE(r.beginDrag(5).has_value());
    r.dropOnRow("anything at all", 2);
    EXPECT_TRUE(r.bed.handledMessage(WM_CHANNEL_DROPPED, 3));
    EXPECT_EQ(r.bed.dialog->pendingPairs().count(), 1);
    EXPECT_EQ(r.bed.dialog->pendingPairs().txChannels()[0], 6);
    EXPECT_EQ(r.bed.dialog->pendingPairs().rxChannels()[0], 3);
}

TEST(DropListInWindow, DragTextAndTheFullRouteRefusal) {
    RouteWindow r;
    EXPECT_EQ(r.beginDrag(0), std::optional<std::string>("01@Stage"));
    EXPECT_EQ(r.beginDrag(7), std::optional<std::string>("08@Stage"));
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(r.beginDrag(i).has_value());
        r.dropOnRow(QString::asprintf("%02d@Stage", i + 1), i);
    }
    EXPECT_EQ(r.bed.dialog->pendingPairs().count(), 8);
    EXPECT_TRUE(r.bed.boxes.seen.empty());

    // A ninth drag is refused with the message box; no drag starts.
    EXPECT_EQ(r.beginDrag(2), std::nullopt);
    ASSERT_EQ(r.bed.boxes.seen.size(), 1u);
    EXPECT_EQ(r.bed.boxes.seen[0].text, QStringLiteral("The route is full."));
    EXPECT_EQ(r.bed.boxes.seen[0].title, QStringLiteral("Brisel_Client"));
}

TEST(DropListInWindow, DragRefusedWhileTheRelayRouteIsUp) {
    RouteWindow r;
    // The server's relay grants this site's transmit route ('u', message 1034).
    CRouteInfo route;
    route.role = 2;
    route.txDevice = r.device.address();
    route.txChannelCount = 1;
    route.txChannels[0] = 1;
    route.rxChannelCount = 1;
    route.rxChannels[0] = 1;
    route.rxPort = 14367;
    route.txName = SiteName("Stage");
    route.rxName = SiteName("Alpha");
    r.bed.toEngine(r.server, build(Opcode::RelayAnswerTransmitter, 0, r.own, route));
    ASSERT_TRUE(waitFor([&] { return r.bed.dialog->relayTxPort() == 14367; }));

    EXPECT_EQ(r.beginDrag(0), std::nullopt);
    ASSERT_EQ(r.bed.boxes.seen.size(), 1u);
    EXPECT_EQ(r.bed.boxes.seen[0].text, QStringLiteral("Stage has tx route."));
}

TEST(DropListInWindow, ScreenshotWithDevicesPeersAndAPendingRoute) {
    RouteWindow r(true);
    ASSERT_EQ(r.bed.window.deviceList()->rowCount(), 2);
    r.bed.sendList(r.server,
                   {r.own, siteRecord("Alpha", r.bed.net.peer(0), 40002, r.bed.net.at(30)),
                    siteRecord("Harbour", r.bed.net.peer(1), 40004, r.bed.net.at(31), 4, 4)},
                   2);
    // The new list emptied the peer address; a click on the site selected already chooses it
    // again.
    EXPECT_EQ(r.bed.window.control(1021)->property("text").toString(), QString());
    r.bed.clickRemote(0);
    EXPECT_EQ(r.bed.window.control(1021)->property("text").toString(),
              QString::fromStdString(formatIpv4(r.bed.net.peer(0)) + " : 40002"));
    for (auto [tx, rx] : {std::pair{2, 4}, std::pair{0, 1}}) {
        ASSERT_TRUE(r.beginDrag(tx).has_value());
        r.dropOnRow(QString::asprintf("%02d@Stage", tx + 1), rx);
    }
    EXPECT_EQ(r.bed.dialog->pendingPairs().count(), 2);
    const QString path = saveScreenshot(r.bed.window, QStringLiteral("client_window"));
    EXPECT_FALSE(path.isEmpty());
}

}  // namespace
}  // namespace brisel::test
