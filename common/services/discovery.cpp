#include "common/services/discovery.h"

#include <cstdio>
#include <vector>

#include "common/wire/announcement.h"
#include "common/wire/bytes.h"
#include "common/platform/udp_socket.h"

namespace brisel {

bool AddAnnouncedDevice(DeviceTable& table, std::intptr_t wParam, const DiscoveryNotice* notice) {
    if (wParam != 0 || notice == nullptr || notice->data == nullptr) return false;
    const auto fields = parseAnnouncement(Bytes(notice->data, notice->byteCount));
    if (!fields) return false;
    if (table.contains(notice->senderAddress)) return false;

    auto device = std::make_unique<CLocalDevice>();
    device->address = notice->senderAddress;
    device->txChannelCount = fields->txChannelCount;
    device->rxChannelCount = fields->rxChannelCount;
    device->deviceId = fields->deviceId;
    device->name = fields->name;
    device->mac = fields->mac;
    device->fpgaVersion = fpgaVersionText(fields->fpgaVersion[0], fields->fpgaVersion[1]);
    table.emplace(notice->senderAddress, std::move(device));
    return true;
}

namespace {

// Hands a notice to the dialog and waits until it is handled; a stop request or a queue that
// is shut down ends the wait.
void sendNotice(DiscoveryListenerParams& p, std::intptr_t wParam, std::intptr_t lParam) {
    if (p.queue) p.queue->send(p.noticeMessage, wParam, lParam, &p.event);
}

std::intptr_t textParam(const char* text) {
    return reinterpret_cast<std::intptr_t>(text);
}

int runListener(DiscoveryListenerParams& p) {
    const bool server = static_cast<bool>(p.messageBox);
    UdpSocket socket;
    SocketStatus st = socket.open();
    if (st) {
        socket.setMulticastTtl(p.multicastTtl);
        // Only the group this socket joins, on the interface it joins it on.
        socket.setMulticastAll(false);
        // Linux hands multicast datagrams only to sockets bound to the wildcard address or to
        // the group, so the socket is bound to the group; the interface is chosen by the join.
        st = socket.bind(p.group, p.port, /*reuseAddress=*/true);
    }
    if (!st) {
        socket.close();
        if (server) {
            char text[64];
            std::snprintf(text, sizeof text, "Multicast bind failed:%d", st.error);
            p.messageBox(text);
        } else {
            sendNotice(p, -1, textParam(kDiscoveryBindFailedText));
        }
        return -1;
    }
    p.localPort = socket.localPort();

    if (!socket.joinGroup(p.group, p.interfaceAddress)) {
        if (server) p.messageBox("JoinGroup failed");
        socket.close();
        sendNotice(p, -1, textParam(kDiscoveryJoinGroupFailedText));
        return -1;
    }

    std::vector<std::uint8_t> buffer(kDiscoveryReceiveBufferSize);
    DiscoveryNotice notice;
    p.listening.set();
    for (;;) {
        notice = DiscoveryNotice{};
        const ReceiveResult r = socket.receiveFrom(buffer, p.event);
        if (r.status == ReceiveStatus::WaitFailed) {
            sendNotice(p, r.error, textParam(kDiscoveryPostRecvFailedText));
            break;
        }
        if (p.stopFlag.load()) break;
        if (r.status == ReceiveStatus::Interrupted) {
            // Only a stop request signals the event; anything else is cleared and ignored.
            p.event.reset();
            continue;
        }
        // Failed, empty or longer than the buffer: dropped.
        if (!r.received() || r.byteCount == 0 || r.truncated) continue;
        notice.senderAddress = r.sourceAddressNet;
        notice.byteCount = static_cast<std::uint32_t>(r.byteCount);
        notice.senderPort = portToNet(r.sourcePort);
        notice.data = buffer.data();
        sendNotice(p, 0, reinterpret_cast<std::intptr_t>(&notice));
    }
    socket.leaveGroup(p.group, p.interfaceAddress);
    return 0;
}

}  // namespace

bool StartDiscoveryListener(DiscoveryListenerParams& params) {
    if (params.thread.joinable()) return false;
    params.stopFlag = 0;
    params.exitCode = 0;
    params.localPort = 0;
    params.event.reset();
    params.listening.reset();
    params.finished.reset();
    params.thread = std::thread([&params] {
        params.exitCode = runListener(params);
        params.finished.set();
    });
    return true;
}

void StopDiscoveryListener(DiscoveryListenerParams& params) {
    if (!params.thread.joinable()) return;
    params.stopFlag = 1;
    params.event.set();
    if (!params.clock->waitFor(params.finished, kDiscoveryStopWaitMs)) {
        std::fprintf(stderr, "discovery listener did not end within %u ms; waiting for it to end\n",
                     static_cast<unsigned>(kDiscoveryStopWaitMs));
    }
    params.thread.join();
}

}  // namespace brisel
