// CBrisel_ClientDlg: the peer connection commands: P2P Connect / Disconnect, the engine's reports
// of the link (1030, 1040, 1043, 1044) and the automatic retries of a failed connect (1037,
// RestartLink, the reconnect timer; the retry state is ConnectRetries'), and why a reported
// failure happened (client/link_failure.h) with the relay offered in its place.
#include <cstdio>

#include "client/client_dialog.h"
#include "common/wire/field_text.h"

namespace brisel {

void CBrisel_ClientDlg::OnP2PConnect() {
    if (!selectedPeer_) {
        messageBox("Please choose a remote device.");
        return;
    }
    if (connectCaption() == kCaptionConnect) {
        // The caption stays until the link answers (1030).
        engine_.connect(*selectedPeer_);
        return;
    }
    // The caption follows the link: "P2P Connect" once it is down.
    engine_.disconnect(*selectedPeer_);
}

void CBrisel_ClientDlg::onPeerConnected() {
    // The caption reads the link, which the engine set before it posted this ("Disconnect").
    // A link up is also a link whose failure is no longer said.
    forgetLinkedFailures();
}

void CBrisel_ClientDlg::onPeerDisconnected() {
    // The engine took the link down before it sent this: the caption reads "P2P Connect" again
    // unless another link runs.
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
    reportConnectFailure(peer);
}

void CBrisel_ClientDlg::onLanConnectFailed() {
    // The box stays as it is; why is kept for the link's tooltip and the console.
    if (const std::optional<SiteName> peer = engine_.currentPeer()) {
        const std::optional<PeerInfo> peerEntry = engine_.findPeer(*peer);
        const bool oneLan =
            peerEntry && peerEntry->gatewayTag == engine_.ownRecord().gatewayTag;
        noteLinkFailure(peer->str(), oneLan ? LinkPath::Lan : LinkPath::SharedPublicIp);
    }
    messageBox(kLanConnectFailedText);
}

LinkFailureReason CBrisel_ClientDlg::noteLinkFailure(const std::string& peer, LinkPath path) {
    LinkFailureFacts facts;
    facts.peer = peer;
    facts.path = path;
    facts.own = judgeNat(engine_.natObservations()).kind;
    // The peer's router kind is not carried by its site record: not known here.
    facts.relay = relayAnswer_;
    const SiteName name(peer);
    facts.peerListed = engine_.findPeer(name).has_value();
    for (const auto& [site, state] : engine_.linkStates()) {
        if (site == name) facts.peerHeard = state.heardSinceProbing;
    }
    LinkFailureReason reason = explainLinkFailure(facts);
    linkFailureTexts_[peer] = reason.text();
    lastLinkFailure_ = {name, reason, lastLinkFailure_.serial + 1};
    return reason;
}

void CBrisel_ClientDlg::reportConnectFailure(const std::string& peer) {
    // Without a site there is nothing to say why of. The first failure of a site keeps its
    // plain box.
    if (peer.empty()) {
        messageBox("Failed to connec to " + shownText(peer));
        return;
    }
    const LinkFailureReason reason = noteLinkFailure(peer, LinkPath::Public);
    if (failureReported_.insert(peer).second) {
        messageBox("Failed to connec to " + shownText(peer));
        return;
    }
    if (!reason.relayOffered) {
        messageBox(reason.text());
        return;
    }
    char question[160];
    std::snprintf(question, sizeof question, kUseRelayQuestion, shownText(peer).c_str());
    if (view_.askYesNo(reason.text() + "\n\n" + question)) useRelayFor(SiteName(peer));
}

void CBrisel_ClientDlg::forgetLinkedFailures() {
    if (linkFailureTexts_.empty()) return;
    for (const auto& [site, state] : engine_.linkStates()) {
        if (state.kind == LinkKind::Direct || state.kind == LinkKind::Lan) {
            linkFailureTexts_.erase(site.str());
        }
    }
}

std::string CBrisel_ClientDlg::linkFailureText(const SiteName& site) const {
    const auto it = linkFailureTexts_.find(site.str());
    return it != linkFailureTexts_.end() ? it->second : std::string();
}

void CBrisel_ClientDlg::useRelayFor(const SiteName& site) {
    const bool chosen = (txSelection_ == site || rxSelection_ == site);
    if (!chosen) {
        const std::optional<std::size_t> at =
            ConnectRetries::findSite(remoteDevices_.items, site.view());
        if (!at) return;
        remoteDevices_.selected = static_cast<int>(*at);
        ChooseRemoteSite();
    }
    if (pending_.count() != 0) OnSetRoute();
    UpdateData(false);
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
            reportConnectFailure(step.peer);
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
