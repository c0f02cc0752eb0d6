// Device announcements as the discovery listener hands them to a dialog: parseAnnouncement and
// AddAnnouncedDevice over any datagram. Only an 88-byte datagram with the signature is taken;
// its texts stay within their rooms, it builds again into an announcement that parses to the
// same fields, and a device table takes each sender once.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/wire/announcement.h"
#include "common/services/discovery.h"
#include "common/wire/ipv4_address.h"
#include "fuzz/fuzz_check.h"

using namespace brisel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes d(data, size);
    const bool valid =
        size == kAnnouncementSize &&
        std::equal(kAnnouncementSignature.begin(), kAnnouncementSignature.end(), d.begin());

    const auto fields = parseAnnouncement(d);
    FUZZ_CHECK(fields.has_value() == valid);
    if (fields) {
        FUZZ_CHECK(fields->deviceId.size() <= kAnnouncementDeviceIdRoom);
        FUZZ_CHECK(fields->name.size() <= kAnnouncementNameRoom);
        FUZZ_CHECK(fields->deviceId.find('\0') == std::string::npos);
        FUZZ_CHECK(fields->name.find('\0') == std::string::npos);
        FUZZ_CHECK(std::equal(fields->mac.begin(), fields->mac.end(), d.begin() + 6));
        FUZZ_CHECK(parseAnnouncement(buildAnnouncement(*fields)) == fields);
        const std::string version = fpgaVersionText(fields->fpgaVersion[0], fields->fpgaVersion[1]);
        FUZZ_CHECK(version.size() == 4);
        for (char c : version) FUZZ_CHECK(c >= '0' && c <= '?');
    }

    DeviceTable table;
    DiscoveryNotice notice;
    notice.senderAddress = ipv4FromOctets(192, 168, 1, 20);
    notice.senderPort = 0x9B26;
    notice.byteCount = static_cast<std::uint32_t>(size);
    notice.data = data;
    // An error notice is ignored whatever it points to.
    FUZZ_CHECK(!AddAnnouncedDevice(table, -1, &notice));
    FUZZ_CHECK(AddAnnouncedDevice(table, 0, &notice) == valid);
    FUZZ_CHECK(!AddAnnouncedDevice(table, 0, &notice));
    FUZZ_CHECK(table.size() == (valid ? 1u : 0u));
    if (valid) {
        const CLocalDevice& device = *table.at(notice.senderAddress);
        FUZZ_CHECK(device.address == notice.senderAddress);
        FUZZ_CHECK(device.name == fields->name && device.deviceId == fields->deviceId);
        FUZZ_CHECK(device.fpgaVersion.size() == 4);
    }
    return 0;
}
