// The client's device list: the device table built from the devices' announcements, the rows of
// list 1009 ("No", "Device Name", "IP", "Ver", "Status", "Login IP:Port", "P2P Port"), each with
// its device's address as item data, and the current device with its row. Touched only on the
// dialog's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/list_texts.h"
#include "common/services/discovery.h"

namespace brisel {

// One row of the device list 1009: its seven column texts and its item data, the address of
// its CLocalDevice in the device table.
struct DeviceListRow {
    ListRow columns = ListRow(kDeviceListColumns);
    std::uint32_t deviceAddress = 0;
};

class ClientDevices {
public:
    // WM_DISCOVERY_DATAGRAM: adds the announced device (AddAnnouncedDevice) and, if it was new,
    // rebuilds the rows. Returns 0 for a datagram notice (wParam 0), -1 for an error notice.
    std::intptr_t onDiscoveryDatagram(std::intptr_t wParam, const DiscoveryNotice* notice);
    // All rows anew, in the table's order, numbered from 0.
    void rebuildRows();

    // A double-click on `row`: a negative row changes nothing; any other becomes the current
    // row. When the row has a device in the table, that device becomes current, the status
    // column shows "O" on that row only, and the device is returned; otherwise null.
    const CLocalDevice* choose(int row);
    // Exit: no current device, and the table's records go (the rows stay as they are shown).
    void forget();

    // One cell of a row; a row outside the list is passed over.
    void setCell(int row, int column, std::string text);
    // The current row's login columns (5 and 6) emptied, when there is a current row.
    void clearLoginCells();

    // The device of that address in the table, or null.
    const CLocalDevice* find(std::uint32_t addressNet) const;
    const CLocalDevice* current() const { return current_; }
    int currentRow() const { return currentRow_; }
    const std::vector<DeviceListRow>& rows() const { return rows_; }
    const DeviceTable& table() const { return table_; }

private:
    DeviceTable table_;
    std::vector<DeviceListRow> rows_;
    const CLocalDevice* current_ = nullptr;
    int currentRow_ = -1;
};

}  // namespace brisel
