// The dialog socket (UDP port 19002): every register frame to a device and every STUN query
// leaves through it, and the STUN answers come back to it. Read notifications reach the
// dialog as a posted message, one per readable state: after a notification the next one
// comes only once the dialog has taken a datagram with receive(), as with asynchronous
// select.
#pragma once

#include <cstdint>
#include <thread>

#include "common/bytes.h"
#include "common/datagram_sender.h"
#include "common/platform/event.h"
#include "common/platform/message_queue.h"
#include "common/platform/udp_socket.h"

namespace brisel {

inline constexpr std::uint16_t kServerDialogPort = 19002;

class DialogSocket final : public DatagramSender {
public:
    DialogSocket() = default;
    // Stops the notifications and closes the socket.
    ~DialogSocket() override;
    DialogSocket(const DialogSocket&) = delete;
    DialogSocket& operator=(const DialogSocket&) = delete;

    // Creates the socket and binds it to any local address at `port` (0: the system picks).
    // When only the bind fails the socket stays open, unbound, so that sends still go out
    // (from a port the system picks) while nothing can be received on the dialog port.
    SocketStatus open(std::uint16_t port);

    // Starts posting `messageId` with lParam = 1 (data to read) to `queue` whenever a datagram
    // waits. False when the socket is not bound or notifications already run.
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
