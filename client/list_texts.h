// The texts that the client's dialog shows in its lists and read-only fields, built in one
// place so that every front end shows the same characters. Names and texts from the network
// (a device's announcement, a site's name) are shown as shownText() gives them (field_text.h).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brisel {

// A row of a list view: its column texts.
using ListRow = std::vector<std::string>;

// Device list 1009: "No", "Device Name", "IP", "Ver", "Status", "Login IP:Port", "P2P Port".
inline constexpr int kDeviceListColumns = 7;
ListRow clientDeviceRow(int row, std::string_view name, std::uint32_t addressNet,
                        std::string_view fpgaVersion);

// Column 5 of the current device's row after login: "<dotted> : <port>".
std::string loginAddressText(std::uint32_t publicAddressNet, std::uint16_t publicPort);
// Column 6: the own P2P port, "%d".
std::string peerPortText(std::uint16_t peerPort);

// The peer address field when a remote site is chosen: "<dotted> : <publicPort>", followed by
// " / <peerPort>" when the peer port is known (not 0).
std::string chosenPeerAddressText(std::uint32_t publicAddressNet, std::uint16_t publicPort,
                                  std::uint16_t peerPort);
// The peer address field when the peer's direct address is learned:
// " <dotted> : <publicPort> / <peerPort>" (with the leading space).
std::string learnedPeerAddressText(std::uint32_t peerAddressNet, std::uint16_t publicPort,
                                   std::uint16_t peerPort);

// TX channel list 1013: one row per transmit channel k = 1..count: "%d" (row number) and
// "%02d" (channel number).
std::vector<ListRow> txChannelRows(int count);

// RX channel list: one row per receive channel k = 1..count: "%02d" and column 1 empty, or
// "%02d@<name>" with the transmit channel that feeds it when the route fields name it. The
// routed channels are matched in their stored order with one walk through the rows.
std::vector<ListRow> rxChannelRows(int count, std::string_view routeTxName,
                                   std::span<const std::uint8_t, 8> routeRxChannels,
                                   std::span<const std::uint8_t, 8> routeTxChannels);

// Text carried by a channel drag: the TX row's channel text, '@', the transmitting site's name.
std::string channelDragText(std::string_view channelText, std::string_view txSiteName);

}  // namespace brisel
