#include "client/qt/client_window.h"

#include <arpa/inet.h>

#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QTimer>

#include "client/nat_kind.h"
#include "client/qt/about_box.h"
#include "client/qt/app_icon.h"
#include "client/qt/drop_list_view.h"
#include "client/qt/link_marks.h"
#include "client/qt/link_status_strip.h"
#include "client/qt/links_window.h"
#include "client/qt/report_list.h"
#include "client/qt/site_key_dialog.h"
#include "client/qt/tx_channel_list_view.h"
#include "common/qt/dialog_units.h"
#include "common/qt/ip_address_edit.h"
#include "common/wire/field_text.h"
#include "ui_client_dialog.h"

namespace brisel {

namespace {

QString fromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

void setTextIfChanged(QLineEdit& edit, const std::string& text) {
    const QString shown = QString::fromStdString(text);
    if (edit.text() != shown) edit.setText(shown);
}

// The items of a combo box or list box that shows sites: their names, with the name as the
// item's data too.
QStringList siteNames(const SiteChoice& choice) {
    QStringList names;
    for (const SiteName& name : choice.items) names << fromUtf8(shownText(name.view()));
    return names;
}

void showSites(QComboBox& combo, const SiteChoice& choice) {
    const QStringList names = siteNames(choice);
    QStringList shown;
    for (int i = 0; i < combo.count(); ++i) shown << combo.itemText(i);
    if (shown != names) {
        combo.clear();
        for (const QString& name : names) combo.addItem(name, name);
    }
    if (combo.currentIndex() != choice.selected) combo.setCurrentIndex(choice.selected);
}

void showSites(QListWidget& list, const SiteChoice& choice) {
    const QStringList names = siteNames(choice);
    QStringList shown;
    for (int i = 0; i < list.count(); ++i) shown << list.item(i)->text();
    if (shown != names) {
        list.clear();
        for (const QString& name : names) {
            auto* item = new QListWidgetItem(name, &list);
            item->setData(Qt::UserRole, name);
        }
    }
    if (list.currentRow() != choice.selected) {
        if (choice.selected < 0) {
            list.setCurrentRow(-1);
            list.clearSelection();
        } else {
            list.setCurrentRow(choice.selected);
        }
    }
}

constexpr int kOwnAddressColumn = 5;  // the login address of the device list
constexpr int kLinkKindRole = Qt::UserRole + 1;  // a remote site's link state, as its mark shows

// Each remote site's tooltip: what its link is doing (state, address in use, round trip and
// jitter, when last heard, probes), as the headless client's `links` prints it, and for a
// failed link why it failed.
void showLinkStates(QListWidget& list, const CBrisel_ClientDlg& d) {
    const auto links = d.links();
    const Tick now = d.linkTick();
    const auto& items = d.remoteDevices().items;
    for (int i = 0; i < list.count() && static_cast<std::size_t>(i) < items.size(); ++i) {
        const SiteName& name = items[static_cast<std::size_t>(i)];
        LinkState state;
        for (const auto& [site, s] : links) {
            if (site == name) state = s;
        }
        std::string text = linkStateText(name, state, now);
        const std::string why = d.linkFailureText(name);
        if (state.kind == LinkKind::Failed && !why.empty()) text += "\nWhy: " + why;
        const QString tip = fromUtf8(text);
        if (list.item(i)->toolTip() != tip) list.item(i)->setToolTip(tip);
        // The coloured mark of the link's state, without hovering.
        const int kind = static_cast<int>(state.kind);
        if (list.item(i)->data(kLinkKindRole) != QVariant(kind)) {
            list.item(i)->setData(kLinkKindRole, kind);
            list.item(i)->setIcon(linkMarkIcon(state.kind));
        }
    }
}

// The status lines: every link but those that are none, and the routes that are up.
void showLinkOverview(LinkStatusStrip& strip, const CBrisel_ClientDlg& d) {
    const Tick now = d.linkTick();
    std::vector<LinkStatusStrip::Link> links;
    for (const auto& [site, state] : d.links()) {
        if (state.kind == LinkKind::None) continue;
        links.push_back({linkMarkColour(state.kind), fromUtf8(linkSummaryText(site, state))});
    }
    std::vector<QString> routes;
    for (const RouteUp& up : d.routesUp()) routes.push_back(fromUtf8(routeUpText(up, now)));
    strip.setLines(std::move(links), std::move(routes));
}

// The site's own address (column 5 of the current device's row, the login address) and the
// current device's name field carry the NAT judgement as their tooltip: what kind of NAT the
// site is behind, what that rests on and what it means for direct links.
void showNatKind(QTableWidget& devices, QLineEdit& currentDevice, const CBrisel_ClientDlg& d) {
    const NatJudgement j = judgeNat(d.engine().natObservations());
    const QString tip = fromUtf8(std::string("NAT: ") + natKindText(j.kind) +
                                 "\nSeen: " + j.restsOn + "\nFor direct links: " + j.means);
    if (currentDevice.toolTip() != tip) currentDevice.setToolTip(tip);
    QTableWidgetItem* own = devices.item(d.currentDeviceRow(), kOwnAddressColumn);
    if (own != nullptr && own->toolTip() != tip) own->setToolTip(tip);
}

}  // namespace

// The dialog's view: what the dialog calls on its thread, the GUI thread.
class ClientWindow::View final : public ClientDialogView {
public:
    explicit View(ClientWindow& window) : window_(window) {}
    void show(std::string_view text, MessageIcon icon) override { window_.messageBox(text, icon); }
    bool askYesNo(std::string_view text) override { return window_.askYesNo(text); }
    void controlsChanged() override { window_.refresh(); }
    void dialogEnded() override { window_.dialogEnded(); }

private:
    ClientWindow& window_;
};

ClientWindow::ClientWindow(QWidget* parent)
    : QDialog(parent),
      ui_(std::make_unique<Ui::ClientDialogForm>()),
      view_(std::make_unique<View>(*this)) {
    // The form, placed in dialog units of its font: a fixed-size window with a caption, the
    // system menu and a minimise box.
    ui_->setupUi(this);
    placeInDialogUnits(*this, DialogUnits(font()));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setWindowIcon(clientAppIcon());

    // The port field takes digits only.
    ui_->serverPort->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this));
    // The links at a glance, beside the template's controls.
    const DialogUnits units(font());
    const auto unitsRect = [](const int (&r)[4]) { return QRect(r[0], r[1], r[2], r[3]); };
    linksButton_ = new QPushButton(QStringLiteral("Links..."), this);
    linksButton_->setObjectName(QStringLiteral("linksButton"));
    linksButton_->setGeometry(units.toPixels(unitsRect(kLinksButtonUnits)));
    linkStatus_ = new LinkStatusStrip(this);
    linkStatus_->setGeometry(units.toPixels(unitsRect(kLinkStatusUnits)));
    linksWindow_ = new LinksWindow(this);
    auto* linksTimer = new QTimer(this);
    linksTimer->setInterval(kLinkRefreshMs);
    connect(linksTimer, &QTimer::timeout, this, &ClientWindow::refreshLinks);
    linksTimer->start();

    // No push button is the default one: Enter away from a button reaches OnOK (keyPressEvent).
    for (QPushButton* button : findChildren<QPushButton*>()) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }

    // The lists and their columns, u = the average character width.
    const int u = averageCharWidth();
    makeReportList(*ui_->deviceList, true);
    insertColumns(*ui_->deviceList, kDeviceListTitles, u);
    makeReportList(*ui_->txChannels, true);
    ui_->txChannels->horizontalHeader()->setSectionsMovable(true);
    insertColumns(*ui_->txChannels, kTxChannelTitles, u);
    createDropList();
    insertColumns(*dropList_, kRxChannelTitles, u);

    auto* about = new QShortcut(QKeySequence(Qt::Key_F1), this);
    connect(about, &QShortcut::activated, this, &ClientWindow::showAboutBox);

    connectControls();
}

ClientWindow::~ClientWindow() = default;

ClientDialogView& ClientWindow::view() {
    return *view_;
}

void ClientWindow::attach(CBrisel_ClientDlg& dialog) {
    dialog_ = &dialog;
}

int ClientWindow::averageCharWidth() const {
    return fontMetrics().averageCharWidth();
}

void ClientWindow::createDropList() {
    // Beside the TX channel list: from 50 pixels right of its right edge to the right edge of
    // the RX device combo, as high as the TX channel list.
    const QRect tx = ui_->txChannels->geometry();
    const QRect rxCombo = ui_->rxDevice->geometry();
    const int left = tx.x() + tx.width() + 50;
    const int right = rxCombo.x() + rxCombo.width();
    dropList_ = new CDropListView(this);
    dropList_->setObjectName(QStringLiteral("rxChannels"));
    dropList_->setProperty("controlId", 10234);
    dropList_->setGeometry(left, tx.y(), right - left, tx.height());
    makeReportList(*dropList_, true);
    dropList_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    dropList_->show();
}

void ClientWindow::connectControls() {
    connect(ui_->serverAddress, &IpAddressEdit::addressEdited, this, [this](std::uint32_t net) {
        if (dialog_ != nullptr) dialog_->setServerAddressField(ntohl(net));
    });
    connect(ui_->serverPort, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (dialog_ != nullptr) dialog_->setServerPortField(text.toStdString());
    });
    connect(ui_->login, &QPushButton::clicked, this,
            [this] { act([](CBrisel_ClientDlg& d) { d.OnLogin(); }); });
    connect(ui_->exit, &QPushButton::clicked, this,
            [this] { act([](CBrisel_ClientDlg& d) { d.OnExit(); }); });
    connect(ui_->p2pConnect, &QPushButton::clicked, this,
            [this] { act([](CBrisel_ClientDlg& d) { d.OnP2PConnect(); }); });
    connect(ui_->setRoute, &QPushButton::clicked, this,
            [this] { act([](CBrisel_ClientDlg& d) { d.OnSetRoute(); }); });
    connect(ui_->clearRoute, &QPushButton::clicked, this,
            [this] { act([](CBrisel_ClientDlg& d) { d.OnClearRoute(); }); });
    connect(linksButton_, &QPushButton::clicked, this, &ClientWindow::showLinksWindow);

    connect(ui_->deviceList, &QAbstractItemView::doubleClicked, this,
            [this](const QModelIndex& index) {
                act([row = index.row()](CBrisel_ClientDlg& d) { d.ChooseCurrentDevice(row); });
            });
    // A selection change by the user chooses the remote site; so does a click on the site that
    // is selected already (the list box reports every click on an item).
    connect(ui_->remoteDevices, &QListWidget::currentRowChanged, this, [this](int row) {
        if (refreshing_ || row < 0) return;
        act([row](CBrisel_ClientDlg& d) { d.selectRemoteDevice(row); });
    });
    ui_->remoteDevices->viewport()->installEventFilter(this);
    connect(ui_->remoteDevices, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        const int row = ui_->remoteDevices->row(item);
        if (row < 0 || row != remoteRowAtPress_) return;  // a change: chosen already
        act([row](CBrisel_ClientDlg& d) { d.selectRemoteDevice(row); });
    });
    connect(ui_->txDevice, &QComboBox::activated, this,
            [this](int index) { act([index](CBrisel_ClientDlg& d) { d.selectTxSite(index); }); });
    connect(ui_->rxDevice, &QComboBox::activated, this,
            [this](int index) { act([index](CBrisel_ClientDlg& d) { d.selectRxSite(index); }); });
    connect(ui_->clockMode, &QComboBox::activated, this, [this](int index) {
        act([index](CBrisel_ClientDlg& d) { d.selectClockMode(index); });
    });

    ui_->txChannels->beginDrag = [this](int row) -> std::optional<std::string> {
        if (dialog_ == nullptr || dialog_->ended()) return std::nullopt;
        std::optional<std::string> text = dialog_->OnBeginChannelDrag(row);
        refresh();
        return text;
    };
    dropList_->dropped = [this](int row, const std::string& text) {
        act([row, &text](CBrisel_ClientDlg& d) { d.dropOnRxRow(row, text); });
    };
}

template <class F>
void ClientWindow::act(F action) {
    if (dialog_ == nullptr || ended_) return;
    action(*dialog_);
    if (!ended_) refresh();
}

void ClientWindow::refresh() {
    if (dialog_ == nullptr || ended_) return;
    const CBrisel_ClientDlg& d = *dialog_;
    refreshing_ = true;

    // Server address and port: the fields as the dialog last showed or was given them.
    if (ntohl(ui_->serverAddress->address()) != d.serverAddressField()) {
        ui_->serverAddress->setAddress(htonl(d.serverAddressField()));
    }
    setTextIfChanged(*ui_->serverPort, d.serverPortField());
    setTextIfChanged(*ui_->currentDevice, shownText(d.currentDeviceNameText()));
    setTextIfChanged(*ui_->enginePort, d.enginePortText());
    setTextIfChanged(*ui_->peerAddress, d.peerAddressTextShown());

    ui_->login->setEnabled(d.loginEnabled());
    ui_->p2pConnect->setEnabled(d.connectEnabled());
    const QString caption = QString::fromUtf8(d.connectCaption());
    if (ui_->p2pConnect->text() != caption) ui_->p2pConnect->setText(caption);

    // Device list 1009: rows with the address of their device as item data.
    std::vector<ListRow> deviceRows;
    deviceRows.reserve(d.deviceRows().size());
    for (const DeviceListRow& row : d.deviceRows()) deviceRows.push_back(row.columns);
    showRows(*ui_->deviceList, deviceRows);
    for (std::size_t r = 0; r < d.deviceRows().size(); ++r) {
        QTableWidgetItem* first = ui_->deviceList->item(static_cast<int>(r), 0);
        const QVariant address = QVariant::fromValue(d.deviceRows()[r].deviceAddress);
        if (first != nullptr && first->data(Qt::UserRole) != address) {
            first->setData(Qt::UserRole, address);
        }
    }

    {
        const QSignalBlocker blockList(ui_->remoteDevices);
        showSites(*ui_->remoteDevices, d.remoteDevices());
    }
    showNatKind(*ui_->deviceList, *ui_->currentDevice, d);
    showSites(*ui_->txDevice, d.txCombo());
    showSites(*ui_->rxDevice, d.rxCombo());
    if (ui_->clockMode->currentIndex() != d.clockMode()) {
        ui_->clockMode->setCurrentIndex(d.clockMode());
    }

    showRows(*ui_->txChannels, d.txChannelRows());
    showRows(*dropList_, d.rxChannelRows());
    refreshing_ = false;
    refreshLinks();
}

void ClientWindow::refreshLinks() {
    if (dialog_ == nullptr || ended_) return;
    const CBrisel_ClientDlg& d = *dialog_;
    showLinkStates(*ui_->remoteDevices, d);
    showLinkOverview(*linkStatus_, d);
    if (linksWindow_->isVisible()) linksWindow_->refresh(dialog_);
}

void ClientWindow::showLinksWindow() {
    if (dialog_ == nullptr || ended_) return;
    linksWindow_->refresh(dialog_);
    linksWindow_->show();
    linksWindow_->raise();
    linksWindow_->activateWindow();
}

void ClientWindow::messageBox(std::string_view text, MessageIcon icon) {
    QMessageBox box(icon == MessageIcon::Error ? QMessageBox::Critical : QMessageBox::NoIcon,
                    QString::fromLatin1(kClientProgramName), fromUtf8(text), QMessageBox::Ok, this);
    box.exec();
}

bool ClientWindow::askYesNo(std::string_view text) {
    QMessageBox box(QMessageBox::Question, QString::fromLatin1(kClientProgramName), fromUtf8(text),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setDefaultButton(QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
}

void ClientWindow::showAboutBox() {
    CAboutDlg about(this);
    about.exec();
}

void ClientWindow::dialogEnded() {
    if (ended_) return;
    ended_ = true;
    // The RX channel list goes with the window; nothing reaches it any more.
    dropList_->dropped = nullptr;
    ui_->txChannels->beginDrag = nullptr;
    linksWindow_->hide();
    hide();
    emit ended();
}

void ClientWindow::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && event->modifiers() == Qt::NoModifier) {
        // On a button, Enter presses it; anywhere else it is the default OK handling.
        if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
            if (button->isEnabled()) button->click();
        } else {
            act([](CBrisel_ClientDlg& d) { d.OnOK(); });
        }
        return;
    }
    QDialog::keyPressEvent(event);  // Esc: reject()
}

void ClientWindow::reject() {
    // Esc is the Exit command.
    act([](CBrisel_ClientDlg& d) { d.OnExit(); });
}

void ClientWindow::closeEvent(QCloseEvent* event) {
    if (ended_ || dialog_ == nullptr) {
        event->accept();
        return;
    }
    // The close sequence: the dialog stops the discovery listener and exits; dialogEnded()
    // hides the window.
    event->ignore();
    act([](CBrisel_ClientDlg& d) { d.OnClose(); });
}

bool ClientWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui_->remoteDevices->viewport() && event->type() == QEvent::MouseButtonPress) {
        remoteRowAtPress_ = ui_->remoteDevices->currentRow();
    }
    return QDialog::eventFilter(watched, event);
}

void ClientWindow::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    menu.addAction(QString::fromLatin1(kAboutItemText), this, &ClientWindow::showAboutBox);
    menu.addAction(QString::fromLatin1(kSiteKeyMenuText), this, [this] {
        if (dialog_ != nullptr) showSiteKeyDialog(*dialog_, this);
    });
    menu.exec(event->globalPos());
}

QWidget* ClientWindow::control(int id) const {
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        const QVariant value = child->property("controlId");
        if (value.isValid() && value.toInt() == id) return child;
    }
    return nullptr;
}

IpAddressEdit* ClientWindow::serverAddressEdit() const {
    return ui_->serverAddress;
}
QLineEdit* ClientWindow::serverPortEdit() const {
    return ui_->serverPort;
}
QPushButton* ClientWindow::loginButton() const {
    return ui_->login;
}
QPushButton* ClientWindow::connectButton() const {
    return ui_->p2pConnect;
}
QListWidget* ClientWindow::remoteDeviceList() const {
    return ui_->remoteDevices;
}
QTableWidget* ClientWindow::deviceList() const {
    return ui_->deviceList;
}
QComboBox* ClientWindow::txDeviceCombo() const {
    return ui_->txDevice;
}
QComboBox* ClientWindow::rxDeviceCombo() const {
    return ui_->rxDevice;
}
QComboBox* ClientWindow::clockModeCombo() const {
    return ui_->clockMode;
}
TxChannelListView* ClientWindow::txChannelList() const {
    return ui_->txChannels;
}

}  // namespace brisel
