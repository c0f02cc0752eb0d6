/*
 * Builds the device table from announcements and mirrors it as a flat list of text rows for
 * display. A datagram that adds a device rebuilds the whole list, so a row's position is good only
 * until the next new device. Each row keeps the table key, not a pointer, and lookups from a row
 * go back through that key.
 */
#include "server/server_devices.h"

#include "common/wire/field_text.h"
#include "common/wire/ipv4_address.h"

namespace brisel {

std::intptr_t ServerDevices::onDiscoveryDatagram(std::intptr_t wParam,
                                                 const DiscoveryNotice* notice) {
    if (AddAnnouncedDevice(table_, wParam, notice)) rebuildRows();
    return wParam == 0 ? 0 : -1;
}

void ServerDevices::rebuildRows() {
    rows_.clear();
    for (const auto& [address, device] : table_) {
        DeviceRow row;
        // The texts of the device's announcement, shown escaped (shownText).
        row.columns = {std::to_string(rows_.size() + 1), shownText(device->deviceId),
                       shownText(device->name),          formatIpv4(device->address),
                       shownText(device->fpgaVersion),   ""};
        row.deviceAddressNet = address;
        // Pushed last, because the row number counts the rows already present: the first device
        // gets 0 + 1 = 1.
        rows_.push_back(std::move(row));
    }
}

const CLocalDevice* ServerDevices::deviceAtRow(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= rows_.size()) return nullptr;
    const auto it = table_.find(rows_[static_cast<std::size_t>(index)].deviceAddressNet);
    return it == table_.end() ? nullptr : it->second.get();
}

std::optional<std::size_t> ServerDevices::rowOf(const std::string& deviceId,
                                                const MacAddress& mac) const {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const CLocalDevice* device = deviceAtRow(static_cast<int>(i));
        if (device != nullptr && device->deviceId == deviceId && device->mac == mac) return i;
    }
    return std::nullopt;
}

void ServerDevices::markRelayRow(std::size_t index) {
    // Cleared first, so an index past the end leaves no row marked.
    for (DeviceRow& row : rows_) row.columns[5].clear();
    if (index < rows_.size()) rows_[index].columns[5] = "O";
}

}  // namespace brisel
