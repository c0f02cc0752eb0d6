// The two device lists: the local devices heard on the LAN (list 1009) with the choice of the
// current device, and the remote sites of the server's client list (list box 1006).
#include <algorithm>
#include <cctype>

#include "client/client_dialog.h"
#include "client/route_device_writes.h"
#include "common/forwarding_filter.h"

namespace brisel {

namespace {

// A sorted list box keeps its items without regard to case; a new item goes after the items
// that compare equal to it.
bool sortsBefore(const SiteName& a, const SiteName& b) {
    const std::string_view x = a.view();
    const std::string_view y = b.view();
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](char p, char q) {
        return std::tolower(static_cast<unsigned char>(p)) <
               std::tolower(static_cast<unsigned char>(q));
    });
}

}  // namespace

std::intptr_t CBrisel_ClientDlg::onDiscoveryDatagram(std::intptr_t wParam,
                                                     const DiscoveryNotice* notice) {
    if (AddAnnouncedDevice(devices_, wParam, notice)) RefreshDeviceList();
    return wParam == 0 ? 0 : -1;
}

void CBrisel_ClientDlg::RefreshDeviceList() {
    deviceRows_.clear();
    int row = 0;
    for (const auto& [address, device] : devices_) {
        DeviceListRow r;
        r.columns = clientDeviceRow(row, device->name, device->address, device->fpgaVersion);
        r.deviceAddress = address;
        deviceRows_.push_back(std::move(r));
        ++row;
    }
}

void CBrisel_ClientDlg::ChooseCurrentDevice(int row) {
    if (row < 0) return;
    currentDeviceRow_ = row;
    if (static_cast<std::size_t>(row) >= deviceRows_.size()) return;
    const auto found = devices_.find(deviceRows_[static_cast<std::size_t>(row)].deviceAddress);
    if (found == devices_.end()) return;
    const CLocalDevice& device = *found->second;

    currentDevice_ = &device;
    currentDeviceName_ = device.name;
    sendPath_.setCurrentDevice(ThroughDevice{device.address, device.mac});

    // The forwarding filter: the device passes datagrams that begin with 'p','r' to this PC.
    WriteForwardingFilter(dialogSocket_, device.address, adapterMac_, lanAddressNet_);
    pacing_.sleepFor(10);

    loginEnabled_ = true;
    for (DeviceListRow& r : deviceRows_) r.columns[4].clear();
    setCell(row, 4, "O");
    UpdateData(false);

    releaseTransmitDescriptors(dialogSocket_, device.address, device.txChannelCount, pacing_);
}

void CBrisel_ClientDlg::onPeerListUpdated() {
    remoteDevices_ = SiteChoice{};
    std::optional<SiteName> own;
    std::vector<SiteName> names;
    engine_.withPeerList([&](const PeerTable& peers) {
        for (const PeerInfo& p : peers) {
            // The current device's name in full, byte for byte: a name longer than 31
            // characters matches no entry, and this site is then listed like another.
            if (currentDevice_ != nullptr && p.name.view() == currentDevice_->name) {
                own = p.name;
            } else {
                names.push_back(p.name);
            }
        }
    });
    for (const SiteName& name : names) {
        auto at = std::upper_bound(remoteDevices_.items.begin(), remoteDevices_.items.end(), name,
                                   sortsBefore);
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
    peerListFresh_ = 1;
}

}  // namespace brisel
