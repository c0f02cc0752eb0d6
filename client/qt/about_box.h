// CAboutDlg: the client's About box, a modal box with the icon, the program's name and version
// and an OK button. The window opens it from its context menu ("About Brisel_Client...") and
// with F1.
#pragma once

#include <QDialog>

namespace brisel {

// The text of the About item in the window's context menu.
inline constexpr const char* kAboutItemText = "&About Brisel_Client...";

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};

}  // namespace brisel
