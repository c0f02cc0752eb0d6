/*
 * Sends and receives whole Ethernet frames through a raw packet socket tied to one interface. The
 * constructor does all the setup in order and gives up at the first failing step, leaving fd_ at
 * -1 and the reason in error_. receive() and send() use the descriptor and interface index it
 * stored, so they need a successfully built object.
 */
#include "device/packet_socket.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace brisel {

PacketSocket::PacketSocket(const std::string& interfaceName) {
    auto fail = [&](const std::string& what) {
        // errno is read before close(), which could change it. Setting fd_ to -1 afterwards keeps
        // the destructor from closing the descriptor again.
        error_ = what + ": " + std::strerror(errno);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    };
    fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd_ < 0) {
        fail("AF_PACKET socket");
        return;
    }

    ifreq request{};
    // The request starts zeroed and at most IFNAMSIZ - 1 characters are copied, so the name stays
    // terminated.
    std::strncpy(request.ifr_name, interfaceName.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd_, SIOCGIFINDEX, &request) < 0) {
        fail("interface " + interfaceName);
        return;
    }
    // Saved before the next ioctl, because the index and the hardware address share a union in
    // ifreq.
    ifindex_ = request.ifr_ifindex;
    if (::ioctl(fd_, SIOCGIFHWADDR, &request) < 0) {
        fail("MAC of " + interfaceName);
        return;
    }
    std::copy_n(reinterpret_cast<const std::uint8_t*>(request.ifr_hwaddr.sa_data), 6,
                interfaceMac_.begin());

    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = ifindex_;
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        fail("bind to " + interfaceName);
        return;
    }
    // The kernel drops this membership when the socket closes, so there is no matching call in the
    // destructor.
    packet_mreq membership{};
    membership.mr_ifindex = ifindex_;
    membership.mr_type = PACKET_MR_PROMISC;
    if (::setsockopt(fd_, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &membership, sizeof membership) < 0) {
        fail("promiscuous mode on " + interfaceName);
        return;
    }
    // Makes the kernel attach the tpacket_auxdata that receive() reads the checksum state from.
    const int on = 1;
    if (::setsockopt(fd_, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on) < 0) {
        fail("PACKET_AUXDATA");
        return;
    }
}

PacketSocket::~PacketSocket() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<PacketSocket::Received> PacketSocket::receive(MutableBytes buffer) {
    // Goes round again after an interrupted call or an outgoing frame, so nullopt is not returned
    // merely because one of our own frames was first in the queue.
    for (;;) {
        sockaddr_ll from{};
        iovec io{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd_, &message, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;  // EAGAIN, or an error that the next poll reports again
        }
        if (from.sll_pkttype == PACKET_OUTGOING) continue;  // our own frames, looped back
        Received received;
        received.size = std::min(static_cast<std::size_t>(n), buffer.size());
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA) {
                tpacket_auxdata aux;
                // Copied out, since CMSG_DATA is not guaranteed to be aligned for the struct.
                std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
                received.checksumNotReady = (aux.tp_status & TP_STATUS_CSUMNOTREADY) != 0;
            }
        }
        return received;
    }
}

bool PacketSocket::send(Bytes frame) {
    // The frame already holds its Ethernet header; the interface index here selects where it
    // leaves. The destination is taken from the frame's first six bytes, or fewer if it is
    // shorter.
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = ifindex_;
    to.sll_halen = 6;
    std::copy_n(frame.begin(), std::min<std::size_t>(6, frame.size()), to.sll_addr);
    for (;;) {
        const ssize_t n = ::sendto(fd_, frame.data(), frame.size(), 0,
                                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (n >= 0) return true;
        // The socket is non-blocking, so a full send buffer also ends here with false instead of
        // waiting.
        if (errno != EINTR) return false;
    }
}

}  // namespace brisel
