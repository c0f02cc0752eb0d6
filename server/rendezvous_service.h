// The rendezvous service: the service socket (UDP, default port 7002) with its receive loop
// and timeout watcher. While it runs it registers logins, answers them, tells every client
// who is logged in, tracks each client's public port and direct-link address, drops clients
// that fall silent, forwards connect requests, and hands relay requests and releases to the
// relay slots. It reports to the dialog only by posting messages, and never waits for the
// dialog, so Stop may wait on the dialog's thread for both threads to end.
//
//   'e' login          register (name, source address and port, tick); answer 'g' when
//                      added; post WM_CLIENT_LOGIN; broadcast the list either way
//   'f' logout         remove; broadcast; post WM_CLIENT_LOGOUT (lParam 0)
//   'k' keep-alive     refresh lastSeen and publicPort; a new peerPort posts WM_PEER_PORT
//   'i' address report adopt peerAddress/peerPort; send the record to all; post WM_PEER_PORT
//   'p' connect        (152 bytes) forward the first 120 bytes to the target's public
//                      address; post WM_CONNECT_FORWARDED (one per round, with the count)
//   'r' / 'x'          relay request / release, handled by the relay slots
//
// Who may send each kind, and its least length, are its row of the opcode rules
// (common/wire/opcode_rules.h): everything but 'e' acts only when the packet's name is
// registered and the datagram comes from that client's registered public address (any port);
// a 'k' of a name that is not registered at all is taken as that site's login.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/wire/bytes.h"
#include "common/wire/datagram_sender.h"
#include "common/wire/opcode_rules.h"
#include "common/wire/packet.h"
#include "common/wire/peer_info.h"
#include "common/platform/clock.h"
#include "common/platform/event.h"
#include "common/platform/message_queue.h"
#include "common/platform/udp_socket.h"
#include "server/client_registry.h"
#include "server/source_queues.h"
#include "server/server_stats.h"

namespace brisel {

class RelaySlots;
class MemberProofs;
enum class ProofVerdict : std::uint8_t;

inline constexpr std::uint32_t kTimeoutWatcherPeriodMs = 3000;
// A client list sent for a change (a login, a logout, a time-out, a new public port) goes to
// every site again at the timeout watcher's first kListRepeats turns at least this long after
// it: a site whose copies were lost has it a few seconds later (nothing else would send it
// again until the next change). Several changes between two turns share the repeats. Three
// repeats: where one datagram in five is lost on the way, all four copies are lost 0.16 % of
// the time (with one repeat, 4 %: a site then waited for the next change to learn of the
// others).
inline constexpr std::uint32_t kListRepeatAfterMs = 1000;
inline constexpr int kListRepeats = 3;
// Lists for changes go out at least this far apart: the changes within the gap after a list go
// out together, as one list at its end. However fast names come and go (a host that logs one
// in and out forty times a second, say), a site gets at most four lists a second, and the
// server's lists cannot be turned into a flood of every site's line.
inline constexpr std::uint32_t kListGapMs = 250;
// Connect requests held for a waiting list at most; beyond, they are forwarded at once.
inline constexpr std::size_t kMaxHeldConnects = 64;
inline constexpr std::size_t kServiceReceiveBufferSize = 1024;
// Datagrams taken from the service socket with one call.
inline constexpr std::size_t kServiceReceiveBatch = 64;
// Between the thread that reads the service socket and the one that handles what it read:
// a queue per source (address and port) of at most kServiceSourceQueue datagrams, at most
// kServiceQueuedDatagrams in all, served in rounds of up to kServiceSourceBudget datagrams per
// source (see SourceQueues). A source that sends faster than the service works loses its own
// excess; the others' datagrams wait behind at most one round. While every slot is taken the
// receive thread reads no more (what arrives waits in the socket's buffer) rather than read
// and drop.
inline constexpr std::size_t kServiceSourceQueue = 128;
inline constexpr std::size_t kServiceQueuedDatagrams = 2048;
inline constexpr std::size_t kServiceSourceBudget = 16;
// With several threads, each socket's queues hold kServiceQueuedDatagrams / threads, at least
// kServiceQueuedLeast (the slots are touched only as they are used).
inline constexpr std::size_t kServiceQueuedLeast = 1024;
// While the socket has no backlog the handler thread reads it itself (up to
// kServiceHandlerReadBatch datagrams at a time, handled as one round), and the queues stay
// empty: a read that comes back full, or with more than kServiceSourceBudget datagrams of one
// source, goes into the queues and passes reading to the receive thread, which hands it back
// after a read that drained the socket while at most kServiceHandBackAt datagrams waited.
inline constexpr std::size_t kServiceHandlerReadBatch = 256;
inline constexpr std::size_t kServiceHandBackAt = kServiceReceiveBatch;
// Each service socket's kernel receive buffer asked for (a login storm arrives while lists of
// up to 64 KiB go out to every client; with several threads, a backlog that waits while the
// socket's queues are full). Kernel memory, taken only by what waits; the kernel caps the size
// (net.core.rmem_max).
inline constexpr int kServiceSocketBufferBytes = 4 << 20;

// The threads that handle the service's datagrams: one socket each, all bound to the service
// port (SO_REUSEPORT; the kernel hands every datagram of one source address and port to the
// same socket), each with its own handler and receive thread as described above. One source's
// datagrams are handled on one thread, in the order they arrived. With one thread the service
// has one socket, as it always had.
inline constexpr std::size_t kMaxServiceThreads = 64;
// The machine's cores (at least 1, at most kMaxServiceThreads): the server program's default.
std::size_t defaultServiceThreads();

class RendezvousService {
public:
    // clock: ticks (lastSeen, ages) and the watcher's 3000 ms period. relay may be null (relay
    // packets are then ignored).
    RendezvousService(ClientRegistry& registry, MessageQueue& queue, Clock& clock,
                      RelaySlots* relay,
                      std::uint32_t listGapMs = kListGapMs);
    // Stops the service if it runs.
    ~RendezvousService();
    RendezvousService(const RendezvousService&) = delete;
    RendezvousService& operator=(const RendezvousService&) = delete;

    // Binds the service socket to any local address at `port` (0: the system picks one) and
    // starts the receive loop and the timeout watcher. On failure nothing runs and the status
    // carries the errno. Call only while stopped.
    SocketStatus start(std::uint16_t port);
    // The threads (sockets) the next start() uses, 1 to kMaxServiceThreads (clamped); 1 until
    // set. Call only while stopped.
    void setThreadCount(std::size_t threads);
    std::size_t threadCount() const { return threadCount_; }
    // Ends the receive loop, waits for both threads, closes the socket. The registry stays.
    void stop();
    bool isRunning() const { return socket_.isOpen(); }
    // The port the service socket is bound to (0 while stopped).
    std::uint16_t boundPort() const { return socket_.localPort(); }
    // The counters of what the service received, sent, refused and registered (any thread).
    const ServerStats& stats() const { return stats_; }
    // The members of a closed community (server/member_proofs.h); null or open: every site is
    // admitted. Set before start(); the object outlives the service. While the community is
    // closed, every datagram is taken only with a proof under the secret of the name it
    // carries, and goes out only with one under the secret of the member it goes to.
    void setMembers(MemberProofs* members) { members_ = members; }

    // Sends the client list 'h' to every registered client; nothing while stopped (a time-out
    // handled after Stop has no socket to send from). The list goes again at the next
    // watcher turns (kListRepeats, kListRepeatAfterMs).
    void broadcastClientList();
    // Sends one 'i' carrying the record to every registered client; nothing while stopped.
    void sendRecordToAll(const PeerInfo& record);
    // Takes a site out at once (a revoked member): it leaves the registry, its relay slots go
    // back (the other site of each gets its stop) and every site gets the list without it.
    // Returns its record, or nullopt when it was not logged in.
    std::optional<PeerInfo> dropSite(const SiteName& name);

    // Handles one datagram that reached the service socket from sourceNet:sourcePort, as the
    // receive loop does, every answer going out through `out` (the service socket there). The
    // receive loop is its only caller in the program; tests and fuzzing call it directly.
    void handleDatagram(Bytes datagram, std::uint32_t sourceNet, std::uint16_t sourcePort,
                        DatagramSender& out);
    // Handles the datagrams of one round of the receive queues, in order, as handleDatagram
    // does, except that the client list of the round's changes (logins, logouts, new public
    // ports) goes out once, after the last of them: every site gets one whole, newest list for
    // the round instead of one per change. Each login's 'g' still goes out before that list.
    // Ends early when the service is asked to stop. The handler thread's only work; tests call
    // it directly.
    void handleRound(std::span<const SourceQueues::Datagram> round, DatagramSender& out);

private:
    class ServiceSender;

    // The handler thread (which the receive thread starts and joins) reads the socket and
    // handles what it read while it keeps up; while the socket has a backlog the receive
    // thread reads it into per-source queues and the handler serves them round by round.
    // One per socket (socket 0 is socket_, the others extraSockets_[i - 1]).
    void receiveLoop(UdpSocket& socket);
    void handleLoop(UdpSocket& socket, SourceQueues& queues);
    void timeoutWatcher();
    // The login answer 'g' to the registered site: `packet` as received, with the site's
    // public address, port and last-seen tick.
    void answerLogin(BasicPacket& packet, const PeerInfo& registered, DatagramSender& out);
    // The list to every site, and its repeat armed (kListRepeatAfterMs).
    void sendClientList(DatagramSender& out);
    // Timeout watcher: the armed repeat, when it is due.
    void repeatClientList();
    // A login 'e', or a keep-alive 'k' of a name that is not registered: a new name is
    // registered, answered with 'g' (the packet with its public address and the tick), logged
    // and listed to every site; a retry from the registered sender is answered again and gets
    // the list, to that site only; another address under a registered name, or a login while
    // the registry is full, gets no answer and sends no list.
    void onLogin(BasicPacket& packet, PeerInfo& peer, std::uint32_t sourceNet,
                 std::uint16_t sourcePort, DatagramSender& out);
    void sendRecordToAll(const PeerInfo& record, DatagramSender& out);

    // The dispatcher: the server's rows of the opcode rules (common/wire/opcode_rules.h: least
    // length and sender rule) with their handlers. handleDatagram() drops a datagram whose
    // opcode has no row, that is shorter than its kind needs, that needs the relay slots when
    // there are none, or whose sender breaks its rule, before any handler sees it.
    struct Inbound {
        Bytes datagram;       // as received
        BasicPacket& packet;  // its first 120 bytes, byte 31 of the name forced to NUL
        PeerInfo& peer;       // the sender's record, read from packet
        std::uint32_t sourceNet;
        std::uint16_t sourcePort;
        DatagramSender& out;
    };
    struct ServiceRow {
        const OpcodeRule* rule;  // Receiver::Server
        void (RendezvousService::*handler)(const Inbound&);
        bool needsRelay;  // 'r' and 'x': ignored without relay slots
        // 'p': the handler makes the sender check itself, in the registry operation that
        // also looks up the target (one lock instead of two).
        bool handlerChecksSender = false;
    };
    static const ServiceRow kServiceRows[];
    void onLoginPacket(const Inbound& in);
    void onLogout(const Inbound& in);
    void onKeepAlive(const Inbound& in);
    void onAddressReport(const Inbound& in);
    void onConnectRequest(const Inbound& in);
    void onPortEcho(const Inbound& in);
    void onRelayRequest(const Inbound& in);
    void onRelayRelease(const Inbound& in);

    ClientRegistry& registry_;
    MessageQueue& queue_;
    Clock& clock_;
    RelaySlots* const relay_;
    MemberProofs* members_ = nullptr;
    ServerStats stats_;
    // Closed community: at most one 'n' a second to an address whose login is refused.
    std::mutex refusalMutex_;
    std::unordered_map<std::uint32_t, Tick> refusedAt_;
    void refuseLogin(Bytes datagram, ProofVerdict verdict, std::uint32_t sourceNet,
                     std::uint16_t sourcePort, DatagramSender& out);
    bool closed() const;

    UdpSocket socket_;
    // With several threads: the other sockets on the same port, and their receive threads.
    std::size_t threadCount_ = 1;
    std::vector<UdpSocket> extraSockets_;
    std::vector<std::thread> extraThreads_;
    std::atomic<std::size_t> loopsRunning_{0};
    Event stop_{Event::Reset::Manual};       // ends the receive loops
    // Set with stop_ (before it), and read where stop_ would be looked at for every datagram
    // or read: an atomic that only stop() writes costs the threads no lock of a shared line.
    std::atomic<bool> stopping_{false};
    Event loopEnded_{Event::Reset::Manual};  // every receive loop has ended
    std::thread receiveThread_;
    std::thread watcherThread_;
    // The lists for changes, at least listGapMs_ apart (listMutex_ guards what follows; it is
    // held only to decide, never while sending): when the latest went out, whether its repeat
    // is still to go, and whether a change waits for the end of the gap after it (the watcher
    // sends that list).
    const std::uint32_t listGapMs_;  // kListGapMs; tests of other things set 0
    std::mutex listMutex_;
    bool listSent_ = false;
    Tick listSentAt_ = 0;
    int listRepeatsLeft_ = 0;  // kListRepeats after a list for a change
    bool listPending_ = false;
    // Sites added since the latest list, and the connect requests from them held until the
    // list with them has gone (a site ignores a request from a site its list does not show).
    // A list on its way is sent by one thread while the others handle datagrams, so the names
    // it was made for stay in sending_ until every list on its way has been sent: a request
    // from one of them that another thread handles meanwhile is held too, instead of
    // overtaking the list. All under listMutex_.
    struct HeldConnect {
        SiteName requester;
        Endpoint target;
        LinkSecretPacket packet;  // the first `length` bytes go
        std::size_t length;
    };
    std::vector<SiteName> unlisted_;
    std::vector<SiteName> sending_;
    int listsSending_ = 0;
    std::vector<HeldConnect> heldConnects_;
    // Whether unlisted_ or sending_ has a name: holdConnect's first look, without the lock.
    std::atomic<bool> holding_{false};
    // True when the request is held for the list with its requester (it goes right after it).
    bool holdConnect(const SiteName& requester, const Endpoint& target, Bytes packet);
    // The list that listGoesLocked() started, then the requests held for it, through the same
    // sender (listWent: those whose requester waits for no other list on its way).
    void sendListForChange(DatagramSender& out);
    void listWent(DatagramSender& out);
    // Whether a request from `requester` waits for a list (listMutex_ held).
    bool waitsForListLocked(const SiteName& requester) const;
    // Wakes the timeout watcher: a list waits for its gap's end, or the receive loop ended.
    Event watcherWake_{Event::Reset::Auto};
    // The tick at which the waiting list is due; nullopt when none waits.
    std::optional<Tick> pendingListDue();
    // Sends the waiting list when its gap has passed.
    void sendPendingList();
    // A list for a change goes now (listMutex_ held): the gap starts again, its repeat is armed,
    // nothing waits; the names it is for are on their way until listWent().
    void listGoesLocked(Tick now);
    // The registry's list to every site, through `out`. The list is read and sent under
    // listSendMutex_, so that of two lists sent by two threads the newer one reaches every
    // site last.
    void sendListTo(DatagramSender& out);
    // The list to one site (a login's retry), under listSendMutex_ as well.
    void sendListToOne(DatagramSender& out, const Endpoint& to);
    std::mutex listSendMutex_;
    // The round a handler thread is in (handleRound), kept by that thread (thread_local):
    // its sender, through which a list is only noted as due, whether one is, and the connect
    // requests forwarded and not yet told to the dialog. These go as one WM_CONNECT_FORWARDED
    // (wParam: the count) at the round's end, or before any other message of this thread to
    // the dialog, so that the log keeps its order: one message per round rather than a lock
    // and a wake of the dialog thread per request.
    struct Round;
    // The calling thread's round of this service through `out`, or null.
    Round* roundOf(const DatagramSender& out) const;
    // A message to the dialog from the handler: the forwarded count first, when there is one.
    void postToDialog(std::uint32_t id, std::intptr_t lParam, const PeerInfo& record);
    void tellForwarded();
};

}  // namespace brisel
