/*
 * Runs the modal dialog that takes a pasted site key and passes it to the client dialog. accept()
 * reads and empties the field, calls setSiteKey(), refreshes the name line and then either stays
 * open on an error or closes. Closing goes through done(), which empties the field again, so
 * cancelling clears it too.
 */
#include "client/qt/site_key_dialog.h"

#include <sodium.h>

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QVBoxLayout>

#include "client/client_dialog.h"
#include "client/qt/client_window.h"
#include "common/wire/field_text.h"

namespace brisel {

namespace {

QString fromBytes(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

std::string siteKeyLineText(const CBrisel_ClientDlg& dialog) {
    const std::optional<SiteName> name = dialog.siteKeyName();
    if (!name) return "Site key: none";
    return "Site key: for " + shownText(name->view()) +
           (dialog.closedCommunity() ? " (closed community)" : "");
}

SiteKeyDialog::SiteKeyDialog(CBrisel_ClientDlg& dialog, QWidget* parent)
    : QDialog(parent), dialog_(dialog) {
    setObjectName(QStringLiteral("siteKeyDialog"));
    setWindowTitle(QString::fromLatin1(kSiteKeyDialogTitle));

    name_ = new QLabel(this);
    name_->setObjectName(QStringLiteral("siteKeyName"));
    // The line includes a site name, which plain text keeps from being read as rich-text markup.
    name_->setTextFormat(Qt::PlainText);

    auto* prompt = new QLabel(
        QStringLiteral("Paste this site's key, as the server's operator gave it:"), this);
    prompt->setObjectName(QStringLiteral("siteKeyPrompt"));

    edit_ = new QLineEdit(this);
    edit_->setObjectName(QStringLiteral("siteKeyEdit"));
    edit_->setEchoMode(QLineEdit::Password);
    edit_->setMinimumWidth(edit_->fontMetrics().horizontalAdvance(QLatin1Char('x')) * 60);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &SiteKeyDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(name_);
    layout->addWidget(prompt);
    layout->addWidget(edit_);
    layout->addWidget(buttons);
    refreshName();
}

// Covers a dialog destroyed without having gone through done().
SiteKeyDialog::~SiteKeyDialog() {
    edit_->clear();
}

void SiteKeyDialog::refreshName() {
    const QString line = fromBytes(siteKeyLineText(dialog_));
    if (name_->text() != line) name_->setText(line);
}

// Also reached by the OK button, through the connection made in the constructor. The field is
// emptied before the outcome is known, so after an error the key has to be pasted again.
void SiteKeyDialog::accept() {
    const QByteArray pasted = edit_->text().toUtf8();
    edit_->clear();
    // Blanks alone count as empty. The trimming serves this test only; setSiteKey() gets the text
    // as it was pasted.
    if (pasted.trimmed().isEmpty()) return QDialog::accept();
    std::string text(pasted.constData(), static_cast<std::size_t>(pasted.size()));
    const CBrisel_ClientDlg::SiteKeyChange change = dialog_.setSiteKey(text);
    // sodium_memzero() is a wipe the compiler does not optimise away. It comes before the message
    // boxes, which block, so this string does not hold the key while one is open.
    sodium_memzero(text.data(), text.size());
    // Runs before the outcome is looked at, so the line shows the dialog's current state after an
    // error as well.
    refreshName();
    if (!change.error.empty()) return showText(change.error, false);  // stays open
    // The box is modal, so the warning has been dismissed before the dialog closes.
    if (!change.warning.empty()) showText(change.warning, true);
    QDialog::accept();
}

// QDialog's accept() and reject() both end here, which makes it the common place to empty the
// field.
void SiteKeyDialog::done(int result) {
    edit_->clear();
    QDialog::done(result);
}

void SiteKeyDialog::showText(const std::string& text, bool warning) {
    QMessageBox box(warning ? QMessageBox::Warning : QMessageBox::Critical,
                    QString::fromLatin1(kClientProgramName), fromBytes(text), QMessageBox::Ok,
                    this);
    box.setObjectName(QStringLiteral("siteKeyMessageBox"));
    box.exec();
}

void showSiteKeyDialog(CBrisel_ClientDlg& dialog, QWidget* parent) {
    SiteKeyDialog box(dialog, parent);
    box.exec();
}

}  // namespace brisel
