// The site's key for closed communities, from the window: a small modal dialog over
// CBrisel_ClientDlg's setSiteKey() and siteKeyName() (the headless console's site-key). It
// opens from the window's context menu, so no control of the form moves.
//
// It shows only which site name the kept key is for ("Site key: for NAME", the name escaped
// with shownText, or "Site key: none"), never the key. A key is pasted into a field that
// echoes it as a password; OK hands it to setSiteKey() and empties the field. The dialog's
// error is shown (the dialog stays open for another try); a warning is shown and the dialog
// closes, the key kept. OK with an empty field closes the dialog and changes nothing.
#pragma once

#include <QDialog>
#include <string>

class QLabel;
class QLineEdit;

namespace brisel {

class CBrisel_ClientDlg;

// The entry of the window's context menu that opens the dialog.
inline constexpr const char* kSiteKeyMenuText = "Site &key...";
inline constexpr const char* kSiteKeyDialogTitle = "Site key";

// "Site key: for NAME" (and " (closed community)" while the server admits only members), or
// "Site key: none".
std::string siteKeyLineText(const CBrisel_ClientDlg& dialog);

class SiteKeyDialog final : public QDialog {
    Q_OBJECT
public:
    explicit SiteKeyDialog(CBrisel_ClientDlg& dialog, QWidget* parent = nullptr);
    ~SiteKeyDialog() override;

    // OK: the pasted key goes to the dialog.
    void accept() override;
    void done(int result) override;

    QLabel* nameLine() const { return name_; }
    QLineEdit* keyEdit() const { return edit_; }

private:
    void refreshName();
    void showText(const std::string& text, bool warning);

    CBrisel_ClientDlg& dialog_;
    QLabel* name_ = nullptr;
    QLineEdit* edit_ = nullptr;
};

// Opens the dialog modally over `parent`.
void showSiteKeyDialog(CBrisel_ClientDlg& dialog, QWidget* parent);

}  // namespace brisel
