// The client window's Site key dialog: a pasted key is kept and only the name it is for is
// shown, a text that is no key is refused with the dialog's words, a key for another site is
// kept with the dialog's warning, names show escaped, and the context menu opens the dialog.
#include <QClipboard>
#include <QMenu>

#include "client/qt/site_key_dialog.h"
#include "client_window_bed.h"
#include "common/wire/proof.h"

// Failures show a QString as its text.
static void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace brisel::test {
namespace {

std::string keyFor(std::string_view name, std::uint8_t fill) {
    SiteKey key;
    key.name = SiteName(name);
    key.secret.fill(fill);
    return siteKeyText(key);
}

QString fromBytes(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Pastes into the key field as a person would (Ctrl+V), then presses OK.
void pasteAndOk(SiteKeyDialog& box, const std::string& text) {
    QApplication::clipboard()->setText(fromBytes(text));
    box.keyEdit()->setFocus();
    QTest::keyClick(box.keyEdit(), Qt::Key_V, Qt::ControlModifier);
    auto* buttons = box.findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
}

// Every text the dialog shows, the echo of the key field as it is drawn included.
QStringList shownTexts(QWidget& top) {
    QStringList out{top.windowTitle()};
    for (QLabel* l : top.findChildren<QLabel*>()) out << l->text();
    for (QLineEdit* e : top.findChildren<QLineEdit*>()) out << e->displayText();
    return out;
}

TEST(SiteKeyDialog, APastedKeyIsKeptAndOnlyItsNameIsShown) {
    WindowBed bed;
    struct Case {
        const char* what;
        std::string pasted;
        QString line;  // the name line afterwards
        QString box;   // the message box's text, or empty for none
        bool open;     // the dialog is still open for another try
    };
    const std::string stage = keyFor("Stage", 0x5a);
    const Case cases[] = {
        {"no key yet", "this is no key", QStringLiteral("Site key: none"),
         QStringLiteral("That is not a site key (it is one line, as the server's operator gave "
                        "it)."),
         true},
        {"a key", stage, QStringLiteral("Site key: for Stage"), QString(), false},
        {"blanks and a line end around it", "  " + keyFor("Booth", 0x11) + "\r\n",
         QStringLiteral("Site key: for Booth"), QString(), false},
        {"a name that steers a terminal", keyFor("Left\x1b[31m", 0x22),
         QStringLiteral("Site key: for Left\\x1b[31m"), QString(), false},
        {"a cut key keeps the one before", stage.substr(0, stage.size() - 3),
         QStringLiteral("Site key: for Left\\x1b[31m"),
         QStringLiteral("That is not a site key (it is one line, as the server's operator gave "
                        "it)."),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bed.boxes.seen.clear();
        SiteKeyDialog box(*bed.dialog, &bed.window);
        box.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
        EXPECT_EQ(box.windowTitle(), QStringLiteral("Site key"));
        EXPECT_EQ(box.keyEdit()->echoMode(), QLineEdit::Password);
        pasteAndOk(box, c.pasted);

        EXPECT_EQ(box.nameLine()->text(), c.line);
        EXPECT_EQ(fromBytes(siteKeyLineText(*bed.dialog)), c.line);
        if (c.box.isEmpty()) {
            EXPECT_TRUE(bed.boxes.seen.empty());
        } else {
            ASSERT_EQ(bed.boxes.seen.size(), 1u);
            EXPECT_EQ(bed.boxes.seen[0].title, QStringLiteral("Brisel_Client"));
            EXPECT_EQ(bed.boxes.seen[0].text, c.box);
        }
        EXPECT_EQ(box.isVisible(), c.open);
        EXPECT_TRUE(box.keyEdit()->text().isEmpty());

        // Never the key: not in the dialog, not in the window.
        const QString pasted = fromBytes(c.pasted).trimmed();
        for (QWidget* top : {static_cast<QWidget*>(&box), static_cast<QWidget*>(&bed.window)}) {
            for (const QString& text : shownTexts(*top)) {
                EXPECT_FALSE(text.contains(pasted)) << text.toStdString();
            }
        }
    }
}

TEST(SiteKeyDialog, AKeyForAnotherSiteIsKeptWithTheWarning) {
    WindowBed bed;
    FakeDevice device(bed.net.device(0), "Stage", 4, 8);
    bed.announce(device);
    int row = -1;
    ASSERT_TRUE(waitFor([&] { return (row = bed.deviceRow("Stage")) >= 0; }));
    bed.doubleClickDeviceRow(row);
    ASSERT_TRUE(waitFor([&] { return bed.window.loginButton()->isEnabled(); }));

    SiteKeyDialog box(*bed.dialog, &bed.window);
    box.show();
    pasteAndOk(box, keyFor("Booth", 0x33));
    ASSERT_EQ(bed.boxes.seen.size(), 1u);
    EXPECT_EQ(bed.boxes.seen[0].text,
              QStringLiteral("The site key is for Booth, but this site is Stage: the server will "
                             "not admit it."));
    EXPECT_EQ(bed.boxes.seen[0].icon, QMessageBox::Warning);
    EXPECT_FALSE(box.isVisible());
    EXPECT_EQ(box.nameLine()->text(), QStringLiteral("Site key: for Booth"));

    // The key of this site: no warning.
    bed.boxes.seen.clear();
    SiteKeyDialog again(*bed.dialog, &bed.window);
    again.show();
    pasteAndOk(again, keyFor("Stage", 0x44));
    EXPECT_TRUE(bed.boxes.seen.empty());
    EXPECT_EQ(again.nameLine()->text(), QStringLiteral("Site key: for Stage"));
}

TEST(SiteKeyDialog, TheContextMenuOpensItAndOkWithNothingPastedChangesNothing) {
    WindowBed bed;
    ASSERT_TRUE(bed.dialog->setSiteKey(keyFor("Stage", 0x5a)).error.empty());
    bed.boxes.onOpen = [](QWidget* box) {
        if (auto* edit = box->findChild<QLineEdit*>(QStringLiteral("siteKeyEdit"))) {
            edit->setText(QStringLiteral("pasted text"));
        }
        saveScreenshot(*box, QStringLiteral("client_site_key_dialog"));
        if (auto* edit = box->findChild<QLineEdit*>(QStringLiteral("siteKeyEdit"))) edit->clear();
    };
    QStringList items;
    QTimer::singleShot(50, [&] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            for (QAction* a : menu->actions()) items << a->text();
            if (menu->actions().size() > 1) menu->actions().at(1)->trigger();
            menu->close();
        }
    });
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5),
                            bed.window.mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(&bed.window, &event);
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[1], QStringLiteral("Site &key..."));
    ASSERT_TRUE(waitFor([&] { return bed.boxes.seen.size() == 1; }));
    EXPECT_EQ(bed.boxes.seen[0].title, QStringLiteral("Site key"));
    EXPECT_EQ(bed.boxes.seen[0].className, QStringLiteral("brisel::SiteKeyDialog"));
    EXPECT_TRUE(bed.boxes.seen[0].modal);
    EXPECT_EQ(bed.boxes.seen[0].parent, &bed.window);
    EXPECT_EQ(bed.dialog->siteKeyName(), std::optional<SiteName>(SiteName("Stage")));
}

}  // namespace
}  // namespace brisel::test
