// CBrisel_ClientDlg: the peer connection commands: P2P Connect / Disconnect, the engine's reports
// of the link (1030, 1040, 1043, 1044) and the automatic retries of a failed connect (1037,
// RestartLink, the reconnect timer; the retry state is ConnectRetries').
#include "client/client_dialog.h"

namespace brisel {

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
    peerConnected_ = false;
    connectCaption_ = kCaptionConnect;
}

void CBrisel_ClientDlg::onPeerConnected() {
    if (peerConnected_) return;
    peerConnected_ = true;
    if (connectCaption_ == kCaptionConnect) connectCaption_ = kCaptionDisconnect;
}

void CBrisel_ClientDlg::onPeerDisconnected() {
    if (connectCaption_ != kCaptionDisconnect) return;
    peerConnected_ = false;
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
    const std::string peer = selectedPeer_ ? selectedPeer_->str() : std::string();
    if (retries_.connectFailed(peer) == ConnectRetries::Step::Retry) {
        RestartLink();
        queue_.setTimer(IDT_RECONNECT, kReconnectPeriodMs, WM_TIMER);
        return;
    }
    messageBox("Failed to connec to " + peer);
}

void CBrisel_ClientDlg::RestartLink() {
    engine_.stop();
    enginePort_ = nextEnginePort();
    sendPath_.setEnginePort(static_cast<std::uint16_t>(enginePort_));
    engine_.open(engineSite(), lanAddressNet_, static_cast<std::uint16_t>(enginePort_));
    devices_.clearLoginCells();
    peerAddressText_.clear();
    UpdateData(false);
    if (devices_.current() != nullptr) engine_.login(loginDevice(), serverEndpoint());
}

void CBrisel_ClientDlg::onReconnectTimer() {
    // Until the new login has brought a new peer list, the timer fires again.
    using Kind = ConnectRetries::TimerStep::Kind;
    const ConnectRetries::TimerStep step = retries_.timerFired();
    switch (step.kind) {
        case Kind::Wait:
            return;
        case Kind::AskForList:
            engine_.requestPeerList();
            return;
        case Kind::GiveUp:
            queue_.killTimer(IDT_RECONNECT);
            messageBox("Failed to connec to " + step.peer);
            return;
        case Kind::Connect:
            break;
    }
    queue_.killTimer(IDT_RECONNECT);
    // A retry without a peer name has no site to look for.
    if (step.peer.empty()) return;
    const std::optional<std::size_t> at = ConnectRetries::findSite(remoteDevices_.items, step.peer);
    if (!at) return;
    remoteDevices_.selected = static_cast<int>(*at);
    ChooseRemoteSite();
    if (selectedPeer_) engine_.connect(*selectedPeer_);
}

}  // namespace brisel
