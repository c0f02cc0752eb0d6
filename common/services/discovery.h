// Device discovery: the listener thread that receives the devices' announcements on the
// multicast group 224.0.0.222 port 9887 and hands each datagram, unparsed, to the dialog's
// message queue; and the device table that the dialog builds from them on its own thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "common/wire/ipv4_address.h"
#include "common/platform/clock.h"
#include "common/platform/event.h"
#include "common/platform/message_queue.h"

namespace brisel {

inline constexpr std::uint32_t kDiscoveryGroup = ipv4FromOctets(224, 0, 0, 222);
inline constexpr std::uint16_t kDiscoveryPort = 9887;
inline constexpr int kDiscoveryMulticastTtl = 8;
inline constexpr std::size_t kDiscoveryReceiveBufferSize = 1500;
// How long StopDiscoveryListener waits before it reports a listener that has not ended.
inline constexpr std::uint32_t kDiscoveryStopWaitMs = 2000;

// The texts of the listener's error notices (lParam of a notice with a non-zero wParam).
inline constexpr char kDiscoveryBindFailedText[] = "bind failed!\n";
inline constexpr char kDiscoveryJoinGroupFailedText[] = "JoinGroup failed!\n";
inline constexpr char kDiscoveryPostRecvFailedText[] = "PostRecv failed.\n";

// One discovered device. Never changed once it is in the device table.
class CLocalDevice {
public:
    std::string name;           // shown as "Device Name"; the client logs in under it
    std::string deviceId;       // shown by the server as "Device ID"
    std::string fpgaVersion;    // four characters, see fpgaVersionText
    std::uint32_t address = 0;  // IPv4, network byte order; the key of the device table
    std::array<std::uint8_t, 6> mac{};
    std::uint8_t txChannelCount = 0;
    std::uint8_t rxChannelCount = 0;
};

// One received datagram, handed to the dialog (lParam of a notice with wParam 0). It and the
// bytes it points to are valid only while the message is being handled.
struct DiscoveryNotice {
    std::uint32_t senderAddress = 0;  // network byte order
    std::uint32_t byteCount = 0;
    std::uint16_t senderPort = 0;  // network byte order (portFromNet gives the host value)
    const std::uint8_t* data = nullptr;
};

// The device table: device address (network byte order) -> its record, owned by the dialog
// and touched only on the dialog's thread.
using DeviceTable = std::map<std::uint32_t, std::unique_ptr<CLocalDevice>>;

// The dialog's handling of a discovery notice: adds a record for a valid announcement (exactly
// 88 bytes with the signature) from an address that is not in the table yet, and returns true
// only then. Error notices (wParam non-zero) are ignored without looking at `notice`. A device
// that announces itself again keeps the record of its first announcement.
bool AddAnnouncedDevice(DeviceTable& table, std::intptr_t wParam, const DiscoveryNotice* notice);

// The listener's parameter block. The dialog fills the settings, keeps the block while the
// listener runs, and stops the listener before the block or the queue goes away.
struct DiscoveryListenerParams {
    // Settings, filled by the dialog before StartDiscoveryListener.
    MessageQueue* queue = nullptr;          // the dialog's queue
    std::uint32_t group = kDiscoveryGroup;  // network byte order
    std::uint32_t interfaceAddress = 0;     // network byte order; 0 = the kernel's choice
    std::uint16_t port = kDiscoveryPort;    // host byte order
    int multicastTtl = kDiscoveryMulticastTtl;
    std::uint32_t noticeMessage = 0;  // the dialog's WM_DISCOVERY_DATAGRAM number
    // Set only by the server: the listener then shows "Multicast bind failed:%d" (with the
    // errno value) and "JoinGroup failed" through it, and a bind failure sends no notice.
    // Called on the listener thread; it must not wait for the dialog's thread unless that
    // wait ends when `event` is signalled (post, or send with &event as the cancel event).
    std::function<void(const std::string&)> messageBox;
    Clock* clock = &systemClock();  // times the stop wait

    // Run state, kept by Start/Stop and the listener.
    std::thread thread;
    Event event{Event::Reset::Manual};  // stop request; also ends a notice send in progress
    std::atomic<int> stopFlag{0};
    std::atomic<int> exitCode{0};             // 0, or -1 when set-up failed
    std::atomic<std::uint16_t> localPort{0};  // the bound port, once bound
    Event listening{Event::Reset::Manual};    // set once the listener waits for datagrams
    Event finished{Event::Reset::Manual};     // set when the listener thread ends
};

// Starts the listener thread on `params`; false if it is already running.
//
// The listener binds a socket with SO_REUSEADDR (so other programs may listen on the port
// too) to the group address and port, sets the multicast TTL, joins the group on the
// interface, and then, until stopped, hands every datagram of 1 to 1500 bytes to the queue
// with send(noticeMessage, 0, &notice): it waits until the dialog has handled it, then reuses
// its buffer. Set-up failures are reported with notices (wParam -1, lParam the text
// kDiscoveryBindFailedText or kDiscoveryJoinGroupFailedText; the server variant, see
// messageBox) and end the thread; a failing wait for datagrams sends wParam = errno with
// kDiscoveryPostRecvFailedText and ends it. If the queue is shut down, sends fail at once and
// the datagrams are dropped.
bool StartDiscoveryListener(DiscoveryListenerParams& params);

// Sets the stop flag and the event and joins the listener; the listener wakes at once, also
// from a send that the dialog has not started handling, so this may be called on the dialog's
// own thread. If the listener has not ended within 2000 ms (of params.clock) this is reported
// on stderr and the wait goes on: a thread is never killed. The block can be started again.
void StopDiscoveryListener(DiscoveryListenerParams& params);

}  // namespace brisel
