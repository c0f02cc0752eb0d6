/*
 * Sends datagrams as raw frames that carry the current device's addresses. The setters change one
 * part of the shared site_ under mutex_. A send first takes a whole copy through site(), so the
 * frame is built from values of one moment and the lock is not held during the write.
 */
#include "client/device_send_path.h"

#include "common/wire/raw_frame.h"

namespace brisel {

bool SendThroughDevice(DatagramSender& dialogSocket, const DeviceSendSite& site,
                       std::uint32_t destinationAddressNet, std::uint16_t destinationPort,
                       const std::uint8_t* data, std::size_t length) {
    // Without a current device the frame would have no device addresses, so nothing is written.
    // Null data is refused even when the length is 0.
    if (!site.currentDevice || data == nullptr) return false;
    RawFrameParams params;
    params.gatewayMac = site.gatewayMac;
    params.deviceMac = site.currentDevice->mac;
    params.deviceAddressNet = site.currentDevice->addressNet;
    params.destinationAddressNet = destinationAddressNet;
    params.enginePort = site.enginePort;
    params.destinationPort = destinationPort;
    return WriteRawFrame(dialogSocket, params, Bytes(data, length));
}

void DeviceSendPath::setCurrentDevice(std::optional<ThroughDevice> device) {
    std::lock_guard lock(mutex_);
    site_.currentDevice = device;
}

void DeviceSendPath::setGatewayMac(const MacAddress& mac) {
    std::lock_guard lock(mutex_);
    site_.gatewayMac = mac;
}

void DeviceSendPath::setEnginePort(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    site_.enginePort = port;
}

DeviceSendSite DeviceSendPath::site() const {
    std::lock_guard lock(mutex_);
    return site_;
}

bool DeviceSendPath::SendThroughDevice(std::uint32_t destinationAddressNet,
                                       std::uint16_t destinationPort, const std::uint8_t* data,
                                       std::size_t length) {
    // The brisel:: prefix is needed: inside the class the bare name would find this method instead
    // of the free function.
    return brisel::SendThroughDevice(socket_, site(), destinationAddressNet, destinationPort, data,
                                     length);
}

void DeviceSendPath::sendFrom(std::uint16_t sourcePort, std::uint32_t addressNet,
                              std::uint16_t port, Bytes datagram) {
    DeviceSendSite from = site();
    // Replaces the port in the local copy, so other sends keep the configured engine port.
    from.enginePort = sourcePort;
    brisel::SendThroughDevice(socket_, from, addressNet, port, datagram.data(), datagram.size());
}

}  // namespace brisel
