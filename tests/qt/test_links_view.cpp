// The links at a glance: the coloured marks of the remote device list, the status lines under the
// lists (links and the routes that are up) and the links window with its round-trip plots,
// following a real engine on loopback through a link that is direct, lost and direct again, with
// a relayed route beside it; and the screenshots of the window and the links window. The same
// tests run once more on a real X server (xvfb-run, Qt's xcb platform).
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "client/qt/link_marks.h"
#include "client/qt/link_status_strip.h"
#include "client/qt/links_window.h"
#include "client/qt/round_trip_plot.h"
#include "client_window_bed.h"
#include "common/qt/dialog_units.h"
#include "tests/skip_or_fail.h"

namespace brisel::test {
namespace {

// The engine's threads wait on the test's clock: the clock goes on in steps until the condition
// holds (each step waits a little real time for the threads to act on it).
template <class Condition>
bool advanceUntil(ManualClock& clock, Condition condition, std::uint32_t stepMs,
                  int maxSteps = 200) {
    for (int i = 0; i < maxSteps; ++i) {
        if (condition()) return true;
        clock.advance(stepMs);
        if (waitFor(condition, 50)) return true;
    }
    return condition();
}

// Logged in as Stage with Alpha and Harbour listed; Alpha chosen.
class LinkWindowBed {
public:
    LinkWindowBed() {
        own = bed.logIn(device, server);
        alpha = siteRecord("Alpha", bed.net.peer(0), 40002);
        harbour = siteRecord("Harbour", bed.net.peer(1), 40004, 0, 4, 4);
        bed.sendList(server, {own, alpha, harbour}, 2);
        bed.clickRemote(0);
    }

    std::optional<LinkState> stateOf(const std::string& name) const {
        for (const auto& [site, state] : bed.dialog->links())
            if (site == SiteName(name)) return state;
        return std::nullopt;
    }
    std::size_t answersOf(const std::string& name) const {
        const std::optional<LinkHistory> h = bed.dialog->linkHistory(SiteName(name));
        return h ? h->answers(bed.dialog->linkTick()).size() : 0;
    }
    bool kindIs(const std::string& name, LinkKind kind) const {
        const std::optional<LinkState> s = stateOf(name);
        return s && s->kind == kind;
    }
    // Alpha's probe from its endpoint once this site sweeps towards it (after its latest
    // request through the server): the link is up (1030).
    void alphaProbes() {
        ASSERT_TRUE(waitFor([&] {
            const std::vector<RawSend> sends = device.rawSends();
            bool sweeping = false;
            for (const RawSend& s : sends) {
                if (s.opcode() == 'p') sweeping = false;
                if (s.opcode() == 'l') sweeping = true;
            }
            return sweeping;
        }));
        const int before = bed.countHandled(WM_PEER_CONNECTED);
        bed.toEngine(peer, build(Opcode::Probe, 0, alpha));
        ASSERT_TRUE(waitFor([&] { return bed.countHandled(WM_PEER_CONNECTED) == before + 1; }));
    }
    // The next link keep-alive of this site, answered by Alpha `rttMs` later on the clock.
    void nextKeepAliveAnswered(std::uint32_t rttMs) {
        const std::size_t sent = device.rawSends('z').size();
        const std::size_t answers = answersOf("Alpha");
        ASSERT_TRUE(advanceUntil(
            bed.clock, [&] { return device.rawSends('z').size() > sent; }, 500));
        bed.clock.advance(rttMs);
        bed.toEngine(peer, build(Opcode::LinkKeepAliveAnswer, 0, alpha));
        ASSERT_TRUE(waitFor([&] { return answersOf("Alpha") == answers + 1; }));
    }
    // The status line's entry of a site, if it shows one.
    std::optional<LinkStatusStrip::Link> statusOf(const QString& name) const {
        for (const LinkStatusStrip::Link& l : bed.window.linkStatus()->links())
            if (l.text.startsWith(name + QLatin1Char(' '))) return l;
        return std::nullopt;
    }
    // The server's relay grants Harbour's route to this site ('v'; again: its repeat).
    void relayFromHarbour() {
        const int before = bed.countHandled(WM_RELAY_RECEIVE);
        CRouteInfo route;
        route.role = kRouteRoleReceiver;
        route.txName = harbour.name;
        route.rxName = own.name;
        route.txAddress = harbour.publicAddress;
        route.txPort = 14368;  // the relay port
        route.rxAddress = own.publicAddress;
        route.rxPort = own.publicPort;
        route.rxDevice = device.address();
        route.txChannelCount = 2;
        route.txChannels[0] = 1;
        route.txChannels[1] = 2;
        route.rxChannelCount = 2;
        route.rxChannels[0] = 3;
        route.rxChannels[1] = 4;
        bed.toEngine(server, build(Opcode::RelayAnswerReceiver, 0, PeerInfo{}, route));
        ASSERT_TRUE(waitFor([&] { return bed.countHandled(WM_RELAY_RECEIVE) == before + 1; }));
        ASSERT_EQ(bed.dialog->relayRxPort(), 14368);
    }

    WindowBed bed;
    FakeDevice device{bed.net.device(0), "Stage", 4, 8};
    Endpoint server{bed.net.server(), 7002};
    Endpoint peer{bed.net.peer(0), 0};
    PeerInfo own;
    PeerInfo alpha;
    PeerInfo harbour;
};

// The Links... button and the status lines sit in the room the template leaves free, and no
// control of the template moved (the form test checks those).
TEST(LinksView, ButtonAndStatusLinesBesideTheTemplate) {
    WindowBed bed;
    ClientWindow& w = bed.window;
    const DialogUnits du(w.font());
    const auto units = [](const int (&r)[4]) { return QRect(r[0], r[1], r[2], r[3]); };
    EXPECT_EQ(w.linksButton()->geometry(), du.toPixels(units(kLinksButtonUnits)));
    EXPECT_EQ(w.linkStatus()->geometry(), du.toPixels(units(kLinkStatusUnits)));
    EXPECT_EQ(w.linksButton()->text(), QStringLiteral("Links..."));
    EXPECT_FALSE(w.linksButton()->autoDefault());
    for (QWidget* c : w.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (c == w.linksButton() || c == w.linkStatus() || !c->isVisible()) continue;
        EXPECT_FALSE(c->geometry().intersects(w.linksButton()->geometry())) << c->objectName().toStdString();
        EXPECT_FALSE(c->geometry().intersects(w.linkStatus()->geometry())) << c->objectName().toStdString();
    }
    EXPECT_TRUE(w.rect().contains(w.linkStatus()->geometry()));
    EXPECT_TRUE(w.linkStatus()->links().empty());
    EXPECT_TRUE(w.linkStatus()->routes().empty());
    QTest::mouseClick(w.linksButton(), Qt::LeftButton);
    ASSERT_TRUE(w.linksWindow()->isVisible());
    EXPECT_EQ(w.linksWindow()->table()->rowCount(), 0);
    EXPECT_TRUE(bed.boxes.seen.empty());
}

// Direct, lost, direct again on the engine's clock: the mark and the text of the link follow it
// in the remote device list, the status line and the links window; the plot gets a point for
// each answered keep-alive and a mark where the link was lost and where it came up again.
TEST(LinksView, MarksTextsAndPlotFollowALinkThroughDirectLostAndDirectAgain) {
    LinkWindowBed b;
    ClientWindow& w = b.bed.window;
    QTest::mouseClick(w.linksButton(), Qt::LeftButton);
    LinksWindow& links = *w.linksWindow();
    ASSERT_TRUE(links.isVisible());

    // P2P Connect: probing, then Alpha's probe makes the link.
    QTest::mouseClick(w.connectButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !b.device.rawSends('p').empty(); }));
    w.refreshLinks();
    EXPECT_EQ(b.statusOf(QStringLiteral("Alpha"))->mark, linkMarkColour(LinkKind::Probing));
    b.alphaProbes();
    ASSERT_TRUE(b.kindIs("Alpha", LinkKind::Direct));
    w.refreshLinks();
    EXPECT_EQ(b.statusOf(QStringLiteral("Alpha"))->text, QStringLiteral("Alpha direct"));
    EXPECT_EQ(b.statusOf(QStringLiteral("Alpha"))->mark, linkMarkColour(LinkKind::Direct));
    EXPECT_EQ(w.remoteDeviceList()->item(0)->data(Qt::UserRole + 1).toInt(),
              static_cast<int>(LinkKind::Direct));

    // Three keep-alives answered 20, 40 and 30 ms later: three points, the round trip shown.
    for (std::uint32_t rtt : {20u, 40u, 30u}) b.nextKeepAliveAnswered(rtt);
    w.refreshLinks();
    RoundTripPlot* plot = links.plot(QStringLiteral("Alpha"));
    ASSERT_NE(plot, nullptr);
    ASSERT_EQ(plot->answers().size(), 3u);
    EXPECT_EQ(plot->answers()[1].rttMs, 40.0);
    EXPECT_GT(plot->answerPoint(1).y(), 0.0);
    EXPECT_LT(plot->answerPoint(1).y(), plot->answerPoint(0).y());  // higher on screen
    ASSERT_EQ(plot->marks().size(), 1u);
    EXPECT_EQ(plot->marks()[0].kind, LinkMarkKind::Linked);
    const std::optional<LinkStatusStrip::Link> up = b.statusOf(QStringLiteral("Alpha"));
    ASSERT_TRUE(up.has_value());
    EXPECT_TRUE(up->text.startsWith(QStringLiteral("Alpha direct "))) << up->text.toStdString();
    EXPECT_TRUE(up->text.contains(QStringLiteral(" ms \u00b1"))) << up->text.toStdString();
    ASSERT_EQ(links.table()->rowCount(), 1);
    EXPECT_EQ(links.table()->item(0, 1)->text(), QStringLiteral("direct"));
    EXPECT_NE(links.table()->item(0, 3)->text(), QStringLiteral("-"));

    // Alpha goes silent: two periods unanswered and the link is lost.
    ASSERT_TRUE(advanceUntil(b.bed.clock, [&] { return b.kindIs("Alpha", LinkKind::Lost) ||
                                                      b.kindIs("Alpha", LinkKind::Probing); },
                             1000));
    w.refreshLinks();
    ASSERT_GE(plot->marks().size(), 2u);
    EXPECT_EQ(plot->marks()[1].kind, LinkMarkKind::Lost);
    EXPECT_EQ(plot->answers().size(), 3u);
    // The lost mark is drawn where it is: red under its x.
    const QImage image = plot->grab().toImage();
    const int markX = static_cast<int>(plot->markX(1));
    bool red = false;
    for (int dx = -1; dx <= 1 && !red; ++dx) {
        for (int y = 0; y < image.height() && !red; ++y) {
            const QColor c = image.pixelColor(std::clamp(markX + dx, 0, image.width() - 1), y);
            red = c.red() > 180 && c.green() < 90 && c.blue() < 90;
        }
    }
    EXPECT_TRUE(red);
    const LinkKind whileLost = b.stateOf("Alpha")->kind;  // lost, or probing to make it again
    EXPECT_EQ(b.statusOf(QStringLiteral("Alpha"))->mark, linkMarkColour(whileLost));
    EXPECT_EQ(b.statusOf(QStringLiteral("Alpha"))->text,
              QStringLiteral("Alpha ") + QString::fromLatin1(linkKindText(whileLost)));
    EXPECT_EQ(links.table()->item(0, 1)->text(), QString::fromLatin1(linkKindText(whileLost)));

    // The probing run asks the server again; Alpha's probe makes the link again.
    ASSERT_TRUE(waitFor([&] { return b.device.rawSends('p').size() >= 2; }));
    b.bed.clock.advance(2'000);  // the run sweeps on real time; the clock goes on meanwhile
    b.alphaProbes();
    ASSERT_TRUE(b.kindIs("Alpha", LinkKind::Direct));
    b.nextKeepAliveAnswered(25);
    w.refreshLinks();
    EXPECT_EQ(b.statusOf(QStringLiteral("Alpha"))->mark, linkMarkColour(LinkKind::Direct));
    EXPECT_EQ(links.table()->item(0, 1)->text(), QStringLiteral("direct"));
    ASSERT_EQ(plot->answers().size(), 4u);
    ASSERT_EQ(plot->marks().size(), 3u);
    EXPECT_EQ(plot->marks()[2].kind, LinkMarkKind::Linked);
    EXPECT_LT(plot->markX(1), plot->markX(2));
    EXPECT_LT(plot->markX(2), plot->answerPoint(3).x() + 1);
}

// The routes that are up: a relayed one from Harbour, with since when; a stop takes it away.
// Then the screenshots of both windows with two links (Alpha direct with its history, Harbour
// relayed) and the relayed route.
TEST(LinksView, RoutesThatAreUpAndTheScreenshots) {
    LinkWindowBed b;
    ClientWindow& w = b.bed.window;
    b.relayFromHarbour();
    const Tick relayedAt = b.bed.dialog->linkTick();
    ASSERT_TRUE(waitFor([&] { return b.kindIs("Harbour", LinkKind::Relayed); }));
    w.refreshLinks();
    ASSERT_EQ(w.linkStatus()->routes().size(), 1u);
    EXPECT_EQ(w.linkStatus()->routes()[0],
              QStringLiteral("Harbour 01/02 -> Stage 03/04 | relayed | up 0 s"));

    // Alpha linked, lost and linked again meanwhile, with its round trips.
    QTest::mouseClick(w.connectButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !b.device.rawSends('p').empty(); }));
    b.alphaProbes();
    for (std::uint32_t rtt : {22u, 31u, 27u, 45u, 24u}) b.nextKeepAliveAnswered(rtt);
    ASSERT_TRUE(advanceUntil(b.bed.clock, [&] { return !b.kindIs("Alpha", LinkKind::Direct); },
                             1000));
    ASSERT_TRUE(waitFor([&] { return b.device.rawSends('p').size() >= 2; }));
    b.bed.clock.advance(30'000);
    b.alphaProbes();
    for (std::uint32_t rtt : {26u, 23u, 29u}) b.nextKeepAliveAnswered(rtt);
    // The server's repeat of its answer: the route is the same, and up since it first came.
    b.relayFromHarbour();

    w.refreshLinks();
    ASSERT_EQ(w.linkStatus()->routes().size(), 1u);
    EXPECT_EQ(w.linkStatus()->routes()[0],
              QStringLiteral("Harbour 01/02 -> Stage 03/04 | relayed | up ") +
                  QString::fromStdString(durationText(b.bed.dialog->linkTick() - relayedAt)));
    EXPECT_EQ(b.statusOf(QStringLiteral("Harbour"))->mark, linkMarkColour(LinkKind::Relayed));
    EXPECT_TRUE(w.linkStatus()->toolTip().contains(w.linkStatus()->routes()[0]));

    QTest::mouseClick(w.linksButton(), Qt::LeftButton);
    LinksWindow& links = *w.linksWindow();
    ASSERT_EQ(links.table()->rowCount(), 2);
    EXPECT_EQ(links.table()->item(1, 0)->text(), QStringLiteral("Harbour"));
    EXPECT_EQ(links.table()->item(1, 1)->text(), QStringLiteral("relayed"));
    ASSERT_NE(links.plot(QStringLiteral("Harbour")), nullptr);
    EXPECT_TRUE(links.plot(QStringLiteral("Harbour"))->answers().empty());
    EXPECT_FALSE(saveScreenshot(w, QStringLiteral("client_window_links")).isEmpty());
    EXPECT_FALSE(saveScreenshot(links, QStringLiteral("client_links_window")).isEmpty());

    // The server's stop 's' ends the relayed route: it is no longer up.
    CRouteInfo stop;
    stop.txName = b.harbour.name;
    stop.rxName = b.own.name;
    b.bed.toEngine(b.server, build(Opcode::StopReceiving, 0, PeerInfo{}, stop));
    ASSERT_TRUE(waitFor([&] { return b.bed.dialog->relayRxPort() == 0; }));
    w.refreshLinks();
    EXPECT_TRUE(w.linkStatus()->routes().empty());
    EXPECT_TRUE(b.bed.boxes.seen.empty());
}

// The tests above (but the screenshots, which the offscreen run takes) under xvfb-run with the
// xcb platform: this program runs itself again there, bounded in time.
TEST(LinksViewUnderXvfb, MarksTextsAndPlotOnARealXServer) {
    if (qgetenv("QT_QPA_PLATFORM") == "xcb") GTEST_SKIP() << "this is the run under xvfb-run";
    const QString xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
    if (xvfbRun.isEmpty()) BRISEL_SKIP_OR_FAIL("xvfb-run is not installed");
    // On X, Qt reaches D-Bus, whose library keeps a buffer to the end: that one leak report is
    // left out of the child's leak check (the sanitizer builds), nothing else.
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString suppressions = scratch.filePath(QStringLiteral("lsan.supp"));
    {
        QFile file(suppressions);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("leak:libdbus-1.so\n");
    }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString lsan = env.value(QStringLiteral("LSAN_OPTIONS"));
    env.insert(QStringLiteral("LSAN_OPTIONS"),
               (lsan.isEmpty() ? QString() : lsan + QLatin1Char(':')) +
                   QStringLiteral("suppressions=") + suppressions);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(xvfbRun, {QStringLiteral("-a"), QStringLiteral("-s"),
                          QStringLiteral("-screen 0 1280x1024x24 -nolisten tcp"),
                          QCoreApplication::applicationFilePath(),
                          QStringLiteral("--gtest_filter=LinksView.*:-LinksView.RoutesThatAreUpAndTheScreenshots")});
    ASSERT_TRUE(child.waitForStarted(10000));
    if (!child.waitForFinished(80000)) {
        child.terminate();  // xvfb-run takes SIGTERM to stop its X server too
        if (!child.waitForFinished(10000)) {
            child.kill();
            child.waitForFinished(5000);
        }
        FAIL() << "the run under xvfb-run did not end in time:\n" << child.readAll().toStdString();
    }
    const QString output = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 2 tests"))) << output.toStdString();
}

}  // namespace
}  // namespace brisel::test
