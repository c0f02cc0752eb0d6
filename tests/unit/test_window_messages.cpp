// The window-message basics are defined once: the server's and the client's message headers
// compile together, and every program message keeps its number.
#include <gtest/gtest.h>

#include "client/client_messages.h"
#include "common/platform/console_input_reader.h"
#include "server/server_messages.h"

namespace brisel {
namespace {

TEST(WindowMessages, BasicsKeepTheirNumbers) {
    EXPECT_EQ(WM_USER, 0x0400u);
    EXPECT_EQ(WM_CLOSE, 0x0010u);
    EXPECT_EQ(WM_NOTIFY, 0x004Eu);
    EXPECT_EQ(WM_COMMAND, 0x0111u);
    EXPECT_EQ(WM_TIMER, 0x0113u);
    EXPECT_EQ(IDCANCEL, 2);
    EXPECT_EQ(kWmConsoleLine, 0x8001u);
}

TEST(WindowMessages, BothProgramsNumberTheirOwnFromWmUser) {
    struct Case {
        std::uint32_t id;
        std::uint32_t number;
    };
    const Case cases[] = {
        {WM_CLIENT_LOGIN, 11025},      {WM_CLIENT_LOGOUT, 11026},  {WM_CONNECT_FORWARDED, 11028},
        {WM_DISCOVERY_DATAGRAM, 11032}, {WM_DIALOG_SOCKET, 11033}, {WM_RELAY_RELEASE, 11034},
        {WM_RELAY_OPENED, 11035},      {WM_PEER_PORT, 11036},      {WM_PEER_LIST_UPDATED, 1029},
        {WM_ROUTE_TRANSMIT, 1031},     {WM_RELAY_REFUSED, 1036},   {WM_LAN_CONNECT_FAILED, 1044},
    };
    for (const Case& c : cases) EXPECT_EQ(c.id, c.number);
}

}  // namespace
}  // namespace brisel
