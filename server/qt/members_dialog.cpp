/*
 * Shows the members in a modal table and lets the operator add one or revoke one. The data stays
 * with dialog_: refreshRows() fetches the rows from it on a timer and after each change, and
 * rewrites the cells that differ. addMember() and removeMember() ask the operator first, then call
 * dialog_, refresh the table and report an error if there is one; a successful add ends in a
 * SiteKeyBox with the new key. Names are handled in two forms, the stored bytes for calls to
 * dialog_ and a display text for the screen.
 */
#include "server/qt/members_dialog.h"

#include <sodium.h>

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <array>
#include <vector>

#include "common/wire/field_text.h"
#include "server/qt/server_window.h"
#include "server/server_dialog.h"

namespace brisel {

namespace {

constexpr int kRefreshMs = 1000;
constexpr int kNameRole = Qt::UserRole;  // the member's name as stored, on column 0

// The length is passed along, so a zero byte inside the text does not end it early.
QString fromBytes(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// For names, which go through shownText() before display. Texts such as the state and the address
// go straight through fromBytes().
QString shown(const std::string& networkText) {
    return fromBytes(shownText(networkText));
}

std::string lastSeenText(const std::optional<std::uint64_t>& seconds) {
    return seconds ? std::to_string(*seconds) + " s ago" : "not seen";
}

}  // namespace

MembersDialog::MembersDialog(CBrisel_ServerDlg& dialog, QWidget* parent)
    : QDialog(parent), dialog_(dialog) {
    setObjectName(QStringLiteral("membersDialog"));
    setWindowTitle(QString::fromLatin1(kMembersDialogTitle));

    community_ = new QLabel(this);
    community_->setObjectName(QStringLiteral("communityLine"));

    list_ = new QTableWidget(0, 4, this);
    list_->setObjectName(QStringLiteral("memberList"));
    list_->setHorizontalHeaderLabels({QStringLiteral("Site"), QStringLiteral("State"),
                                      QStringLiteral("Address"), QStringLiteral("Last seen")});
    list_->verticalHeader()->hide();
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setWordWrap(false);
    list_->setSortingEnabled(false);
    list_->horizontalHeader()->setStretchLastSection(true);
    // The column widths are measured from sample texts in the dialog's own font, so they follow
    // the font in use. The address column is sized for the longest IPv4 address with a five-digit
    // port.
    const QFontMetrics metrics(font());
    list_->setColumnWidth(0, metrics.horizontalAdvance(QLatin1Char('M')) * 16);
    list_->setColumnWidth(1, metrics.horizontalAdvance(QStringLiteral("offline")) + 24);
    list_->setColumnWidth(2,
                          metrics.horizontalAdvance(QStringLiteral("255.255.255.255:65535")) + 16);
    list_->setMinimumWidth(list_->columnWidth(0) + list_->columnWidth(1) + list_->columnWidth(2) +
                           metrics.horizontalAdvance(QStringLiteral("100000 s ago")) + 32);

    add_ = new QPushButton(QStringLiteral("&Add..."), this);
    add_->setObjectName(QStringLiteral("addMemberButton"));
    remove_ = new QPushButton(QStringLiteral("&Remove..."), this);
    remove_->setObjectName(QStringLiteral("removeMemberButton"));
    close_ = new QPushButton(QStringLiteral("Close"), this);
    close_->setObjectName(QStringLiteral("closeMembersButton"));
    // Push buttons in a dialog are auto-default, so without this Enter could press one of them,
    // for instance Remove.
    for (QPushButton* b : {add_, remove_, close_}) b->setAutoDefault(false);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(add_);
    buttons->addWidget(remove_);
    buttons->addStretch(1);
    buttons->addWidget(close_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(community_);
    layout->addWidget(list_, 1);
    layout->addLayout(buttons);

    connect(add_, &QPushButton::clicked, this, &MembersDialog::addMember);
    connect(remove_, &QPushButton::clicked, this, &MembersDialog::removeMember);
    connect(close_, &QPushButton::clicked, this, &QDialog::accept);
    connect(list_, &QTableWidget::itemSelectionChanged, this, &MembersDialog::updateButtons);

    // States and "last seen" change without the operator: the list follows once a second.
    timer_ = new QTimer(this);
    timer_->setInterval(kRefreshMs);
    // The timer keeps firing while a question or the key box is open, because their exec() runs an
    // event loop of its own. The table can therefore change in the middle of addMember() or
    // removeMember().
    connect(timer_, &QTimer::timeout, this, &MembersDialog::refreshRows);
    timer_->start();
    // Fills the table at once instead of after the first second. It comes last because
    // refreshRows() uses the label, the table and, through updateButtons(), the Remove button.
    refreshRows();
}

MembersDialog::~MembersDialog() = default;

// Updates the table in place rather than clearing and refilling it, which would lose the
// operator's selection every second.
void MembersDialog::refreshRows() {
    const std::vector<CBrisel_ServerDlg::MemberRow> rows = dialog_.memberRows();
    const QString community =
        QString::number(rows.size()) +
        (rows.size() == 1 ? QStringLiteral(" member") : QStringLiteral(" members")) +
        (dialog_.closedCommunity() ? QStringLiteral(" (closed community: only member sites get in)")
                                   : QStringLiteral(" (open community: every site gets in)"));
    if (community_->text() != community) community_->setText(community);

    // Surplus rows are deleted with their items. Added rows start without items, which is why the
    // loop below tests for null.
    list_->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const CBrisel_ServerDlg::MemberRow& row = rows[static_cast<std::size_t>(r)];
        const std::array<QString, 4> cells{shown(row.name), fromBytes(row.state),
                                           fromBytes(row.address),
                                           fromBytes(lastSeenText(row.secondsSinceSeen))};
        for (int c = 0; c < 4; ++c) {
            const QString& text = cells[static_cast<std::size_t>(c)];
            QTableWidgetItem* item = list_->item(r, c);
            if (item == nullptr) {
                item = new QTableWidgetItem(text);
                item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
                list_->setItem(r, c, item);
            } else if (item->text() != text) {
                item->setText(text);
            }
        }
        // Column 0 also carries the name's stored bytes, since the text on display may differ from
        // them and removeMember() needs the exact name.
        const QByteArray name(row.name.data(), static_cast<qsizetype>(row.name.size()));
        if (list_->item(r, 0)->data(kNameRole).toByteArray() != name) {
            list_->item(r, 0)->setData(kNameRole, name);
        }
    }
    // The state of the selected member can change without any change of selection, so the button
    // is brought up to date here too.
    updateButtons();
}

std::string MembersDialog::selectedName() const {
    // A selected row yields one item per column. The first is used just to find the row, and the
    // name is then read from column 0. With nothing selected the result is empty.
    const QList<QTableWidgetItem*> selected = list_->selectedItems();
    if (selected.isEmpty()) return {};
    const QTableWidgetItem* first = list_->item(selected.front()->row(), 0);
    if (first == nullptr) return {};
    return first->data(kNameRole).toByteArray().toStdString();
}

void MembersDialog::updateButtons() {
    // A revoked member stays listed; there is nothing more to remove.
    const QList<QTableWidgetItem*> selected = list_->selectedItems();
    // Column 1 holds the state text as dialog_ delivered it. The comparison below relies on that
    // exact word, so a different wording there would leave Remove enabled for revoked members.
    const QTableWidgetItem* state =
        selected.isEmpty() ? nullptr : list_->item(selected.front()->row(), 1);
    remove_->setEnabled(!selectedName().empty() && state != nullptr &&
                        state->text() != QStringLiteral("revoked"));
}

void MembersDialog::addMember() {
    QInputDialog ask(this);
    ask.setObjectName(QStringLiteral("memberNameQuestion"));
    ask.setWindowTitle(QStringLiteral("Add member"));
    ask.setLabelText(QStringLiteral("Site name of the new member (as its device calls itself):"));
    ask.setInputMode(QInputDialog::TextInput);
    ask.setTextValue(QString());
    // Cancel ends here, before dialog_ has been called.
    if (ask.exec() != QDialog::Accepted) return;
    const QByteArray utf8 = ask.textValue().toUtf8();
    const std::string name(utf8.constData(), static_cast<std::size_t>(utf8.size()));

    CBrisel_ServerDlg::MemberChange change = dialog_.addMember(name);
    // Refreshing before the next box opens puts the new member in the table while its key is on
    // display.
    refreshRows();
    if (!change.error.empty()) return showError(change.error);
    // The box copies the key into its field while it is constructed, so the construction must come
    // before the wipe; the other way round it would show zero bytes.
    SiteKeyBox box(name, change.keyText, this);
    // Wiped before exec(), which returns only when the operator closes the box; otherwise this
    // copy would stay in memory all that time. Unlike a plain memset, sodium_memzero is not
    // removed by the optimizer.
    sodium_memzero(change.keyText.data(), change.keyText.size());
    box.exec();
}

void MembersDialog::removeMember() {
    // The name is copied before the question opens, so the name in the question and the name
    // passed to dialog_ are the same even if the table is refreshed in between.
    const std::string name = selectedName();
    if (name.empty()) return;
    QMessageBox question(QMessageBox::Question, QString::fromLatin1(kServerProgramName),
                         QStringLiteral("Revoke the site key of %1? The site is logged out at "
                                        "once and its key is not taken again.")
                             .arg(shown(name)),
                         QMessageBox::Yes | QMessageBox::No, this);
    question.setObjectName(QStringLiteral("revokeQuestion"));
    // Enter answers No, so revoking takes a deliberate choice. Any result other than Yes leaves
    // the member as it is.
    question.setDefaultButton(QMessageBox::No);
    if (question.exec() != QMessageBox::Yes) return;
    const CBrisel_ServerDlg::MemberChange change = dialog_.removeMember(name);
    refreshRows();
    if (!change.error.empty()) showError(change.error);
}

void MembersDialog::showError(const std::string& text) {
    QMessageBox box(QMessageBox::NoIcon, QString::fromLatin1(kServerProgramName), fromBytes(text),
                    QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("memberErrorBox"));
    box.exec();
}

// SiteKeyBox --------------------------------------------------------------------------------

SiteKeyBox::SiteKeyBox(const std::string& memberName, const std::string& keyText, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("siteKeyBox"));
    setWindowTitle(QStringLiteral("Site key for %1").arg(shown(memberName)));

    auto* heading = new QLabel(QStringLiteral("Site key for %1:").arg(shown(memberName)), this);
    heading->setObjectName(QStringLiteral("siteKeyHeading"));
    // A label guesses by default whether its text is rich text. Plain text makes it show markup
    // characters in a member's name as they are.
    heading->setTextFormat(Qt::PlainText);

    field_ = new QLineEdit(this);
    field_->setObjectName(QStringLiteral("siteKeyField"));
    field_->setReadOnly(true);
    field_->setText(fromBytes(keyText));
    // Wide enough for the whole key, with four average characters to spare for the frame and
    // margins.
    field_->setMinimumWidth(field_->fontMetrics().horizontalAdvance(field_->text()) +
                            field_->fontMetrics().averageCharWidth() * 4);
    // setText() leaves the cursor at the end; at 0 the start of the key is visible if the field is
    // ever too narrow.
    field_->setCursorPosition(0);

    copy_ = new QPushButton(QStringLiteral("&Copy"), this);
    copy_->setObjectName(QStringLiteral("copySiteKeyButton"));
    // Leaves Enter to the OK button.
    copy_->setAutoDefault(false);
    connect(copy_, &QPushButton::clicked, this, [this] {
        QApplication::clipboard()->setText(field_->text());
        // The selection shows the operator which text went to the clipboard.
        field_->selectAll();
    });

    auto* words = new QLabel(QString::fromLatin1(kSiteKeyHandOverText), this);
    words->setObjectName(QStringLiteral("siteKeyHandOver"));
    words->setTextFormat(Qt::PlainText);

    auto* ok = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(ok, &QDialogButtonBox::accepted, this, &QDialog::accept);

    auto* keyRow = new QHBoxLayout;
    keyRow->addWidget(field_, 1);
    keyRow->addWidget(copy_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading);
    layout->addLayout(keyRow);
    layout->addWidget(words);
    layout->addWidget(ok);
}

// Covers a box that is destroyed without done() having run, for example one that was never
// executed.
SiteKeyBox::~SiteKeyBox() {
    field_->clear();
}

// accept() and reject() both end in done(), so the field is cleared whether the operator presses
// OK, presses Escape or closes the window.
void SiteKeyBox::done(int result) {
    // Shown once: the field holds the key only while the box is open.
    field_->clear();
    QDialog::done(result);
}

// Returns only when the dialog has been closed. The refresh timer is a child of the dialog and
// ends with it.
void showMembersDialog(CBrisel_ServerDlg& dialog, QWidget* parent) {
    MembersDialog members(dialog, parent);
    members.exec();
}

}  // namespace brisel
