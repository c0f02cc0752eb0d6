// CBrisel_ClientDlg: the two device lists: the local devices heard on the LAN (list 1009, kept by
// ClientDevices) with the choice of the current device, and the remote sites of the server's
// client list (list box 1006).
#include <algorithm>

#include "client/client_dialog.h"
#include "common/services/device_writes.h"
#include "common/wire/field_text.h"
#include "common/wire/forwarding_filter.h"

namespace brisel {

void CBrisel_ClientDlg::RefreshDeviceList() {
    devices_.rebuildRows();
}

void CBrisel_ClientDlg::ChooseCurrentDevice(int row) {
    const CLocalDevice* chosen = devices_.choose(row);
    if (chosen == nullptr) return;
    const CLocalDevice& device = *chosen;

    currentDeviceName_ = device.name;
    sendPath_.setCurrentDevice(ThroughDevice{device.address, device.mac});

    // The forwarding filter: the device passes datagrams that begin with 'p','r' to this PC.
    WriteForwardingFilter(dialogSocket_, device.address, adapterMac_, lanAddressNet_);
    pacing_.sleepFor(10);

    loginEnabled_ = true;
    UpdateData(false);

    clearTransmitSlots(dialogSocket_, pacing_, device.address, device.txChannelCount);
}

void CBrisel_ClientDlg::onPeerListUpdated() {
    remoteDevices_ = SiteChoice{};
    std::optional<SiteName> own;
    std::vector<SiteName> names;
    engine_.withPeerList([&](const PeerTable& peers) {
        for (const PeerInfo& p : peers) {
            // The current device's name in full, byte for byte: a name longer than 31
            // characters matches no entry, and this site is then listed like another.
            if (isCurrentDeviceName(p.name)) {
                own = p.name;
            } else {
                names.push_back(p.name);
            }
        }
    });
    for (const SiteName& name : names) {
        auto at = std::upper_bound(remoteDevices_.items.begin(), remoteDevices_.items.end(), name,
                                   [](const SiteName& a, const SiteName& b) {
                                       return sortsBefore(a.view(), b.view());
                                   });
        remoteDevices_.items.insert(at, name);
    }
    ownEntry_ = own;
    // The selected peer stays chosen while its site is listed; the list box shows it again.
    if (selectedPeer_) {
        auto at =
            std::find(remoteDevices_.items.begin(), remoteDevices_.items.end(), *selectedPeer_);
        if (at == remoteDevices_.items.end()) {
            selectedPeer_.reset();
        } else {
            remoteDevices_.selected = static_cast<int>(at - remoteDevices_.items.begin());
        }
    }
    peerAddressText_.clear();
    UpdateData(false);
    retries_.peerListArrived();
}

}  // namespace brisel
