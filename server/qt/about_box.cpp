/*
 * Builds the modal About box in its constructor: widgets first, then the grid that places them,
 * with OK closing the box through accept().
 */
#include "server/qt/about_box.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

#include "server/qt/app_icon.h"

namespace brisel {

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("aboutBox"));
    setWindowTitle(QString::fromLatin1(kAboutTitle));
    setModal(true);

    auto* icon = new QLabel(this);
    icon->setPixmap(serverAppIconPixmap(32));
    icon->setAlignment(Qt::AlignTop);
    auto* program = new QLabel(QString::fromLatin1(kAboutProgramText), this);
    program->setObjectName(QStringLiteral("aboutText"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    buttons->button(QDialogButtonBox::Ok)->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

    auto* grid = new QGridLayout(this);
    // The window takes the layout's size hint and cannot be resized by the user.
    grid->setSizeConstraint(QLayout::SetFixedSize);
    grid->setHorizontalSpacing(16);
    // The icon spans rows 0 and 1 beside the text, so the buttons go in row 2.
    grid->addWidget(icon, 0, 0, 2, 1);
    grid->addWidget(program, 0, 1);
    grid->addWidget(buttons, 2, 0, 1, 2);
}

}  // namespace brisel
