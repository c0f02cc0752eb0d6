// The members of a closed community, kept by the operator from the window: a small modal
// dialog over CBrisel_ServerDlg's addMember(), removeMember() and memberRows() (the headless
// console's site-add, site-remove and sites). It opens from the window menu (the context menu
// of the window's background), so no control of the form moves.
//
// The list shows every member with its state, address and when it was last seen; names come
// from the network or the members file and are shown escaped (shownText). Add asks for a site
// name and shows the new site key once, in a read-only field of its own box with a Copy
// button; the key goes nowhere else (no log line, no list, no other control), and the box's
// field is emptied when it closes. Remove revokes the selected member after a Yes/No question
// (a revoked member stays listed as "revoked"; Remove is off for it).
// Errors of the dialog are shown as they are, in a message box titled "Brisel_Server".
#pragma once

#include <QDialog>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QTimer;

namespace brisel {

class CBrisel_ServerDlg;

// The entry of the window menu that opens the dialog.
inline constexpr const char* kMembersMenuText = "&Members...";
inline constexpr const char* kMembersDialogTitle = "Members";
// The words under a new site key.
inline constexpr const char* kSiteKeyHandOverText =
    "Hand this key to the site's engineer; it is not shown again.";

class MembersDialog final : public QDialog {
    Q_OBJECT
public:
    // The list is taken from the dialog now, after every change and once a second.
    explicit MembersDialog(CBrisel_ServerDlg& dialog, QWidget* parent = nullptr);
    ~MembersDialog() override;

    // Shows memberRows() (only the cells that differ change, so a selection stays).
    void refreshRows();

    QTableWidget* memberList() const { return list_; }
    QLabel* communityLine() const { return community_; }
    QPushButton* addButton() const { return add_; }
    QPushButton* removeButton() const { return remove_; }

private:
    void addMember();
    void removeMember();
    void showError(const std::string& text);
    // The member's name as stored (not as shown) of the selected row, or empty.
    std::string selectedName() const;
    void updateButtons();

    CBrisel_ServerDlg& dialog_;
    QLabel* community_ = nullptr;
    QTableWidget* list_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* remove_ = nullptr;
    QPushButton* close_ = nullptr;
    QTimer* timer_ = nullptr;
};

// The box that shows a new site key once: its name, the key in a read-only selectable field,
// a Copy button (to the clipboard) and the hand-over words; OK closes it and empties the field.
class SiteKeyBox final : public QDialog {
    Q_OBJECT
public:
    SiteKeyBox(const std::string& memberName, const std::string& keyText,
               QWidget* parent = nullptr);
    ~SiteKeyBox() override;
    void done(int result) override;

    QLineEdit* keyField() const { return field_; }
    QPushButton* copyButton() const { return copy_; }

private:
    QLineEdit* field_ = nullptr;
    QPushButton* copy_ = nullptr;
};

// Opens the Members dialog modally over `parent`.
void showMembersDialog(CBrisel_ServerDlg& dialog, QWidget* parent);

}  // namespace brisel
