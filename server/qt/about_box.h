// The About box of the server (CAboutDlg): the icon, the program's name and version and an OK
// button; modal. The window reaches it with F1 and through its context menu, whose item is
// kAboutMenuText (string resource 101 of the dialog).
#pragma once

#include <QDialog>

namespace brisel {

inline constexpr const char* kAboutMenuText = "&About Brisel_Server...";
inline constexpr const char* kAboutTitle = "About Brisel_Server";
inline constexpr const char* kAboutProgramText = "Brisel_Server, Version 1.93";

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};

}  // namespace brisel
