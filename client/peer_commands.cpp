// The peer connection commands: P2P Connect / Disconnect, the engine's reports of the link
// (1030, 1040, 1043, 1044) and the automatic retries of a failed connect (1037, RestartLink,
// the reconnect timer).
#include <arpa/inet.h>

#include <cctype>

#include "client/client_dialog.h"

namespace brisel {

namespace {

// The list box's prefix search: the item begins with the text, without regard to case.
bool beginsWithNoCase(std::string_view item, std::string_view prefix) {
    if (prefix.size() > item.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(item[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

void CBrisel_ClientDlg::OnP2PConnect() {
    if (!selectedPeer_) {
        messageBox("Please choose a remote device.");
        return;
    }
    if (connectCaption_ == kCaptionConnect) {
        // The caption stays until the link answers (1030).
        engine_.connect(*selectedPeer_);
        return;
    }
    engine_.disconnect(*selectedPeer_);
    peerConnected_ = 0;
    connectCaption_ = kCaptionConnect;
}

void CBrisel_ClientDlg::onPeerConnected() {
    if (peerConnected_ != 0) return;
    peerConnected_ = 1;
    if (connectCaption_ == kCaptionConnect) connectCaption_ = kCaptionDisconnect;
}

void CBrisel_ClientDlg::onPeerDisconnected() {
    if (connectCaption_ != kCaptionDisconnect) return;
    peerConnected_ = 0;
    connectCaption_ = kCaptionConnect;
}

void CBrisel_ClientDlg::onPeerAddress(std::intptr_t wParam, std::intptr_t lParam) {
    // Only while a chosen remote device's addresses are shown.
    if (wParam == 0 || lParam == 0 || peerAddressText_.empty()) return;
    const auto ports = static_cast<std::uint32_t>(lParam);
    peerAddressText_ = learnedPeerAddressText(static_cast<std::uint32_t>(wParam),
                                              static_cast<std::uint16_t>(ports >> 16),
                                              static_cast<std::uint16_t>(ports & 0xFFFFu));
    peerAddressTextShown_ = peerAddressText_;
}

void CBrisel_ClientDlg::onPeerConnectFailed() {
    if (retryCount_ < 3) {
        ++retryCount_;
        peerListFresh_ = 0;
        retryPeerName_ = selectedPeer_ ? selectedPeer_->str() : std::string();
        RestartLink();
        queue_.setTimer(IDT_RECONNECT, kReconnectPeriodMs, WM_TIMER);
        reconnectTimer_ = true;
        return;
    }
    retryCount_ = 0;
    messageBox("Failed to connec to " + (selectedPeer_ ? selectedPeer_->str() : std::string()));
}

void CBrisel_ClientDlg::RestartLink() {
    engine_.stop();
    enginePort_ = nextEnginePort();
    sendPath_.setEnginePort(static_cast<std::uint16_t>(enginePort_));
    engine_.open(*this, lanAddressNet_, static_cast<std::uint16_t>(enginePort_));
    if (currentDeviceRow_ != -1) {
        setCell(currentDeviceRow_, 5, "");
        setCell(currentDeviceRow_, 6, "");
    }
    peerAddressText_.clear();
    UpdateData(false);
    if (currentDevice_ != nullptr) {
        engine_.login(LoginDevice{currentDevice_->name, currentDevice_->address,
                                  currentDevice_->txChannelCount, currentDevice_->rxChannelCount},
                      htonl(serverAddress_), static_cast<std::uint16_t>(serverPort_));
    }
}

void CBrisel_ClientDlg::onReconnectTimer() {
    // Until the new login has brought a new peer list, the timer fires again.
    if (peerListFresh_ == 0) return;
    queue_.killTimer(IDT_RECONNECT);
    reconnectTimer_ = false;
    // A retry without a peer name has no site to look for.
    if (retryPeerName_.empty()) return;
    for (std::size_t i = 0; i < remoteDevices_.items.size(); ++i) {
        if (!beginsWithNoCase(remoteDevices_.items[i].view(), retryPeerName_)) continue;
        remoteDevices_.selected = static_cast<int>(i);
        ChooseRemoteSite();
        if (selectedPeer_) engine_.connect(*selectedPeer_);
        return;
    }
}

}  // namespace brisel
