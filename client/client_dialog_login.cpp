// The settings file, the Login command and the login reports of the link engine.
#include "client/client_dialog.h"
#include "client/server_address_file.h"

namespace brisel {

void CBrisel_ClientDlg::readSettings() {
    const SavedServerAddress saved = readSavedServerAddress(options_.settingsPath);
    serverAddress_ = saved.addressHost;
    serverPort_ = saved.port;
}

void CBrisel_ClientDlg::writeSettings() {
    // A file that cannot be created is passed over without a message.
    writeSavedServerAddress(options_.settingsPath, {serverAddress_, serverPort_});
}

void CBrisel_ClientDlg::OnLogin() {
    const std::uint32_t oldAddress = serverAddress_;
    const std::uint32_t oldPort = serverPort_ & 0xFFFFu;
    UpdateData(true);
    if (serverAddress_ != oldAddress || serverPort_ != oldPort) writeSettings();
    if (serverAddress_ == 0 || serverPort_ == 0) {
        messageBox("Invalid server's ip or port");
        return;
    }
    if (engine_.loggedIn()) return;
    // Login is enabled only once a current device is chosen.
    if (devices_.current() == nullptr) return;
    engine_.login(loginDevice(), serverEndpoint());
    loginEnabled_ = false;
}

void CBrisel_ClientDlg::onLoginFailed() {
    loginEnabled_ = true;
    messageBox("Login failed.", MessageIcon::Error);
}

void CBrisel_ClientDlg::onLoginAddress(std::intptr_t wParam, std::intptr_t lParam) {
    if (wParam != 0) {
        devices_.setCell(devices_.currentRow(), 5,
                loginAddressText(static_cast<std::uint32_t>(wParam),
                                 static_cast<std::uint16_t>(lParam)));
    } else {
        devices_.setCell(devices_.currentRow(), 6, peerPortText(static_cast<std::uint16_t>(lParam)));
    }
}

}  // namespace brisel
