/*
 * Builds a fixed-size modal dialog whose OK button closes it through accept(); the widgets are the
 * dialog's children and are deleted with it.
 */
#include "client/qt/about_box.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "client/qt/app_icon.h"

namespace brisel {

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("About Brisel_Client"));
    // CustomizeWindowHint turns off the default title bar hints, so just the ones named here are
    // asked for.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setModal(true);

    auto* picture = new QLabel(this);
    picture->setPixmap(clientAppIcon().pixmap(32, 32));
    picture->setAlignment(Qt::AlignTop);
    auto* text = new QLabel(QStringLiteral("Brisel_Client, Version 1.93"), this);
    text->setObjectName(QStringLiteral("aboutText"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

    auto* top = new QHBoxLayout;
    top->addWidget(picture);
    top->addSpacing(12);
    top->addWidget(text, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(buttons);
    // Holds the dialog at its size hint, so it follows the text and font and the user cannot
    // resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

}  // namespace brisel
