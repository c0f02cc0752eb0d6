// SendThroughDevice: how the client sends every rendezvous packet. The packet leaves as a raw
// Ethernet/IPv4/UDP frame written to the raw transmit register 0x0EFF of the current device,
// with the device's address as source, the engine port as source port and the gateway MAC as
// destination MAC; the register frame goes out from the dialog socket. The client never sends
// a rendezvous packet from a socket of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "client/link_search.h"
#include "common/wire/bytes.h"
#include "common/wire/datagram_sender.h"
#include "common/wire/mac_address.h"

namespace brisel {

// What a raw frame needs of the current device.
struct ThroughDevice {
    std::uint32_t addressNet = 0;  // the device's IPv4 address, network order
    MacAddress mac{};              // the device's MAC: the frame's source MAC
    friend bool operator==(const ThroughDevice&, const ThroughDevice&) = default;
};

// The site data that a send reads: the current device (none until one is chosen), the gateway
// MAC (zero when the gateway's ARP got no answer) and the engine port.
struct DeviceSendSite {
    std::optional<ThroughDevice> currentDevice;
    MacAddress gatewayMac{};
    std::uint16_t enginePort = 0;
};

// Sends data (a rendezvous packet) to destinationAddressNet:destinationPort through the current
// device: one block write of data.size() + 44 bytes to register 0x0EFF, from dialogSocket.
// Returns false and sends nothing when there is no current device, when data is null, or when
// the packet does not fit the 576-byte raw frame (more than 532 bytes); true otherwise. The
// result of the send itself is not looked at.
bool SendThroughDevice(DatagramSender& dialogSocket, const DeviceSendSite& site,
                       std::uint32_t destinationAddressNet, std::uint16_t destinationPort,
                       const std::uint8_t* data, std::size_t length);

// The dialog's send path, and the link engine's sender: the site data under a lock of its own,
// so that the dialog thread may change the current device, the gateway MAC or the engine port
// while the link engine's threads send. Each send reads one consistent copy of the site data and
// builds its frame in a buffer of its own; the lock is not held during the socket send.
class DeviceSendPath final : public DatagramSender, public PortSender {
public:
    explicit DeviceSendPath(DatagramSender& dialogSocket) : socket_(dialogSocket) {}

    void setCurrentDevice(std::optional<ThroughDevice> device);
    void setGatewayMac(const MacAddress& mac);
    void setEnginePort(std::uint16_t port);
    DeviceSendSite site() const;

    bool SendThroughDevice(std::uint32_t destinationAddressNet, std::uint16_t destinationPort,
                           const std::uint8_t* data, std::size_t length);
    bool SendThroughDevice(std::uint32_t destinationAddressNet, std::uint16_t destinationPort,
                           Bytes data) {
        return SendThroughDevice(destinationAddressNet, destinationPort, data.data(), data.size());
    }
    // DatagramSender: SendThroughDevice, its result not looked at.
    void sendTo(std::uint32_t addressNet, std::uint16_t port, Bytes datagram) override {
        SendThroughDevice(addressNet, port, datagram);
    }
    // PortSender: the same frame with sourcePort in place of the engine port.
    void sendFrom(std::uint16_t sourcePort, std::uint32_t addressNet, std::uint16_t port,
                  Bytes datagram) override;

private:
    DatagramSender& socket_;
    mutable std::mutex mutex_;
    DeviceSendSite site_;
};

}  // namespace brisel
