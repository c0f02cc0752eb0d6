// CBrisel_ClientDlg: the network set-up (the adapter, the gateway and its MAC, the discovery
// listener and the dialog socket with its read notifications, which the dialog drains).
#include <array>

#include "client/client_dialog.h"

namespace brisel {

bool CBrisel_ClientDlg::SetupNetwork() {
    NetworkEnvironment& network = options_.network != nullptr ? *options_.network : systemNetwork_;

    // The last Ethernet adapter with an IPv4 address wins; without an answer from its gateway
    // the gateway MAC stays zero.
    const NetworkChoice choice = chooseNetwork(network);
    if (choice.adapterFound) {
        lanAddressNet_ = choice.lanAddressNet;
        adapterMac_ = choice.adapterMac;
        gatewayMac_ = choice.gatewayMac;
    }
    sendPath_.setGatewayMac(gatewayMac_);
    UpdateData(false);

    if (options_.startDiscovery) {
        discovery_.queue = &queue_;
        discovery_.interfaceAddress = lanAddressNet_;
        discovery_.port = options_.discoveryPort;
        discovery_.noticeMessage = WM_DISCOVERY_DATAGRAM;
        discovery_.clock = &clock_;
        discoveryRunning_ = StartDiscoveryListener(discovery_);
    }

    if (!dialogSocket_.open(lanAddressNet_, options_.dialogPorts)) {
        messageBox("binding ip failure.");
        return false;
    }
    if (!dialogSocket_.startReadNotifications(queue_, WM_DIALOG_SOCKET)) {
        messageBox("Registe fd_read error.");
        return false;
    }
    return true;
}

void CBrisel_ClientDlg::stopDiscovery() {
    if (!discoveryRunning_) return;
    StopDiscoveryListener(discovery_);
    discoveryRunning_ = false;
}

void CBrisel_ClientDlg::onDialogSocket(std::intptr_t lParam) {
    if ((lParam & 0xFFFF) != kFdRead) return;
    // The dialog socket only sends; whatever arrives is read and dropped.
    std::array<std::uint8_t, 512> buffer{};
    dialogSocket_.receive(buffer);
}

}  // namespace brisel
