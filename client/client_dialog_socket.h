// The client's dialog socket: every register frame to a device (and so every raw frame the
// client sends through its current device) leaves through it. It is bound to the LAN address
// at port 19001, else 19003. Nothing is expected on it: the dialog drains what arrives, one
// datagram per read notification. A notification is posted to the dialog's queue whenever a
// datagram waits; after one, the next comes only once the dialog has taken a datagram with
// receive(), as with an asynchronous select.
#pragma once

#include <cstdint>
#include <span>
#include <thread>

#include "common/bytes.h"
#include "common/datagram_sender.h"
#include "common/platform/event.h"
#include "common/platform/message_queue.h"
#include "common/platform/udp_socket.h"

namespace brisel {

class ClientDialogSocket final : public DatagramSender {
public:
    ClientDialogSocket() = default;
    // Stops the notifications and closes the socket.
    ~ClientDialogSocket() override;
    ClientDialogSocket(const ClientDialogSocket&) = delete;
    ClientDialogSocket& operator=(const ClientDialogSocket&) = delete;

    // Creates the socket and binds it to addressNet at the first of `ports` that can be bound.
    // When no port can be bound the socket stays open, unbound, so that sends still go out
    // from a port the system picks; the result is then the last bind's failure.
    SocketStatus open(std::uint32_t addressNet, std::span<const std::uint16_t> ports);

    // Starts posting `messageId` with lParam = kFdReadEvent to `queue` whenever a datagram
    // waits. False when the socket is not bound or notifications run already.
    bool startReadNotifications(MessageQueue& queue, std::uint32_t messageId);

    // Takes one waiting datagram without blocking and re-arms the notification.
    ReceiveResult receive(MutableBytes buffer);

    // Any thread.
    void sendTo(std::uint32_t addressNet, std::uint16_t port, Bytes datagram) override;

    std::uint16_t localPort() const { return socket_.localPort(); }
    bool isOpen() const { return socket_.isOpen(); }

    // Ends the notification thread and closes the socket.
    void close();

private:
    void watch(MessageQueue& queue, std::uint32_t messageId);

    UdpSocket socket_;
    Event stop_{Event::Reset::Manual};
    Event rearm_{Event::Reset::Auto};
    std::thread watcher_;
};

}  // namespace brisel
