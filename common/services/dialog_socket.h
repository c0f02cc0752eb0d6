// A dialog's own UDP socket: every register frame to a device leaves through it (the client's
// raw frames through its current device too, the server's STUN queries too), and what comes
// back to it (the server's STUN answers) is read on the dialog's thread. The server binds it at
// port 19002 on any address; the client at its LAN address, port 19001, else 19003.
//
// Read notifications reach the dialog as a posted message, wParam the socket's descriptor and
// lParam kFdRead, one per readable state: after a notification the next one comes only once the
// dialog has taken a datagram with receive(), as with an asynchronous select.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <thread>

#include "common/wire/bytes.h"
#include "common/wire/datagram_sender.h"
#include "common/platform/event.h"
#include "common/platform/message_queue.h"
#include "common/platform/udp_socket.h"

namespace brisel {

// The network event in the low 16 bits of a read notification's lParam: data to read.
inline constexpr std::intptr_t kFdRead = 1;

class DialogSocket final : public DatagramSender {
public:
    DialogSocket() = default;
    // Stops the notifications and closes the socket.
    ~DialogSocket() override;
    DialogSocket(const DialogSocket&) = delete;
    DialogSocket& operator=(const DialogSocket&) = delete;

    // Creates the socket and binds it to addressNet (0: any) at the first of `ports` that can be
    // bound (port 0: the system picks). When no port can be bound the socket stays open,
    // unbound, so that sends still go out from a port the system picks while nothing can be
    // received; the result is then the last bind's failure.
    SocketStatus open(std::uint32_t addressNet, std::span<const std::uint16_t> ports);
    SocketStatus open(std::uint32_t addressNet, std::initializer_list<std::uint16_t> ports) {
        return open(addressNet, std::span<const std::uint16_t>(ports.begin(), ports.size()));
    }

    // Starts posting `messageId` (wParam the descriptor, lParam kFdRead) to `queue` whenever a
    // datagram waits. False when the socket is not bound or notifications run already.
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
