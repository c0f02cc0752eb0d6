/*
 * Turns plain values into the strings for the dialog's lists and address fields. Numbers pass
 * through decimal() or twoDigits(), addresses in network byte order through formatIpv4(), and
 * names shown in rows through shownText(). Nothing is kept between calls, so each result depends
 * on the arguments alone.
 */
#include "client/list_texts.h"

#include <cstdio>

#include "common/wire/field_text.h"
#include "common/wire/ipv4_address.h"

namespace brisel {
namespace {

std::string decimal(long value) {
    // 24 bytes hold the longest 64-bit value: a sign, 19 digits and the terminator make 21.
    char text[24];
    std::snprintf(text, sizeof text, "%ld", value);
    return text;
}

// Two is a minimum width, not a limit: 7 gives "07", 100 gives "100".
std::string twoDigits(long value) {
    char text[24];
    std::snprintf(text, sizeof text, "%02ld", value);
    return text;
}

}  // namespace

ListRow clientDeviceRow(int row, std::string_view name, std::uint32_t addressNet,
                        std::string_view fpgaVersion) {
    // Sized to the full column count, so columns 4 to 6 exist as empty strings.
    ListRow texts(kDeviceListColumns);
    texts[0] = decimal(row + 1);
    texts[1] = shownText(name);
    texts[2] = formatIpv4(addressNet);
    texts[3] = shownText(fpgaVersion);
    return texts;
}

std::string loginAddressText(std::uint32_t publicAddressNet, std::uint16_t publicPort) {
    return formatIpv4(publicAddressNet) + " : " + decimal(publicPort);
}

std::string peerPortText(std::uint16_t peerPort) {
    return decimal(peerPort);
}

std::string chosenPeerAddressText(std::uint32_t publicAddressNet, std::uint16_t publicPort,
                                  std::uint16_t peerPort) {
    std::string text = formatIpv4(publicAddressNet) + " : " + decimal(publicPort);
    if (peerPort != 0) text += " / " + decimal(peerPort);
    return text;
}

std::string learnedPeerAddressText(std::uint32_t peerAddressNet, std::uint16_t publicPort,
                                   std::uint16_t peerPort) {
    return " " + formatIpv4(peerAddressNet) + " : " + decimal(publicPort) + " / " +
           decimal(peerPort);
}

std::vector<ListRow> txChannelRows(int count) {
    std::vector<ListRow> rows;
    for (int k = 1; k <= count; ++k) rows.push_back({decimal(k), twoDigits(k)});
    return rows;
}

std::vector<ListRow> rxChannelRows(int count, std::string_view routeTxName,
                                   std::span<const std::uint8_t, 8> routeRxChannels,
                                   std::span<const std::uint8_t, 8> routeTxChannels) {
    std::vector<ListRow> rows;
    std::size_t j = 0;
    for (int k = 1; k <= count; ++k) {
        ListRow row{twoDigits(k), std::string()};
        // Only entry j is compared, so the routed receive channels must ascend. With {2, 5, 0,
        // ...} rows 2 and 5 are filled, then the walk rests on 0, which no k equals.
        if (!routeTxName.empty() && j < 8 && routeRxChannels[j] == k) {
            row[1] = twoDigits(routeTxChannels[j]) + "@" + shownText(routeTxName);
            ++j;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string channelDragText(std::string_view channelText, std::string_view txSiteName) {
    return std::string(channelText) + "@" + std::string(txSiteName);
}

}  // namespace brisel
