/*
 * Puts the server dialog's state on screen and passes user actions back to it. A control's signal
 * calls a handler of dialog_; the dialog answers through the ServerDialogView methods, of which
 * controlsChanged() runs refresh() to copy the state into the controls that differ. refreshing_
 * keeps those copies from being taken for user input, and live() stops actions once the dialog has
 * ended. The constructor and destructor depend on their order: the queue's handler and the figures
 * both use dialog_, so they are set up after it and stopped before it.
 */
#include "server/qt/server_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollBar>
#include <QTableWidget>
#include <QTextCursor>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <mutex>

#include "server/qt/about_box.h"
#include "server/qt/app_icon.h"
#include "server/qt/members_dialog.h"
#include "server/qt/relay_slots_window.h"
#include "common/qt/ip_address_edit.h"
#include "common/wire/field_text.h"
#include "server/log_lines.h"
#include "ui_server_dialog.h"

namespace brisel {

// The window as the target of worker threads' message boxes. The window clears it (under the
// lock) before it goes away, so a worker never reaches a window that is being destroyed.
struct ServerWindow::WakeTarget {
    std::mutex mutex;
    // Null until the constructor sets it and again once the destructor has begun; read and written
    // under the mutex.
    ServerWindow* window = nullptr;
};

namespace {

// The length is passed on, so a zero byte inside the text does not cut it short.
QString fromBytes(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The log's CR LF line ends as the text editor's line breaks.
QString logDisplayText(const std::string& text) {
    // Just the CR LF pairs are replaced, so "Started\r\n" becomes "Started\n"; a lone CR stays in
    // the text.
    QString shown = fromBytes(text);
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return shown;
}

// A message box shows its text without the line end that some texts carry.
QString messageBoxText(const std::string& text) {
    // Strips every trailing CR and LF, so "Failed\r\n\r\n" becomes "Failed", while line breaks
    // inside the text stay.
    QString shown = fromBytes(text);
    while (shown.endsWith(QLatin1Char('\n')) || shown.endsWith(QLatin1Char('\r'))) shown.chop(1);
    return shown;
}

// Makes the table match the rows, cell by cell. setRowCount() deletes the items of dropped rows
// and leaves new rows without items, which are created here and then belong to the table. Cells
// with the same text are not touched, so selection and scroll position survive a refresh.
void setTableCells(QTableWidget* table, const std::vector<std::array<std::string, 6>>& rows) {
    table->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        for (int c = 0; c < 6; ++c) {
            const QString text =
                fromBytes(rows[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)]);
            QTableWidgetItem* item = table->item(r, c);
            if (item == nullptr) {
                item = new QTableWidgetItem(text);
                item->setTextAlignment(Qt::AlignCenter);
                item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
                table->setItem(r, c, item);
            } else if (item->text() != text) {
                item->setText(text);
            }
        }
    }
}

}  // namespace

ServerWindow::ServerWindow(ServerDialogOptions options, QWidget* parent)
    : QDialog(parent),
      ui_(std::make_unique<Ui::ServerDialogForm>()),
      units_(1, 1),
      wake_(std::make_shared<WakeTarget>()) {
    ui_->setupUi(this);
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setWindowIcon(serverAppIcon());
    // The font comes before the units and the units before placeControls(), because both the
    // conversion to pixels and the row heights are measured with this font.
    QFont dialogFont = font();
    dialogFont.setPointSize(kDialogFontPointSize);
    setFont(dialogFont);
    units_ = DialogUnits(dialogFont);
    placeControls();

    aboutAction_ = new QAction(QString::fromLatin1(kAboutMenuText), this);
    aboutAction_->setObjectName(QStringLiteral("aboutAction"));
    aboutAction_->setShortcut(QKeySequence(Qt::Key_F1));
    aboutAction_->setShortcutContext(Qt::WindowShortcut);
    connect(aboutAction_, &QAction::triggered, this, &ServerWindow::showAboutBox);
    // The action is added to the window itself as well as to the menu, so that F1 works while the
    // menu is closed.
    addAction(aboutAction_);
    windowMenu_ = new QMenu(this);
    windowMenu_->setObjectName(QStringLiteral("windowMenu"));
    windowMenu_->addAction(aboutAction_);
    QAction* members = windowMenu_->addAction(QString::fromLatin1(kMembersMenuText));
    members->setObjectName(QStringLiteral("membersAction"));
    connect(members, &QAction::triggered, this, [this] {
        if (live()) showMembersDialog(*dialog_, this);
    });

    // Double-clicks on the rows arrive at the table's viewport, not at the table, so the event
    // filter goes on the viewport below.
    setUpList(ui_->deviceList, kDeviceListColumns, /*movable=*/false);
    setUpList(ui_->routeList, kRouteListColumns, /*movable=*/true);
    ui_->deviceList->viewport()->installEventFilter(this);

    // The STUN presets are the form's entries.
    options.stunPresets.clear();
    // Replaces whatever presets the caller passed. This has to happen before options is moved into
    // the dialog.
    for (int i = 0; i < ui_->stunServer->count(); ++i) {
        options.stunPresets.push_back(ui_->stunServer->itemText(i).toStdString());
    }

    {
        // Set before the dialog exists, so that a message box asked for by one of its threads
        // finds the window from the start.
        std::lock_guard lock(wake_->mutex);
        wake_->window = this;
    }
    pump_ = std::make_unique<QueuePump>(queue_, this);
    dialog_ = std::make_unique<CBrisel_ServerDlg>(queue_, *this, std::move(options));
    // The handler uses dialog_ without a null check, so it is installed after the dialog has been
    // built.
    queue_.setHandler([this](Message& m) { return dialog_->handleMessage(m); });

    // The controls are connected and the log's limits set before OnInitDialog(), since that call
    // can already report back through the view methods.
    connectControls();
    dialog_->OnInitDialog();
    refresh();

    // The reporter works on the dialog by reference and must not outlive it; the destructor resets
    // it first.
    figures_ = std::make_unique<FiguresReporter>(*dialog_);
    figuresLine_ = new QLabel(this);
    figuresLine_->setObjectName(QStringLiteral("figuresLine"));
    // This label and the two buttons below are created after placeControls(), so their positions
    // are converted here one by one. The label also escapes the top alignment given to the form's
    // labels there.
    figuresLine_->setGeometry(units_.toPixels(
        QRect(kFiguresLineX, kFiguresLineY, kFiguresLineWidth, kFiguresLineHeight)));
    figuresLine_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    figuresLine_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    figuresTimer_ = new QTimer(this);
    figuresTimer_->setInterval(static_cast<int>(kFiguresPeriodMs));
    connect(figuresTimer_, &QTimer::timeout, this, &ServerWindow::refreshFigures);
    figuresTimer_->start();

    relaySlotsButton_ = new QPushButton(QStringLiteral("Relay slots..."), this);
    relaySlotsButton_->setObjectName(QStringLiteral("relaySlotsButton"));
    // A push button in a QDialog is auto-default, so Enter could press it; this turns that off.
    relaySlotsButton_->setAutoDefault(false);
    relaySlotsButton_->setGeometry(units_.toPixels(QRect(kRelaySlotsButtonX, kRelaySlotsButtonY,
                                                         kRelaySlotsButtonWidth,
                                                         kRelaySlotsButtonHeight)));
    relaySlotsWindow_ = new RelaySlotsWindow(this);
    connect(relaySlotsButton_, &QPushButton::clicked, this, &ServerWindow::showRelaySlotsWindow);
    membersButton_ = new QPushButton(QStringLiteral("Members..."), this);
    membersButton_->setObjectName(QStringLiteral("membersButton"));
    membersButton_->setAutoDefault(false);
    // With the constants of the header, x is 430 - 4 - 56 = 370, which leaves a gap of 4 dialog
    // units before the Relay slots button.
    membersButton_->setGeometry(units_.toPixels(QRect(kMembersButtonX, kRelaySlotsButtonY,
                                                      kMembersButtonWidth,
                                                      kRelaySlotsButtonHeight)));
    connect(membersButton_, &QPushButton::clicked, this, [this] {
        if (live()) showMembersDialog(*dialog_, this);
    });
    // Fills the line at once instead of leaving it empty until the timer first fires.
    refreshFigures();
}

void ServerWindow::showRelaySlotsWindow() {
    if (!live()) return;
    // refreshFigures() passes over this window while it is hidden, so its rows are brought up to
    // date before it is shown. If it is already open, raise() and activateWindow() bring it to the
    // front.
    relaySlotsWindow_->refresh(*dialog_);
    relaySlotsWindow_->show();
    relaySlotsWindow_->raise();
    relaySlotsWindow_->activateWindow();
}

void ServerWindow::refreshFigures() {
    if (figures_ == nullptr) return;
    figures_->tick(queue_.clock().tickMs());
    // The namespace is spelled out because the member figuresLine(), which returns the label,
    // hides the free function that builds the text.
    const QString line = fromBytes(brisel::figuresLine(figures_->figures()));
    // Setting a label's text drops the selection in it, so an unchanged line is left alone for a
    // user who is copying it.
    if (figuresLine_->text() != line) figuresLine_->setText(line);
    if (relaySlotsWindow_ != nullptr && relaySlotsWindow_->isVisible() && live()) {
        relaySlotsWindow_->refresh(*dialog_);
    }
}

ServerWindow::~ServerWindow() {
    {
        // Waits for a worker that is just posting a box in messageBox(); a later one finds null
        // and returns.
        std::lock_guard lock(wake_->mutex);
        wake_->window = nullptr;
    }
    figuresTimer_->stop();
    figures_.reset();  // its endpoint's thread ends here
    // Delivery of messages ends before the dialog is destroyed, since the queue's handler calls
    // into it.
    pump_.reset();
    queue_.shutdown();
    dialog_.reset();
}

void ServerWindow::placeControls() {
    // A combo box of the form is as high as the box with its list dropped down: that height
    // gives the number of items the list shows.
    const QFontMetrics metrics(font());
    // At least 1, as it is a divisor below.
    const int rowHeight = std::max(1, metrics.height() + 2);
    for (auto* combo : findChildren<QComboBox*>(QString(), Qt::FindDirectChildrenOnly)) {
        // The geometry is still in dialog units here, so this loop has to run before
        // placeInDialogUnits() turns it into pixels. For example, an open height of 140 pixels, a
        // closed height of 22 and rows of 15 give (140 - 22) / 15 = 7 items; a form height with no
        // room for a row still gives 1.
        const int openHeight = units_.toPixels(combo->geometry()).height();
        combo->setMaxVisibleItems(std::max(1, (openHeight - combo->sizeHint().height()) / rowHeight));
    }
    placeInDialogUnits(*this, units_);
    for (auto* label : findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    }
}

void ServerWindow::setUpList(QTableWidget* list, const std::array<ListColumn, 6>& columns,
                             bool movable) {
    list->setColumnCount(static_cast<int>(columns.size()));
    QStringList titles;
    for (const ListColumn& column : columns) titles << QString::fromLatin1(column.title);
    list->setHorizontalHeaderLabels(titles);
    QHeaderView* header = list->horizontalHeader();
    header->setDefaultAlignment(Qt::AlignCenter);
    header->setHighlightSections(false);
    header->setStretchLastSection(false);
    // Dragging a column changes its visual place only; setTableCells() goes by the logical index,
    // so the texts follow their titles.
    header->setSectionsMovable(movable);
    header->setSectionResizeMode(QHeaderView::Interactive);
    // Lowered before the loop, because resizeSection() raises a width that is below the minimum.
    header->setMinimumSectionSize(0);
    for (int c = 0; c < static_cast<int>(columns.size()); ++c) {
        header->resizeSection(c, columns[static_cast<std::size_t>(c)].width);
    }
    list->verticalHeader()->hide();
    list->verticalHeader()->setMinimumSectionSize(0);
    list->verticalHeader()->setDefaultSectionSize(QFontMetrics(font()).height() + 4);
    list->setShowGrid(true);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setWordWrap(false);
    // Sorting would break the match between a table row and its place in the dialog's rows, on
    // which setTableCells() relies when it writes cells by index.
    list->setSortingEnabled(false);
}

void ServerWindow::connectControls() {
    connect(ui_->startStop, &QPushButton::clicked, this, [this] {
        if (live()) dialog_->onStartStop();
    });
    connect(ui_->exitButton, &QPushButton::clicked, this, [this] {
        if (live()) dialog_->onExit();
    });
    connect(ui_->getPublicIp, &QPushButton::clicked, this, [this] {
        if (live()) dialog_->onGetPublicIp();
    });
    connect(ui_->clearClients, &QPushButton::clicked, this, [this] {
        if (live()) dialog_->onClearClients();
    });
    connect(ui_->clearMessages, &QPushButton::clicked, this, [this] {
        if (live()) dialog_->onClearMessages();
    });

    // The port field takes digits only.
    ui_->servicePort->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[0-9]*")), ui_->servicePort));
    // The pattern also accepts an empty field and sets no limit on the length, so the dialog gets
    // the text as typed, be it "" or "99999". textEdited is not emitted by setText(), unlike the
    // combo box's signal below.
    connect(ui_->servicePort, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (live() && !refreshing_) dialog_->setServicePortText(text.toStdString());
    });
    // currentTextChanged is also emitted when refresh() sets the preset or the text; without the
    // refreshing_ test that would go back to the dialog as a user's choice.
    connect(ui_->stunServer, &QComboBox::currentTextChanged, this, [this](const QString& text) {
        if (live() && !refreshing_) dialog_->setStunServerText(text.toStdString());
    });
    connect(ui_->lanAddress, &IpAddressEdit::addressEdited, this, [this](std::uint32_t address) {
        if (live() && !refreshing_) dialog_->setLanAddressControl(address);
    });

    // The log: read-only, with a caret that can be moved and text that can be copied.
    ui_->messageLog->setTextInteractionFlags(Qt::TextSelectableByMouse |
                                             Qt::TextSelectableByKeyboard);
    ui_->messageLog->setUndoRedoEnabled(false);
    // As many lines as the dialog's log keeps (and the empty line after the last line end).
    ui_->messageLog->setMaximumBlockCount(static_cast<int>(kMessageLogKeptLines) + 1);
}

// False while the dialog is being constructed or destroyed, when dialog_ is null, and after it has
// ended although the window object still exists. The handlers of user actions test it before they
// use dialog_.
bool ServerWindow::live() const {
    return dialog_ != nullptr && !dialog_->ended();
}

// ServerDialogView ------------------------------------------------------------------------------

void ServerWindow::messageBox(const std::string& text) {
    const QString shown = messageBoxText(text);
    // On the GUI thread the call returns when the user has closed the box; on another thread it
    // returns once the box has been queued.
    if (QThread::currentThread() == thread()) {
        showMessageBox(shown);
        return;
    }
    // A worker thread: the box opens on the GUI thread; the worker goes on at once.
    std::lock_guard lock(wake_->mutex);
    // The lock is held until the call is posted, so the destructor cannot clear the target in
    // between. The box itself opens later, outside the lock.
    if (wake_->window == nullptr) return;
    QMetaObject::invokeMethod(
        this, [this, shown] { showMessageBox(shown); }, Qt::QueuedConnection);
}

void ServerWindow::showMessageBox(const QString& text) {
    // A box queued by a worker can come up after the dialog has ended, and is then dropped. A null
    // dialog_ does not stop it, so errors raised while the dialog is being constructed are shown.
    if (dialog_ != nullptr && dialog_->ended()) return;
    QMessageBox box(QMessageBox::NoIcon, QString::fromLatin1(kServerProgramName), text,
                    QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("serverMessageBox"));
    box.exec();
}

void ServerWindow::logLineAppended(const std::string& line) {
    // Added at the end, wherever the caret is; the editor drops the oldest lines beyond its
    // maximum.
    QTextCursor end(ui_->messageLog->document());
    // A separate cursor is used, so a selection the user has made is not overwritten by the
    // insertion.
    end.movePosition(QTextCursor::End);
    end.insertText(logDisplayText(line));
    scrollLogToEnd();
}

void ServerWindow::controlsChanged() {
    refresh();
}

void ServerWindow::dialogEnded() {
    // Null if the dialog ends during OnInitDialog(), before the constructor has created this
    // window.
    if (relaySlotsWindow_ != nullptr) relaySlotsWindow_->hide();
    queue_.shutdown();
    // done() is called directly because reject() is overridden here and would merely ask the
    // dialog to exit.
    QDialog::done(QDialog::Rejected);
}

// User actions that are not buttons ----------------------------------------------------------

void ServerWindow::reject() {
    // The base class is not called, so Esc does not hide the window by itself; it closes when the
    // dialog answers with dialogEnded().
    if (live()) dialog_->onExit();
}

void ServerWindow::closeEvent(QCloseEvent* event) {
    // QDialog's own closeEvent() is left out, as it would call reject() and so onExit() on top of
    // onClose().
    if (live()) dialog_->onClose();
    event->accept();
}

void ServerWindow::contextMenuEvent(QContextMenuEvent* event) {
    windowMenu_->exec(event->globalPos());
}

bool ServerWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui_->deviceList->viewport() && event->type() == QEvent::MouseButtonDblClick) {
        // The event type tested above makes this cast valid.
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton && live()) {
            // The row hit, or -1 below the last row.
            dialog_->onDeviceDoubleClick(ui_->deviceList->rowAt(mouse->position().toPoint().y()));
        }
    }
    // The double-click is not consumed, so the table still handles it in its usual way.
    return QDialog::eventFilter(watched, event);
}

void ServerWindow::showAboutBox() {
    CAboutDlg box(this);
    box.exec();
}

// Showing the dialog's state -------------------------------------------------------------------

void ServerWindow::refresh() {
    // Covers a controlsChanged() that arrives while the dialog's constructor or destructor is
    // running.
    if (dialog_ == nullptr) return;
    const CBrisel_ServerDlg& d = *dialog_;
    // Stays set until the log has been synchronised, so signals caused by the assignments in
    // between are ignored by the handlers in connectControls().
    refreshing_ = true;

    const QString caption = fromBytes(d.startStopCaption());
    if (ui_->startStop->text() != caption) ui_->startStop->setText(caption);

    if (ui_->lanAddress->address() != d.lanAddressControl()) {
        ui_->lanAddress->setAddress(d.lanAddressControl());
    }
    const QString port = fromBytes(d.servicePortText());
    // setText() moves the caret to the end; skipping equal text keeps the caret in place while the
    // user is typing.
    if (ui_->servicePort->text() != port) ui_->servicePort->setText(port);

    const QString stun = fromBytes(d.stunServerText());
    if (ui_->stunServer->currentText() != stun) {
        // A text that matches a preset selects that entry; any other, for which findText() gives
        // -1, goes into the edit field as free text.
        const int preset = ui_->stunServer->findText(stun, Qt::MatchExactly);
        if (preset >= 0) {
            ui_->stunServer->setCurrentIndex(preset);
        } else {
            ui_->stunServer->setEditText(stun);
        }
    }
    const QString publicAddress = fromBytes(d.publicAddressText());
    if (ui_->publicAddress->text() != publicAddress) ui_->publicAddress->setText(publicAddress);

    // The list is rebuilt as a whole, which loses its selection, so this is done only on a change.
    // shownClients_ keeps the names as the dialog has them, because the escaped form would not
    // compare equal.
    if (d.clientsList() != shownClients_) {
        shownClients_ = d.clientsList();
        ui_->clientsList->clear();
        for (const std::string& name : shownClients_) {
            ui_->clientsList->addItem(fromBytes(shownText(name)));
        }
    }

    std::vector<std::array<std::string, 6>> devices;
    devices.reserve(d.deviceRows().size());
    for (const DeviceRow& row : d.deviceRows()) devices.push_back(row.columns);
    // Only the six column texts are compared, so a change elsewhere in a DeviceRow does not touch
    // the table. After the move the rows are in shownDevices_, which is why that is passed on.
    if (devices != shownDevices_) {
        shownDevices_ = std::move(devices);
        setTableCells(ui_->deviceList, shownDevices_);
    }
    if (d.routeRows() != shownRoutes_) {
        shownRoutes_ = d.routeRows();
        setTableCells(ui_->routeList, shownRoutes_);
    }

    syncLog();
    refreshing_ = false;
}

void ServerWindow::syncLog() {
    // Lines arrive through logLineAppended(); here only an emptied log is shown.
    if (dialog_->messageLog().empty() && !ui_->messageLog->document()->isEmpty()) {
        // Reached only if the editor still shows something, so a refresh with an empty log does no
        // work here.
        ui_->messageLog->clear();
    }
}

void ServerWindow::scrollLogToEnd() {
    QPlainTextEdit* edit = ui_->messageLog;
    // textCursor() returns a copy, so the move takes effect only through setTextCursor(). That
    // also clears a selection in the log.
    QTextCursor caret = edit->textCursor();
    caret.movePosition(QTextCursor::End);
    edit->setTextCursor(caret);
    edit->ensureCursorVisible();
    edit->verticalScrollBar()->setValue(edit->verticalScrollBar()->maximum());
    // The editor lays long texts out lazily; scroll once more when it is done.
    QMetaObject::invokeMethod(
        edit, [edit] { edit->verticalScrollBar()->setValue(edit->verticalScrollBar()->maximum()); },
        Qt::QueuedConnection);
}

}  // namespace brisel
