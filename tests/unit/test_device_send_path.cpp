// SendThroughDevice: a rendezvous packet leaves as one raw frame written to register 0x0EFF of
// the current device, or not at all.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "client/device_send_path.h"
#include "common/wire/ipv4_address.h"
#include "common/wire/packet.h"
#include "common/wire/raw_frame.h"
#include "common/wire/register_frame.h"
#include "tests/unit/recording_sender.h"

namespace brisel {
namespace {

const std::uint32_t kDevice = ipv4FromOctets(192, 168, 1, 100);
const std::uint32_t kServer = ipv4FromOctets(198, 18, 2, 1);

// Returns a site with everything a send needs. Each call gives an equal value, so the tests also
// call it for the values they expect in the frame.
DeviceSendSite siteWithDevice() {
    DeviceSendSite site;
    site.currentDevice = ThroughDevice{kDevice, {0x02, 0, 0, 0, 0, 0x64}};
    site.gatewayMac = {0x02, 0, 0, 0, 0, 0x01};
    site.enginePort = 14355;
    return site;
}

TEST(SendThroughDevice, WritesOneRawFrameToTheCurrentDevice) {
    test::RecordingSender socket;
    PeerInfo record;
    record.name = SiteName("SiteA");
    const auto packet = build(Opcode::Login, 0, record);
    ASSERT_TRUE(
        SendThroughDevice(socket, siteWithDevice(), kServer, 7002, packet.data(), packet.size()));
    ASSERT_EQ(socket.sent.size(), 1u);
    const test::SentDatagram& d = socket.sent[0];
    // The datagram itself goes to the device. The server's address and port appear only in the
    // frame packed inside it.
    EXPECT_EQ(d.addressNet, kDevice);
    EXPECT_EQ(d.port, kDevicePort);
    EXPECT_EQ(d.bytes.size(), 176u);

    // Unpacks the layers in turn: the register frame, its single write command, then the Ethernet
    // frame that is that command's data.
    const auto commands = parseRegisterFrame(d.bytes);
    ASSERT_TRUE(commands);
    ASSERT_EQ(commands->size(), 1u);
    EXPECT_EQ((*commands)[0].reg, kRawTransmitRegister);
    const auto frame = parseRawFrame((*commands)[0].data);
    ASSERT_TRUE(frame && frame->isIpv4Udp);
    // The frame is addressed to the gateway's MAC but to the server's IP address, as for any host
    // beyond the local network. Its source is the device, with the engine's port, so replies are
    // addressed to the device and not to the sender of the datagram.
    EXPECT_EQ(frame->destinationMac, siteWithDevice().gatewayMac);
    EXPECT_EQ(frame->sourceMac, siteWithDevice().currentDevice->mac);
    EXPECT_EQ(frame->sourceAddressNet, kDevice);
    EXPECT_EQ(frame->destinationAddressNet, kServer);
    EXPECT_EQ(frame->sourcePort, 14355);
    EXPECT_EQ(frame->destinationPort, 7002);
    EXPECT_EQ(std::vector<std::uint8_t>(frame->udpPayload.begin(), frame->udpPayload.end()),
              std::vector<std::uint8_t>(packet.begin(), packet.end()));
}

TEST(SendThroughDevice, SendsNothingWithoutADeviceOrData) {
    test::RecordingSender socket;
    const std::array<std::uint8_t, 120> packet{'p', 'r', 'k'};
    // A default site has no current device, which is enough to refuse the send.
    EXPECT_FALSE(
        SendThroughDevice(socket, DeviceSendSite{}, kServer, 7002, packet.data(), packet.size()));
    EXPECT_FALSE(SendThroughDevice(socket, siteWithDevice(), kServer, 7002, nullptr, 120));
    // One byte over the limit: the packet must be refused whole, not cut or split. The check on
    // socket.sent at the end covers all three refusals.
    const std::vector<std::uint8_t> tooLong(kMaxRawPayload + 1, 0);
    EXPECT_FALSE(
        SendThroughDevice(socket, siteWithDevice(), kServer, 7002, tooLong.data(), tooLong.size()));
    EXPECT_TRUE(socket.sent.empty());
}

TEST(SendThroughDevice, SendPathUsesTheSiteDataSetLast) {
    test::RecordingSender socket;
    DeviceSendPath path(socket);
    const std::array<std::uint8_t, 120> packet{'p', 'r', 'k'};
    // Nothing has been set yet, so the path has no device to send through.
    EXPECT_FALSE(path.SendThroughDevice(kServer, 7002, packet));

    const DeviceSendSite site = siteWithDevice();
    path.setCurrentDevice(site.currentDevice);
    path.setGatewayMac(site.gatewayMac);
    // Differs from the port in siteWithDevice, so finding 14399 in the frame shows that the
    // setter's value was used.
    path.setEnginePort(14399);
    ASSERT_TRUE(path.SendThroughDevice(kServer, 7002, packet));
    ASSERT_EQ(socket.sent.size(), 1u);
    const auto commands = parseRegisterFrame(socket.sent[0].bytes);
    ASSERT_TRUE(commands);
    const auto frame = parseRawFrame((*commands)[0].data);
    ASSERT_TRUE(frame && frame->isIpv4Udp);
    EXPECT_EQ(frame->sourcePort, 14399);

    // Taking the device away stops sending even though the gateway MAC and port are still set. The
    // count stays at one, which shows that the refused call sent nothing.
    path.setCurrentDevice(std::nullopt);
    EXPECT_FALSE(path.SendThroughDevice(kServer, 7002, packet));
    EXPECT_EQ(socket.sent.size(), 1u);
}

}  // namespace
}  // namespace brisel
