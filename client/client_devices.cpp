/*
 * Keeps the device table, the rows shown for it and the current choice in step: a newly announced
 * device causes a full rebuild, and a row leads back to its record through the address it carries.
 */
#include "client/client_devices.h"

namespace brisel {

std::intptr_t ClientDevices::onDiscoveryDatagram(std::intptr_t wParam,
                                                 const DiscoveryNotice* notice) {
    if (AddAnnouncedDevice(table_, wParam, notice)) rebuildRows();
    return wParam == 0 ? 0 : -1;
}

void ClientDevices::rebuildRows() {
    rows_.clear();
    int row = 0;
    for (const auto& [address, device] : table_) {
        DeviceListRow r;
        r.columns = clientDeviceRow(row, device->name, device->address, device->fpgaVersion);
        r.deviceAddress = address;
        rows_.push_back(std::move(r));
        ++row;
    }
}

const CLocalDevice* ClientDevices::choose(int row) {
    if (row < 0) return nullptr;
    currentRow_ = row;
    if (static_cast<std::size_t>(row) >= rows_.size()) return nullptr;
    // Rows can outlive their records: after forget() the row is still there, but the lookup gives
    // null and the earlier mark stays.
    const CLocalDevice* device = find(rows_[static_cast<std::size_t>(row)].deviceAddress);
    if (device == nullptr) return nullptr;
    current_ = device;
    // Clearing column 4 everywhere first moves the mark: choosing row 2 after row 0 leaves "O" on
    // row 2 alone.
    for (DeviceListRow& r : rows_) r.columns[4].clear();
    setCell(row, 4, "O");
    return device;
}

void ClientDevices::forget() {
    // current_ points at a record held by the table, so it is reset together with the records.
    current_ = nullptr;
    table_.clear();
}

// Only the row is checked; the column must be 0 to 6.
void ClientDevices::setCell(int row, int column, std::string text) {
    if (row < 0 || static_cast<std::size_t>(row) >= rows_.size()) return;
    rows_[static_cast<std::size_t>(row)].columns[static_cast<std::size_t>(column)] =
        std::move(text);
}

void ClientDevices::clearLoginCells() {
    if (currentRow_ == -1) return;
    setCell(currentRow_, 5, "");
    setCell(currentRow_, 6, "");
}

const CLocalDevice* ClientDevices::find(std::uint32_t addressNet) const {
    const auto it = table_.find(addressNet);
    return it == table_.end() ? nullptr : it->second.get();
}

}  // namespace brisel
