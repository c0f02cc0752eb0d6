// The Members dialog of the server window: adding a member shows its site key once (and
// nowhere else) and lists it, errors are shown as the dialog gives them, names show escaped,
// Remove asks and then lists the member as revoked, and the window menu opens the dialog.
// The window runs with a test directory and a fixed adapter, as in test_server_window.cpp.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <string>
#include <vector>

#include "common/platform/udp_socket.h"
#include "common/wire/ipv4_address.h"
#include "common/wire/proof.h"
#include "server/qt/members_dialog.h"
#include "server/qt/server_window.h"
#include "tests/qt/qt_test_support.h"

// Failures show a QString as its text.
static void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace brisel {
namespace {

using qt_test::ModalCloser;
using qt_test::saveScreenshot;

// Builds a real server window for each test, drives its controls with mouse clicks, and compares
// what the widgets show with the dialog object behind the window. A click on Add or Remove opens
// modal boxes; ModalCloser answers them and records each in its seen list, so a closer has to
// exist, with its answer set, before the click. The key box is gone by the time a test checks it,
// so clickAdd copies its texts while it is open. The tests then read the member list, the
// community line and the log, which have to agree with the recorded boxes.
constexpr int kWaitMs = 5000;

// Reports one made-up adapter, so that what the window finds does not depend on the machine the
// test runs on.
class OneAdapter final : public NetworkEnvironment {
public:
    std::vector<AdapterInfo> adapters() override {
        AdapterInfo a;
        a.name = "eth0";
        a.index = 2;
        a.kind = AdapterKind::Ethernet;
        a.mac = MacAddress{0x02, 0x42, 0xac, 0x11, 0x00, 0x14};
        a.macLength = 6;
        a.addressNet = ipv4FromOctets(192, 168, 7, 20);
        a.netmaskNet = ipv4FromOctets(255, 255, 255, 0);
        a.gatewayNet = ipv4FromOctets(192, 168, 7, 1);
        a.up = true;
        return {a};
    }
    // Gives the same answer for every address and adapter name, without asking the network.
    std::optional<MacAddress> neighbourMac(std::uint32_t, const std::string&) override {
        return MacAddress{0x02, 0x42, 0xac, 0x11, 0x00, 0x01};
    }
};

// Binding to port 0 makes the system pick a free port, and its number is returned. The socket ends
// with this function, so nothing holds the port for the caller. Returns 0 if the socket cannot be
// opened or bound.
std::uint16_t freeUdpPort() {
    UdpSocket s;
    if (!s.open() || !s.bind(0, 0)) return 0;
    return s.localPort();
}

// The length is passed along, so a zero byte inside the text does not cut it short.
QString fromBytes(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Every text a person could see in a widget and its children.
QStringList shownTexts(QWidget& top) {
    // findChildren looks at the descendants only, so the title of the top widget itself is added
    // by hand.
    QStringList out{top.windowTitle()};
    for (QLabel* l : top.findChildren<QLabel*>()) out << l->text();
    // text() gives the real content even where the field masks it, so a key hidden behind dots
    // would be found too.
    for (QLineEdit* e : top.findChildren<QLineEdit*>()) out << e->text();
    for (QAbstractButton* b : top.findChildren<QAbstractButton*>()) out << b->text();
    for (QPlainTextEdit* e : top.findChildren<QPlainTextEdit*>()) out << e->toPlainText();
    for (QListWidget* l : top.findChildren<QListWidget*>()) {
        // List and table entries are items, not widgets; findChildren does not reach them, so they
        // are walked by index.
        for (int i = 0; i < l->count(); ++i) out << l->item(i)->text();
    }
    for (QTableWidget* t : top.findChildren<QTableWidget*>()) {
        for (int r = 0; r < t->rowCount(); ++r) {
            for (int c = 0; c < t->columnCount(); ++c) {
                // A cell that was never filled has no item.
                if (t->item(r, c) != nullptr) out << t->item(r, c)->text();
            }
        }
    }
    return out;
}

// Gives one entry per column, empty where a cell has no item, so the entries line up with the
// columns. A row that does not exist gives only empty strings.
QStringList row(const QTableWidget& list, int r) {
    QStringList cells;
    for (int c = 0; c < list.columnCount(); ++c) {
        cells << (list.item(r, c) != nullptr ? list.item(r, c)->text() : QString());
    }
    return cells;
}

// What the key box showed while it was open.
struct KeyBoxSeen {
    // Stays false, with the texts empty, when Add ended without a key box.
    bool seen = false;
    QString title;
    QString heading;
    QString key;
    bool readOnly = false;
    QString handOver;
    QString clipboard;  // after Copy
};

// Each test gets a new fixture object, so members added in one test are not listed in the next.
class MembersDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        options_.settingsPath = (dir_.path() + QStringLiteral("/server.txt")).toStdString();
        options_.dialogPort = 0;
        options_.startDiscovery = false;
        // Only the address is handed over: network_ has to live as long as the window.
        options_.network = &network_;
        std::uint16_t base = freeUdpPort();
        // Keeps room for 32 ports above the base: 65503 stays, since 65503 + 32 is 65535, the
        // highest port, while 65510 is replaced by 40000.
        if (base > 65535 - 32) base = 40000;
        options_.relayPortBase = base;
        window_ = std::make_unique<ServerWindow>(options_);
        window_->show();
        // Clicks and screenshots need a window that is really on screen; a failure here keeps the
        // test body from running.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get(), kWaitMs));
    }

    // Add, answered with `name`; the key box (if one opens) is read and its Copy pressed.
    KeyBoxSeen clickAdd(MembersDialog& members, ModalCloser& closer, const QString& name,
                        const QString& screenshot = {}) {
        KeyBoxSeen seen;
        // Runs once for each box that opens: first the name question, which gets its answer, then
        // the key box or a message box. A cast to the wrong type gives null, so a message box
        // passes both branches and leaves seen.seen false.
        closer.onOpen = [&](QWidget* box) {
            if (auto* ask = qobject_cast<QInputDialog*>(box)) ask->setTextValue(name);
            if (auto* keyBox = qobject_cast<SiteKeyBox*>(box)) {
                seen.seen = true;
                seen.title = keyBox->windowTitle();
                // The labels are found by object name, so these names have to stay the same in the
                // key box.
                seen.heading = keyBox->findChild<QLabel*>(QStringLiteral("siteKeyHeading"))->text();
                seen.key = keyBox->keyField()->text();
                seen.readOnly = keyBox->keyField()->isReadOnly();
                seen.handOver =
                    keyBox->findChild<QLabel*>(QStringLiteral("siteKeyHandOver"))->text();
                QTest::mouseClick(keyBox->copyButton(), Qt::LeftButton);
                // Read right after the click on Copy, while the box is still open, so that nothing
                // later can have changed the clipboard.
                seen.clipboard = QApplication::clipboard()->text();
                if (!screenshot.isEmpty()) saveScreenshot(*keyBox, screenshot);
            }
        };
        QTest::mouseClick(members.addButton(), Qt::LeftButton);
        // The handler refers to locals of this call, while the closer lives on and may meet more
        // boxes, such as the Remove question. It has to be cleared before those locals end.
        closer.onOpen = nullptr;
        return seen;
    }

    // Members are destroyed in reverse order: the window goes first, then the options and the
    // adapter it was given, and the directory with the settings path last.
    QTemporaryDir dir_;
    OneAdapter network_;
    ServerDialogOptions options_;
    std::unique_ptr<ServerWindow> window_;
};

TEST_F(MembersDialogTest, AddShowsTheSiteKeyOnceAndListsTheMember) {
    MembersDialog members(window_->dialog(), window_.get());
    members.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&members, kWaitMs));
    EXPECT_EQ(members.windowTitle(), QStringLiteral("Members"));
    EXPECT_EQ(members.memberList()->rowCount(), 0);
    EXPECT_EQ(members.communityLine()->text(),
              QStringLiteral("0 members (open community: every site gets in)"));
    EXPECT_FALSE(members.removeButton()->isEnabled());

    ModalCloser closer;
    const KeyBoxSeen key = clickAdd(members, closer, QStringLiteral("studio-a"),
                                    QStringLiteral("server_site_key_box"));
    // The name question and the key box, in that order. This has to stop the test on failure, as
    // both entries are read next.
    ASSERT_EQ(closer.seen.size(), 2u);
    EXPECT_EQ(closer.seen[0].title, QStringLiteral("Add member"));
    EXPECT_TRUE(closer.seen[1].modal);

    // The key box: the real key of the new member, read-only, with Copy and the words.
    ASSERT_TRUE(key.seen);
    EXPECT_EQ(key.title, QStringLiteral("Site key for studio-a"));
    EXPECT_EQ(key.heading, QStringLiteral("Site key for studio-a:"));
    EXPECT_TRUE(key.readOnly);
    EXPECT_EQ(key.handOver,
              QStringLiteral("Hand this key to the site's engineer; it is not shown again."));
    // Parsing the shown text proves that it is a whole key and not a shortened or decorated one;
    // the name inside has to be the one typed.
    const std::optional<SiteKey> parsed = parseSiteKey(key.key.toStdString());
    ASSERT_TRUE(parsed.has_value()) << key.key.toStdString();
    EXPECT_EQ(parsed->name, SiteName("studio-a"));
    EXPECT_EQ(key.clipboard, key.key);

    // Listed, never seen; the community is closed now.
    ASSERT_EQ(members.memberList()->rowCount(), 1);
    EXPECT_EQ(row(*members.memberList(), 0), (QStringList{"studio-a", "offline", "-", "not seen"}));
    EXPECT_EQ(members.communityLine()->text(),
              QStringLiteral("1 member (closed community: only member sites get in)"));
    EXPECT_TRUE(window_->dialog().closedCommunity());
    EXPECT_FALSE(saveScreenshot(members, QStringLiteral("server_members_dialog")).isEmpty());

    // Shown once: no control of the window or the dialog, and no log line, holds the key.
    for (QWidget* top : {static_cast<QWidget*>(&members), static_cast<QWidget*>(window_.get())}) {
        for (const QString& text : shownTexts(*top)) {
            EXPECT_FALSE(text.contains(key.key)) << text.toStdString();
        }
    }
    EXPECT_EQ(window_->dialog().logText().find(key.key.toStdString()), std::string::npos);
    // Shows that adding did reach the log; without this, the missing key above would prove nothing
    // if the log were empty.
    EXPECT_NE(window_->dialog().logText().find("Member added: studio-a"), std::string::npos);
}

TEST_F(MembersDialogTest, ErrorsAreShownAsTheDialogGivesThemAndNoKeyBoxOpens) {
    // Added without the Members dialog, before it is built: the list starts with one row, and the
    // last case below has a name to collide with.
    ASSERT_TRUE(window_->dialog().addMember("studio-a").error.empty());
    MembersDialog members(window_->dialog(), window_.get());
    members.show();
    struct Case {
        QString name;
        QString error;
    };
    // The lengths 0 and 32 lie just outside the allowed 1 to 31; the third name has a valid length
    // but is taken.
    const Case cases[] = {
        {QString(), QStringLiteral("a site name has 1 to 31 characters")},
        {QString(32, QLatin1Char('x')), QStringLiteral("a site name has 1 to 31 characters")},
        {QStringLiteral("studio-a"), QStringLiteral("studio-a is a member already")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        // A new closer for each case starts with an empty list, so entries 0 and 1 belong to this
        // case alone.
        ModalCloser closer;
        const KeyBoxSeen key = clickAdd(members, closer, c.name);
        EXPECT_FALSE(key.seen);
        ASSERT_EQ(closer.seen.size(), 2u);
        EXPECT_TRUE(closer.seen[1].isMessageBox);
        EXPECT_EQ(closer.seen[1].title, QStringLiteral("Brisel_Server"));
        EXPECT_EQ(closer.seen[1].text, c.error);
        // Still just the member added at the start: a refused name leaves no row behind.
        EXPECT_EQ(members.memberList()->rowCount(), 1);
    }
}

TEST_F(MembersDialogTest, NamesShowEscapedAndRemoveTakesTheStoredName) {
    MembersDialog members(window_->dialog(), window_.get());
    members.show();
    ModalCloser closer;
    // U+202E turns the text after it around on screen.
    const std::string name = "Left\xe2\x80\xaeright";
    // Each of the three UTF-8 bytes e2, 80 and ae shows as a backslash, an x and two hex digits.
    // The doubled backslash here is a single one on screen.
    const QString escaped = QStringLiteral("Left\\xe2\\x80\\xaeright");
    const KeyBoxSeen key = clickAdd(members, closer, fromBytes(name));
    ASSERT_TRUE(key.seen);
    EXPECT_EQ(key.title, QStringLiteral("Site key for ") + escaped);
    EXPECT_EQ(key.heading, QStringLiteral("Site key for ") + escaped + QLatin1Char(':'));
    ASSERT_EQ(members.memberList()->rowCount(), 1);
    EXPECT_EQ(members.memberList()->item(0, 0)->text(), escaped);

    // Remove is enabled only with a row selected, so the selection has to come before the click.
    members.memberList()->selectRow(0);
    closer.questionAnswer = QMessageBox::Yes;
    QTest::mouseClick(members.removeButton(), Qt::LeftButton);
    // The same closer is used throughout: two boxes came from Add, and the third is the Remove
    // question.
    ASSERT_EQ(closer.seen.size(), 3u);
    EXPECT_TRUE(closer.seen[2].text.startsWith(QStringLiteral("Revoke the site key of ") + escaped +
                                               QLatin1Char('?')))
        << closer.seen[2].text.toStdString();
    // Column 1 is the state. The list shows the escaped text, but the member is stored under the
    // raw bytes, so this state is reached only if Remove passes on the raw name.
    EXPECT_EQ(row(*members.memberList(), 0).at(1), QStringLiteral("revoked"));
}

TEST_F(MembersDialogTest, RemoveAsksFirstThenListsTheMemberAsRevoked) {
    ASSERT_TRUE(window_->dialog().addMember("studio-a").error.empty());
    ASSERT_TRUE(window_->dialog().addMember("studio-b").error.empty());
    MembersDialog members(window_->dialog(), window_.get());
    members.show();
    ASSERT_EQ(members.memberList()->rowCount(), 2);
    EXPECT_FALSE(members.removeButton()->isEnabled());  // nothing selected
    // The order of the list is not assumed. With two rows, 1 - rowA is the other member: if
    // studio-a is in row 1, studio-b is in row 0.
    const int rowA = members.memberList()->item(0, 0)->text() == QStringLiteral("studio-a") ? 0 : 1;
    members.memberList()->selectRow(rowA);
    ASSERT_TRUE(members.removeButton()->isEnabled());

    struct Step {
        QMessageBox::StandardButton answer;
        QString state;
    };
    // No has to come first: it leaves the member as it was, so the same row can be asked about
    // again. After Yes the button is disabled for that row.
    const Step steps[] = {{QMessageBox::No, QStringLiteral("offline")},
                          {QMessageBox::Yes, QStringLiteral("revoked")}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.state.toStdString());
        ModalCloser closer;
        closer.questionAnswer = step.answer;
        closer.onOpen = [](QWidget* box) {
            saveScreenshot(*box, QStringLiteral("server_revoke_question"));
        };
        QTest::mouseClick(members.removeButton(), Qt::LeftButton);
        ASSERT_EQ(closer.seen.size(), 1u);
        EXPECT_EQ(closer.seen[0].title, QStringLiteral("Brisel_Server"));
        EXPECT_EQ(closer.seen[0].text,
                  QStringLiteral("Revoke the site key of studio-a? The site is logged out at once "
                                 "and its key is not taken again."));
        EXPECT_EQ(closer.seen[0].buttons.size(), 2);
        EXPECT_EQ(row(*members.memberList(), rowA).at(1), step.state);
        // The other member keeps its state after both answers.
        EXPECT_EQ(row(*members.memberList(), 1 - rowA).at(1), QStringLiteral("offline"));
    }
    // The revoked member stays listed; there is nothing more to remove.
    members.memberList()->selectRow(rowA);
    EXPECT_FALSE(members.removeButton()->isEnabled());
    // The button follows the state of the selected row, so choosing a member that is not revoked
    // enables it again.
    members.memberList()->selectRow(1 - rowA);
    EXPECT_TRUE(members.removeButton()->isEnabled());
    EXPECT_NE(window_->dialog().logText().find("Member removed: studio-a"), std::string::npos);
}

TEST_F(MembersDialogTest, TheWindowMenuOpensTheDialog) {
    QAction* open = window_->findChild<QAction*>(QStringLiteral("membersAction"));
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->text(), QStringLiteral("&Members..."));
    EXPECT_TRUE(window_->windowMenu()->actions().contains(open));
    EXPECT_EQ(window_->windowMenu()->actions().front(), window_->aboutAction());

    ModalCloser closer;
    // The dialog is modal, so trigger returns once the closer has closed it, and its record can be
    // read at once.
    open->trigger();
    ASSERT_EQ(closer.seen.size(), 1u);
    // The class name comes from Qt's meta-object and includes the namespace.
    EXPECT_EQ(closer.seen[0].className, QStringLiteral("brisel::MembersDialog"));
    EXPECT_EQ(closer.seen[0].title, QStringLiteral("Members"));
    EXPECT_TRUE(closer.seen[0].modal);
    EXPECT_EQ(closer.seen[0].parent, window_.get());
}

// The button beside Relay slots... opens the same dialog, leaving the template's controls where
// they are.
TEST_F(MembersDialogTest, TheMembersButtonOpensTheDialog) {
    QPushButton* button = window_->membersButton();
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), QStringLiteral("Members..."));
    // geometry() is relative to the parent widget, so this comparison means something only while
    // both buttons have the same parent.
    EXPECT_FALSE(button->geometry().intersects(window_->relaySlotsButton()->geometry()));
    ModalCloser closer;
    // click() does nothing on a disabled button, so the count below also fails if the button is
    // disabled.
    button->click();
    ASSERT_EQ(closer.seen.size(), 1u);
    EXPECT_EQ(closer.seen[0].className, QStringLiteral("brisel::MembersDialog"));
    EXPECT_EQ(closer.seen[0].parent, window_.get());
}

}  // namespace
}  // namespace brisel
