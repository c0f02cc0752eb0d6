// The server's device list: the device table built from the devices' announcements and the
// rows of the device list ("   No", "     Device ID       ", "     Device Name      ",
// "       IP       ", "  FPGA Ver  ", "  Status  "), each row with its device as item data.
// Touched only on the dialog's thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/services/discovery.h"
#include "common/wire/mac_address.h"

namespace brisel {

struct DeviceRow {
    std::array<std::string, 6> columns;
    std::uint32_t deviceAddressNet = 0;  // item data: the row's device in the table
};

class ServerDevices {
public:
    // WM_DISCOVERY_DATAGRAM: adds the announced device (AddAnnouncedDevice) and, if it was
    // new, rebuilds the rows. Returns 0 for a datagram notice (wParam 0), -1 for an error
    // notice.
    std::intptr_t onDiscoveryDatagram(std::intptr_t wParam, const DiscoveryNotice* notice);

    // All rows anew, in the table's order, numbered from 1; every status column empty.
    void rebuildRows();
    // The device of a row; null for a negative index, a row past the end or a row without a
    // record.
    const CLocalDevice* deviceAtRow(int index) const;
    // The row of the device with this device ID and MAC; nullopt when none has announced
    // itself with both (a device at the same address with another ID or MAC is not it).
    std::optional<std::size_t> rowOf(const std::string& deviceId, const MacAddress& mac) const;
    // "O" in the status column of that row, empty in the others.
    void markRelayRow(std::size_t index);

    const std::vector<DeviceRow>& rows() const { return rows_; }
    const DeviceTable& table() const { return table_; }

private:
    DeviceTable table_;
    std::vector<DeviceRow> rows_;
};

}  // namespace brisel
