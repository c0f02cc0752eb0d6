#include "server/rendezvous_service.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "common/wire/datagram_sender.h"
#include "common/wire/packet.h"
#include "common/platform/udp_batch.h"
#include "common/platform/secure_random.h"
#include "server/member_proofs.h"
#include "server/relay_slots.h"
#include "server/server_messages.h"

namespace brisel {

namespace {

// The kinds whose list may wait for the end of a round (see handleRound).
bool foldsIntoRoundList(std::span<const std::uint8_t> datagram) {
    if (datagram.size() <= kOpcodeOffset) return true;  // dropped unread
    const auto opcode = static_cast<Opcode>(datagram[kOpcodeOffset]);
    return opcode == Opcode::Login || opcode == Opcode::Logout || opcode == Opcode::KeepAlive;
}

}  // namespace

class RendezvousService::ServiceSender final : public DatagramSender {
public:
    ServiceSender(UdpSocket& socket, ServerStats& stats, MemberProofs* members)
        : socket_(socket), stats_(stats), members_(members) {}
    ~ServiceSender() override { flush(); }
    // Single datagrams (answers, forwarded connect requests) are gathered and go out together
    // with flush(); the receive loop flushes after each batch it took. In a closed community
    // each one carries its proof for the member at the destination (nothing goes to an
    // endpoint no member was proven at), except a refused login's 'n'.
    void sendTo(std::uint32_t addressNet, std::uint16_t port, Bytes datagram) override {
        if (proving(datagram)) {
            proven_.resize(datagram.size() + kProofSize);
            const std::size_t length = members_->prove({addressNet, port}, datagram, proven_);
            if (length == 0) return;
            datagram = Bytes(proven_.data(), length);
        }
        stats_.countSent(pending_.queue(socket_, addressNet, port, datagram));
    }
    // Batched: many datagrams per system call, after those gathered before (proven: one by one,
    // each with its member's proof).
    void sendToEach(std::span<const UdpEndpoint> destinations, Bytes datagram) override {
        flush();
        if (proving(datagram)) {
            for (const UdpEndpoint& to : destinations) sendTo(to.addressNet, to.port, datagram);
            flush();
            return;
        }
        stats_.countSent(brisel::sendToEach(socket_, destinations, datagram));
    }
    void flush() { stats_.countSent(pending_.flush(socket_)); }

private:
    bool proving(Bytes datagram) const {
        if (members_ == nullptr || !members_->closed()) return false;
        return datagram.size() <= kOpcodeOffset ||
               datagram[kOpcodeOffset] != static_cast<std::uint8_t>(Opcode::LoginRefused);
    }

    UdpSocket& socket_;
    ServerStats& stats_;
    MemberProofs* const members_;
    std::vector<std::uint8_t> proven_;
    UdpSendBatch pending_{kServiceReceiveBatch, kServiceReceiveBufferSize};
};

bool RendezvousService::closed() const {
    return members_ != nullptr && members_->closed();
}

RendezvousService::RendezvousService(ClientRegistry& registry, MessageQueue& queue, Clock& clock,
                                     RelaySlots* relay, std::uint32_t listGapMs)
    : registry_(registry), queue_(queue), clock_(clock), relay_(relay), listGapMs_(listGapMs) {}

RendezvousService::~RendezvousService() {
    stop();
}

std::size_t defaultServiceThreads() {
    const std::size_t cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores, 1, kMaxServiceThreads);
}

void RendezvousService::setThreadCount(std::size_t threads) {
    if (isRunning()) return;
    threadCount_ = std::clamp<std::size_t>(threads, 1, kMaxServiceThreads);
}

namespace {

// One service socket bound to any address at `port`; with `shared`, SO_REUSEPORT first, so
// that the service's other sockets may bind the same port.
SocketStatus openServiceSocket(UdpSocket& socket, std::uint16_t port, bool shared,
                               int bufferBytes) {
    if (SocketStatus s = socket.open(); !s) return s;
    if (shared) {
        if (SocketStatus s = setReusePort(socket); !s) return s;
    }
    if (SocketStatus s = socket.bind(0, port); !s) return s;
    // Logins that arrive while a list goes out wait here instead of being dropped (best effort:
    // the kernel caps the size).
    setReceiveBufferSize(socket, bufferBytes);
    return {};
}

}  // namespace

SocketStatus RendezvousService::start(std::uint16_t port) {
    if (isRunning()) return {};
    const std::size_t threads = threadCount_;
    const bool shared = threads > 1;
    if (shared && port != 0) {
        // A port another program holds is refused as with one socket (SO_REUSEPORT alone would
        // let this service join a group of another program of the same user).
        UdpSocket probe;
        if (SocketStatus s = probe.open(); !s) return s;
        if (SocketStatus s = probe.bind(0, port); !s) return s;
    }
    const int bufferBytes = kServiceSocketBufferBytes;
    UdpSocket socket;
    if (SocketStatus s = openServiceSocket(socket, port, shared, bufferBytes); !s) return s;
    std::vector<UdpSocket> extra(threads - 1);
    for (UdpSocket& other : extra) {
        if (SocketStatus s = openServiceSocket(other, socket.localPort(), shared, bufferBytes); !s)
            return s;
    }
    socket_ = std::move(socket);
    extraSockets_ = std::move(extra);
    stopping_.store(false);
    stop_.reset();
    loopEnded_.reset();
    loopsRunning_.store(threads);
    receiveThread_ = std::thread([this] { receiveLoop(socket_); });
    extraThreads_.reserve(extraSockets_.size());
    for (UdpSocket& other : extraSockets_) {
        extraThreads_.emplace_back([this, &other] { receiveLoop(other); });
    }
    watcherThread_ = std::thread([this] { timeoutWatcher(); });
    return {};
}

void RendezvousService::stop() {
    if (!isRunning()) return;
    stopping_.store(true);
    stop_.set();
    if (receiveThread_.joinable()) receiveThread_.join();
    for (std::thread& t : extraThreads_) {
        if (t.joinable()) t.join();
    }
    extraThreads_.clear();
    if (watcherThread_.joinable()) watcherThread_.join();
    extraSockets_.clear();
    socket_.close();
}

namespace {

// The datagrams of one read, without those longer than a slot (skipped), in arrival order.
void collect(const UdpReceiveBatch& batch, std::vector<SourceQueues::Datagram>& into) {
    into.clear();
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const UdpReceiveBatch::Datagram& d = batch[i];
        if (!d.truncated) into.push_back({d.bytes, d.sourceAddressNet, d.sourcePort});
    }
}

bool isFull(const UdpReceiveBatch& batch, std::size_t capacity) {
    return batch.size() == capacity;
}

// A read that brought at least this many datagrams is followed by one that does not wait first.
constexpr std::size_t kReadAtOnceAfter = 32;

// Reads the socket as UdpReceiveBatch::receive does. After a read that brought several
// datagrams it first takes what waits without the wait (under load the socket seldom runs dry,
// and the wait is a system call of its own, and its wake-up); it waits when nothing is there,
// and whenever the service is stopping, so that the stop is seen.
ReceiveStatus readSocket(UdpReceiveBatch& batch, UdpSocket& socket, Event& stop,
                         const std::atomic<bool>& stopping) {
    if (batch.size() >= kReadAtOnceAfter && !stopping.load(std::memory_order_relaxed)) {
        const ReceiveStatus status = batch.receiveNow(socket);
        if (status != ReceiveStatus::Received || batch.size() > 0) return status;
    }
    return batch.receive(socket, stop);
}

}  // namespace

void RendezvousService::receiveLoop(UdpSocket& socket) {
    // Every datagram waiting is taken with one call, each in its own 1024-byte slot (a longer
    // one is skipped). The handler thread reads while it keeps up; this thread reads into the
    // per-source queues while the socket has a backlog (see SourceQueues).
    // The bound on what waits is the service's: each socket's queues hold their share of it.
    const std::size_t sockets = 1 + extraSockets_.size();
    SourceQueues queues({.perSource = kServiceSourceQueue,
                         .total = std::max(kServiceQueuedDatagrams / sockets,
                                           kServiceQueuedLeast),
                         .slotSize = kServiceReceiveBufferSize,
                         .budget = kServiceSourceBudget});
    std::thread handler([this, &socket, &queues] { handleLoop(socket, queues); });
    UdpReceiveBatch batch(kServiceReceiveBatch, kServiceReceiveBufferSize);
    std::vector<SourceQueues::Datagram> taken;
    taken.reserve(kServiceReceiveBatch);
    bool stopped = false;
    while (!stopped && queues.waitForQueueing()) {
        for (;;) {
            // While the queues have no room for a whole read, what arrives waits in the socket.
            if (!queues.waitForRoom(kServiceReceiveBatch)) {
                stopped = true;
                break;
            }
            const ReceiveStatus status = readSocket(batch, socket, stop_, stopping_);
            stopped = status == ReceiveStatus::Interrupted;
            if (stopped) break;
            // Any other failure (an error report left by an earlier send, say) skips this one.
            if (status != ReceiveStatus::Received) continue;
            collect(batch, taken);
            queues.push(taken);
            // The socket drained and little waits: the handler reads again.
            if (!isFull(batch, kServiceReceiveBatch) && queues.handBack(kServiceHandBackAt)) break;
        }
    }
    queues.close();
    handler.join();
    // The last loop to end tells the watcher.
    if (loopsRunning_.fetch_sub(1) == 1) {
        loopEnded_.set();
        watcherWake_.set();
    }
}

void RendezvousService::handleLoop(UdpSocket& socket, SourceQueues& queues) {
    // Each datagram is handled as if received alone, in the order the round gives; the answers
    // of a round go out together. A read of its own is one round, unless it goes to the queues.
    SourceQueues::Round round;
    ServiceSender out(socket, stats_, members_);
    UdpReceiveBatch batch(kServiceHandlerReadBatch, kServiceReceiveBufferSize);
    std::vector<SourceQueues::Datagram> read;
    read.reserve(kServiceHandlerReadBatch);
    for (;;) {
        const ReceiveStatus status = readSocket(batch, socket, stop_, stopping_);
        if (status == ReceiveStatus::Interrupted) break;
        if (status != ReceiveStatus::Received) continue;
        collect(batch, read);
        // A read that came back full (more was waiting), or in which one source has more than
        // its budget of a round: the receive thread drains the socket into the queues from now
        // on, this read goes there first, and this thread serves the queues in rounds until it
        // reads again.
        if (!isFull(batch, kServiceHandlerReadBatch) && !queues.overBudget(read)) {
            handleRound(read, out);
            out.flush();
            continue;
        }
        queues.push(read);
        queues.startQueueing();
        for (;;) {
            const SourceQueues::Next next = queues.next(round);
            if (next == SourceQueues::Next::Closed) return;
            if (next == SourceQueues::Next::Read) break;
            handleRound(round.datagrams(), out);
            out.flush();
        }
    }
    queues.close();
}

struct RendezvousService::Round {
    const RendezvousService* service = nullptr;
    DatagramSender* out = nullptr;  // null while the round's list goes out
    bool listDue = false;
    std::intptr_t forwarded = 0;
};

namespace {
// The round the calling thread is in (each handler thread has its own).
thread_local void* tRound = nullptr;
}  // namespace

RendezvousService::Round* RendezvousService::roundOf(const DatagramSender& out) const {
    auto* round = static_cast<Round*>(tRound);
    if (round == nullptr || round->service != this || round->out != &out) return nullptr;
    return round;
}

void RendezvousService::handleRound(std::span<const SourceQueues::Datagram> round,
                                    DatagramSender& out) {
    Round state{this, &out};
    void* const outer = std::exchange(tRound, &state);
    for (const SourceQueues::Datagram& d : round) {
        if (stopping_.load(std::memory_order_relaxed)) break;
        // Only logins, logouts and keep-alives fold their lists into the round's one. Anything
        // else (a connect request, say) may name a site that just logged in: the list that
        // shows it leaves first, as it would without rounds.
        if (state.listDue && !foldsIntoRoundList(d.bytes)) {
            state.listDue = false;
            state.out = nullptr;
            sendClientList(out);
            state.out = &out;
        }
        handleDatagram(d.bytes, d.sourceAddressNet, d.sourcePort, out);
    }
    state.out = nullptr;
    if (state.listDue) sendClientList(out);
    tellForwarded();
    tRound = outer;
}

void RendezvousService::tellForwarded() {
    auto* round = static_cast<Round*>(tRound);
    if (round == nullptr || round->service != this || round->forwarded == 0) return;
    queue_.post(WM_CONNECT_FORWARDED, std::exchange(round->forwarded, 0));
}

void RendezvousService::postToDialog(std::uint32_t id, std::intptr_t lParam,
                                     const PeerInfo& record) {
    tellForwarded();
    queue_.post(id, 0, lParam, record);
}

void RendezvousService::timeoutWatcher() {
    // A pass every kTimeoutWatcherPeriodMs; in between, a list that waits for the end of its
    // gap goes out when the gap has passed.
    Tick nextPass = clock_.tickMs() + kTimeoutWatcherPeriodMs;
    for (;;) {
        const Tick now = clock_.tickMs();
        Tick until = nextPass;
        if (const std::optional<Tick> due = pendingListDue()) {
            if (ageAt(*due, now) < ageAt(nextPass, now)) until = *due;
        }
        clock_.waitUntil(watcherWake_, until);
        if (loopEnded_.isSet()) break;
        sendPendingList();
        if (ageAt(nextPass, clock_.tickMs()) > 0) continue;
        if (relay_ != nullptr) {
            ServiceSender out(socket_, stats_, members_);
            relay_->repeatAnswers(clock_.tickMs(), out);
        }
        const std::vector<PeerInfo> removed = registry_.removeTimedOut(clock_.tickMs());
        if (relay_ != nullptr && !removed.empty()) {
            ServiceSender out(socket_, stats_, members_);
            for (const PeerInfo& record : removed) relay_->siteLeft(record.name, out);
        }
        // A pass that drops sites brings a new list (the dialog sends it), repeated later.
        if (removed.empty()) repeatClientList();
        stats_.countTimeouts(removed.size());
        for (const PeerInfo& record : removed) {
            queue_.post(WM_CLIENT_LOGOUT, 0, kLogoutByTimeout, record);
        }
        nextPass = clock_.tickMs() + kTimeoutWatcherPeriodMs;
    }
}

// The handler of each kind the service acts on. Who may send it and the least length it needs
// are its row of the opcode rules; every code without a row is ignored.
namespace {
constexpr const OpcodeRule* serverRule(Opcode opcode) {
    return &ruleOf(opcode, Receiver::Server);
}
}  // namespace

constinit const RendezvousService::ServiceRow RendezvousService::kServiceRows[] = {
    {serverRule(Opcode::Login), &RendezvousService::onLoginPacket, false, false},
    {serverRule(Opcode::Logout), &RendezvousService::onLogout, false, false},
    {serverRule(Opcode::KeepAlive), &RendezvousService::onKeepAlive, false, false},
    {serverRule(Opcode::AddressReport), &RendezvousService::onAddressReport, false, false},
    {serverRule(Opcode::ConnectRequest), &RendezvousService::onConnectRequest, false, true},
    {serverRule(Opcode::PortEcho), &RendezvousService::onPortEcho, false, false},
    {serverRule(Opcode::RelayRequest), &RendezvousService::onRelayRequest, true, false},
    {serverRule(Opcode::RelayRelease), &RendezvousService::onRelayRelease, true, false},
};

void RendezvousService::handleDatagram(Bytes datagram, std::uint32_t sourceNet,
                                       std::uint16_t sourcePort, DatagramSender& out) {
    stats_.countReceived();
    if (closed()) {
        // A closed community: nothing is taken without its member's proof; only a refused
        // login is told why.
        const MemberProofs::Opened opened =
            members_->open(datagram, sourceNet, sourcePort, realTimeUs());
        if (opened.verdict != ProofVerdict::Proven) {
            stats_.countUnproven();
            // A replay is answered with nothing at all.
            if (opened.verdict == ProofVerdict::Replayed) return;
            return refuseLogin(datagram, opened.verdict, sourceNet, sourcePort, out);
        }
        datagram = opened.body;
    }
    const std::optional<PacketHeader> header = check(datagram);
    if (!header) return stats_.countMalformed();
    // The packet as received, with byte 31 of its name forced to NUL.
    BasicPacket packet{};
    std::copy_n(datagram.begin(), kBasicPacketSize, packet.begin());
    packet[kNameLastByteOffset] = 0;
    std::optional<PeerInfo> peer = readPeerInfo(packet);
    if (!peer) return stats_.countMalformed();

    const auto row =
        std::find_if(std::begin(kServiceRows), std::end(kServiceRows),
                     [&](const ServiceRow& r) { return r.rule->opcode == header->opcode; });
    if (row == std::end(kServiceRows)) return;
    if (datagram.size() < row->rule->leastLength()) return;
    if (row->needsRelay && relay_ == nullptr) return;
    // The sender check. A keep-alive's (RegisteredSiteOrNewName) is made by the registry's
    // keepAlive() in the same lock as the refresh, a connect request's by connectLookup() in
    // the same lock as the target's lookup; the operations of the other kinds check once more
    // in theirs.
    if (row->rule->sender == SenderRule::RegisteredSite && !row->handlerChecksSender &&
        !registry_.isRegisteredSender(peer->name, sourceNet)) {
        return stats_.countRefused();
    }
    (this->*row->handler)(Inbound{datagram, packet, *peer, sourceNet, sourcePort, out});
}

void RendezvousService::onLoginPacket(const Inbound& in) {
    onLogin(in.packet, in.peer, in.sourceNet, in.sourcePort, in.out);
}

void RendezvousService::onLogout(const Inbound& in) {
    const std::optional<PeerInfo> removed = registry_.logout(in.peer.name, in.sourceNet);
    if (!removed) return stats_.countRefused();
    stats_.countLogout();
    // Its relay slots go back at once; the other site of each stops.
    if (relay_ != nullptr) relay_->siteLeft(removed->name, in.out);
    sendClientList(in.out);
    postToDialog(WM_CLIENT_LOGOUT, kLogoutByClient, *removed);
}

void RendezvousService::onKeepAlive(const Inbound& in) {
    const PeerInfo& peer = in.peer;
    const ClientRegistry::KeepAliveResult result =
        registry_.keepAlive(peer, in.sourceNet, in.sourcePort, clock_.tickMs());
    if (result.nameKnown && !result.found) stats_.countRefused();
    if (result.peerPortChanged) postToDialog(WM_PEER_PORT, 0, *result.peerPortChanged);
    // A site this server does not know (it timed out during an outage, or this server
    // restarted) comes back with its keep-alive, which carries its whole record: it is
    // registered as its login would be. A registered name from another address is not
    // taken over.
    if (!result.nameKnown) {
        onLogin(in.packet, in.peer, in.sourceNet, in.sourcePort, in.out);
        // Relayed routes with it follow it (its router may have a new mapping).
        if (relay_ != nullptr && registry_.find(peer.name)) relay_->siteMoved(peer.name);
    } else if (result.publicPortChanged) {
        // The site's router mapped it to a new public port: the site learns it from a
        // login answer, and every site gets the list with it, so that direct links to
        // the site can be made again; relayed routes with it follow it.
        answerLogin(in.packet, *result.publicPortChanged, in.out);
        sendClientList(in.out);
        if (relay_ != nullptr) relay_->siteMoved(peer.name);
    }
}

void RendezvousService::onAddressReport(const Inbound& in) {
    const std::optional<PeerInfo> updated = registry_.reportAddress(in.peer, in.sourceNet);
    if (!updated) return stats_.countRefused();
    sendRecordToAll(*updated, in.out);
    postToDialog(WM_PEER_PORT, 0, *updated);
}

void RendezvousService::onPortEcho(const Inbound& in) {
    // A registered site asks from a new local port where this server sees it: the packet goes
    // back to its source, of the same size, with that source as its public address and port.
    // Nothing is stored (client/port_prediction.h).
    putIpv4(in.packet, inPacket(peer_info_offset::kPublicAddress), in.sourceNet);
    putU16Le(in.packet, inPacket(peer_info_offset::kPublicPort), in.sourcePort);
    in.out.sendTo(in.sourceNet, in.sourcePort, in.packet);
}

void RendezvousService::onConnectRequest(const Inbound& in) {
    // The sender check (a refusal counted as before any other check) and the target's public
    // address, under one shared lock.
    const std::optional<SiteName> targetName = readTargetName(in.datagram);
    if (!targetName) {
        if (!registry_.isRegisteredSender(in.peer.name, in.sourceNet)) stats_.countRefused();
        return;
    }
    const ClientRegistry::ConnectLookup found =
        registry_.connectLookup(in.peer.name, in.sourceNet, *targetName, closed());
    if (!found.senderRegistered) return stats_.countRefused();
    if (!found.target) return;
    const Endpoint to = *found.target;
    LinkSecretPacket forward{};
    std::copy(in.packet.begin(), in.packet.end(), forward.begin());
    std::size_t length = in.packet.size();
    if (const std::optional<PeerInfo>& target = found.record) {
        // A closed community (the target's whole record came with the sender check): the
        // link's secret goes to the target sealed under its key, after the request. The
        // requester drew it and sent it sealed for the server; a request without one (a site of
        // an earlier version) gets a fresh one, sealed for it too in a 'j' naming the target.
        std::optional<SealedSecret> forRequester;
        std::optional<SealedSecret> forTarget;
        if (const std::optional<Bytes> own = readRequestersSecret(in.datagram)) {
            forTarget = members_->reseal(in.peer.name, target->name, *own);
            if (!forTarget) return stats_.countRefused();
        } else {
            Secret secret = batchedSecret();
            forTarget = members_->sealFor(target->name, secret);
            forRequester = members_->sealFor(in.peer.name, secret);
            sodium_memzero(secret.data(), secret.size());
            if (!forTarget || !forRequester) return;
        }
        forward = withSealedSecret(in.packet, *forTarget);
        length = forward.size();
        if (forRequester) {
            in.out.sendTo(in.sourceNet, in.sourcePort,
                          build(Opcode::LinkSecret, 0, *target, *forRequester));
        }
    }
    const Bytes forwarded(forward.data(), length);
    if (!holdConnect(in.peer.name, to, forwarded)) in.out.sendTo(to.addressNet, to.port, forwarded);
    stats_.countConnectForwarded();
    if (Round* round = roundOf(in.out)) {
        ++round->forwarded;  // told at the round's end
    } else {
        queue_.post(WM_CONNECT_FORWARDED, 1);
    }
}

void RendezvousService::onRelayRequest(const Inbound& in) {
    if (!relay_->onRelayRequest(in.datagram, in.peer.name, in.out)) stats_.countRefused();
}

void RendezvousService::onRelayRelease(const Inbound& in) {
    relay_->onRelayRelease(in.datagram, in.peer.name, in.out);
}

void RendezvousService::onLogin(BasicPacket& packet, PeerInfo& peer, std::uint32_t sourceNet,
                                std::uint16_t sourcePort, DatagramSender& out) {
    const Tick now = clock_.tickMs();
    peer.publicAddress = sourceNet;
    peer.publicPort = sourcePort;
    peer.lastSeen = now;
    const ClientRegistry::LoginResult result = registry_.login(peer);
    if (result == ClientRegistry::LoginResult::Duplicate) stats_.countRefused();
    if (result == ClientRegistry::LoginResult::TooManyNames ||
        result == ClientRegistry::LoginResult::TooFast) {
        stats_.countRefused();
        stats_.countLoginLimited();
    }
    if (result == ClientRegistry::LoginResult::Added ||
        result == ClientRegistry::LoginResult::Retry) {
        answerLogin(packet, peer, out);
    }
    if (result == ClientRegistry::LoginResult::Retry) {
        // The other sites have the list with this site already; only the retrying one may have
        // lost it.
        sendListToOne(out, Endpoint{sourceNet, sourcePort});
        return;
    }
    if (result != ClientRegistry::LoginResult::Added) {
        // A refused login (a name taken from another address, or a full registry) changes no
        // list, and the sender is not among those the list goes to: nothing to send. (Sending
        // the unchanged list to every site would let anyone make the server send the whole
        // list to every site with one forged datagram.)
        return;
    }
    stats_.countLogin();
    postToDialog(WM_CLIENT_LOGIN, 0, peer);
    {
        std::lock_guard lock(listMutex_);
        unlisted_.push_back(peer.name);
        holding_.store(true, std::memory_order_release);
    }
    sendClientList(out);
}

void RendezvousService::answerLogin(BasicPacket& packet, const PeerInfo& registered,
                                    DatagramSender& out) {
    // The answer: the packet as received, with the site's public address and the tick.
    putIpv4(packet, inPacket(peer_info_offset::kPublicAddress), registered.publicAddress);
    putU16Le(packet, inPacket(peer_info_offset::kPublicPort), registered.publicPort);
    putU32Le(packet, inPacket(peer_info_offset::kLastSeen), registered.lastSeen);
    packet[kOpcodeOffset] = static_cast<std::uint8_t>(Opcode::LoginAccepted);
    out.sendTo(registered.publicAddress, registered.publicPort, packet);
}

void RendezvousService::sendClientList(DatagramSender& out) {
    if (Round* round = roundOf(out)) {
        round->listDue = true;  // goes out at the end of the round
        return;
    }
    const Tick now = clock_.tickMs();
    bool deferred = false;
    bool wake = false;
    {
        std::lock_guard lock(listMutex_);
        if (listSent_ && ageAt(now, listSentAt_) < listGapMs_) {
            // Within the gap after the latest list: this change goes with the list at its end.
            deferred = true;
            wake = !listPending_;
            listPending_ = true;
        } else {
            listGoesLocked(now);
        }
    }
    if (wake) watcherWake_.set();
    if (deferred) return;
    sendListForChange(out);
}

void RendezvousService::listGoesLocked(Tick now) {
    listSent_ = true;
    listSentAt_ = now;
    listRepeatsLeft_ = kListRepeats;
    listPending_ = false;
    sending_.insert(sending_.end(), unlisted_.begin(), unlisted_.end());
    unlisted_.clear();
    ++listsSending_;
}

bool RendezvousService::waitsForListLocked(const SiteName& requester) const {
    const auto named = [&](const std::vector<SiteName>& names) {
        return std::find(names.begin(), names.end(), requester) != names.end();
    };
    return (listPending_ && named(unlisted_)) || named(sending_);
}

void RendezvousService::sendListForChange(DatagramSender& out) {
    sendListTo(out);
    listWent(out);
}

void RendezvousService::listWent(DatagramSender& out) {
    std::vector<HeldConnect> going;
    {
        std::lock_guard lock(listMutex_);
        if (--listsSending_ == 0) sending_.clear();
        // In the order they came, those whose requester waits for no list any more.
        const auto waiting = std::stable_partition(
            heldConnects_.begin(), heldConnects_.end(),
            [&](const HeldConnect& c) { return waitsForListLocked(c.requester); });
        going.assign(waiting, heldConnects_.end());
        heldConnects_.erase(waiting, heldConnects_.end());
        holding_.store(!unlisted_.empty() || !sending_.empty(), std::memory_order_release);
    }
    for (const HeldConnect& c : going) {
        out.sendTo(c.target.addressNet, c.target.port, Bytes(c.packet.data(), c.length));
    }
}

void RendezvousService::sendListTo(DatagramSender& out) {
    std::lock_guard lock(listSendMutex_);
    const ClientListBroadcast list = registry_.clientList();
    out.sendToEach(list.destinations, list.datagram);
}

void RendezvousService::sendListToOne(DatagramSender& out, const Endpoint& to) {
    std::lock_guard lock(listSendMutex_);
    const ClientListBroadcast list = registry_.clientList();
    out.sendToEach(std::span<const Endpoint>(&to, 1), list.datagram);
}

std::optional<Tick> RendezvousService::pendingListDue() {
    std::lock_guard lock(listMutex_);
    if (!listPending_) return std::nullopt;
    return listSentAt_ + listGapMs_;
}

void RendezvousService::sendPendingList() {
    const Tick now = clock_.tickMs();
    {
        std::lock_guard lock(listMutex_);
        if (!listPending_ || ageAt(now, listSentAt_) < listGapMs_) return;
        listGoesLocked(now);
    }
    ServiceSender out(socket_, stats_, members_);
    sendListForChange(out);
}

bool RendezvousService::holdConnect(const SiteName& requester, const Endpoint& target,
                                    Bytes packet) {
    // Every connect request passes here: while no site waits for a list, no lock is taken.
    if (!holding_.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(listMutex_);
    if (heldConnects_.size() >= kMaxHeldConnects || !waitsForListLocked(requester)) return false;
    HeldConnect held{requester, target, {}, std::min(packet.size(), kLinkSecretPacketSize)};
    std::copy_n(packet.begin(), held.length, held.packet.begin());
    heldConnects_.push_back(held);
    return true;
}

void RendezvousService::repeatClientList() {
    {
        std::lock_guard lock(listMutex_);
        if (listRepeatsLeft_ == 0 || listPending_ ||
            ticksSince(clock_.tickMs(), listSentAt_) < kListRepeatAfterMs) {
            return;
        }
        --listRepeatsLeft_;
    }
    ServiceSender out(socket_, stats_, members_);
    sendListTo(out);
}

void RendezvousService::broadcastClientList() {
    if (!isRunning()) return;
    ServiceSender out(socket_, stats_, members_);
    sendClientList(out);
}

void RendezvousService::sendRecordToAll(const PeerInfo& record) {
    if (!isRunning()) return;
    ServiceSender out(socket_, stats_, members_);
    sendRecordToAll(record, out);
}

std::optional<PeerInfo> RendezvousService::dropSite(const SiteName& name) {
    const std::optional<PeerInfo> record = registry_.find(name);
    if (!record) return std::nullopt;
    const std::optional<PeerInfo> removed = registry_.logout(name, record->publicAddress);
    if (!removed) return std::nullopt;
    if (!isRunning()) return removed;
    ServiceSender out(socket_, stats_, members_);
    if (relay_ != nullptr) relay_->siteLeft(name, out);
    sendClientList(out);
    return removed;
}

void RendezvousService::sendRecordToAll(const PeerInfo& record, DatagramSender& out) {
    const BasicPacket packet = build(Opcode::AddressReport, 0, record);
    out.sendToEach(registry_.destinations(), packet);
}

void RendezvousService::refuseLogin(Bytes datagram, ProofVerdict verdict, std::uint32_t sourceNet,
                                    std::uint16_t sourcePort, DatagramSender& out) {
    // Only a login is answered (and any datagram of a revoked member proven under its old
    // key, so that its site learns it), with no more bytes than it had, at most once a second
    // to an address, and with nothing but its own name and the reason.
    const std::optional<PacketHeader> header = check(datagram);
    const bool provenRevoked = verdict == ProofVerdict::RevokedProven;
    if (!header || (header->opcode != Opcode::Login && !provenRevoked)) return;
    const std::optional<PeerInfo> login = readPeerInfo(datagram);
    if (!login) return;
    const Tick now = clock_.tickMs();
    {
        std::lock_guard lock(refusalMutex_);
        const auto at = refusedAt_.find(sourceNet);
        if (at != refusedAt_.end() && ageAt(now, at->second) < 1000) return;
        if (refusedAt_.size() >= kMaxLoginWindows) refusedAt_.clear();
        refusedAt_[sourceNet] = now;
    }
    PeerInfo named;
    named.name = login->name;
    if (provenRevoked) {
        const BasicPacket told =
            build(Opcode::LoginRefused, static_cast<std::uint8_t>(ProofVerdict::Revoked), named);
        std::array<std::uint8_t, kBasicPacketSize + kProofSize> proven{};
        const std::size_t length = members_->proveForRevoked(login->name, told, proven);
        if (length != 0) out.sendTo(sourceNet, sourcePort, Bytes(proven.data(), length));
        return;
    }
    out.sendTo(sourceNet, sourcePort,
               build(Opcode::LoginRefused, static_cast<std::uint8_t>(verdict), named));
}

}  // namespace brisel
