/*
 * Hands out the relay device's slots and channels to routes between two sites and takes them back.
 * A request reserves a slot, writes its receive side, starts a listener thread on the slot's port
 * and answers the sites; the receiver's opening then reaches the dialog as WM_RELAY_OPENED, which
 * sets the transmit side. A release marks the slot, and WM_RELAY_RELEASE later clears the device
 * and frees it. The table, the port map and the device are shared under mutex_, which is let go
 * before device writes, sends, file writes and joins. Generations tell a late listener that its
 * slot changed hands.
 */
#include "server/relay_slots.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "common/wire/field_text.h"
#include "common/wire/ipv4_address.h"
#include "common/wire/packet.h"
#include "common/services/device_writes.h"
#include "server/server_messages.h"

namespace brisel {

// RelaySlot, RelaySlotTable -------------------------------------------------------------------

struct RelayListener {
    RelayListener(std::size_t s, std::uint16_t p, std::uint64_t g)
        : slot(s), port(p), generation(g) {}

    // Set once at construction, so the thread reads them without the relay lock. The generation
    // ties the listener to one reservation of the slot.
    const std::size_t slot;
    const std::uint16_t port;
    const std::uint64_t generation;
    UdpSocket socket;  // bound before the thread starts; used by the thread only
    Event stop{Event::Reset::Manual};
    std::thread thread;
    // Set (under the relay lock) when an opening was accepted, before WM_RELAY_OPENED is sent.
    bool reported = false;
    // Set by the thread as its last step; read under the relay lock.
    bool finished = false;
};

RelaySlot::RelaySlot() = default;
RelaySlot::~RelaySlot() = default;

std::span<const std::uint8_t> RelaySlot::channels() const {
    return std::span(record.txChannels.data(),
                     std::min<std::size_t>(record.txChannelCount, record.txChannels.size()));
}

// A slot's port is set here once and clearReservation leaves it alone, so slot and port convert by
// plain addition: base + 3 belongs to slot 3 for the whole life of the table.
RelaySlotTable::RelaySlotTable(std::uint16_t portBase) {
    for (std::size_t i = 0; i < kRelaySlotCount; ++i) {
        slots_[i].port = static_cast<std::uint16_t>(portBase + i);
    }
}

std::uint32_t RelaySlotTable::slotMask() const {
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < kRelaySlotCount; ++i) {
        if (slots_[i].inUse()) mask |= std::uint32_t{1} << i;
    }
    return mask;
}

// Channel c is bit c - 1, so channels 5 and 6 give 0x30. The range test keeps a channel 0 from
// becoming a shift out of range.
std::uint32_t RelaySlotTable::channelMask() const {
    std::uint32_t mask = 0;
    for (const RelaySlot& s : slots_) {
        if (!s.inUse()) continue;
        for (const unsigned channel : s.channels()) {
            if (channel >= 1 && channel <= kRelayChannelCount) {
                mask |= std::uint32_t{1} << (channel - 1);
            }
        }
    }
    return mask;
}

// Takes the lowest free slot and the lowest free channels. Both searches end before the table is
// touched, so a refusal (no slot, too few channels, a count of 0 or above the list's size) changes
// nothing.
std::optional<std::size_t> RelaySlotTable::reserve(const CRouteInfo& request,
                                                   std::size_t usableChannels) {
    const std::size_t n = request.txChannelCount;
    if (n == 0 || n > request.txChannels.size()) return std::nullopt;

    std::size_t slot = kRelaySlotCount;
    for (std::size_t i = 0; i < kRelaySlotCount; ++i) {
        if (!slots_[i].inUse()) {
            slot = i;
            break;
        }
    }
    if (slot == kRelaySlotCount) return std::nullopt;

    const std::uint32_t inUse = channelMask();
    std::array<std::uint8_t, 8> channels{};
    std::size_t found = 0;
    const std::size_t usable = std::min(usableChannels, kRelayChannelCount);
    // With channels 1, 2 and 4 in use the mask is 0xB; a request for two channels skips j = 0, 1
    // and 3 and gets channels 3 and 5.
    for (std::size_t j = 0; j < usable && found < n; ++j) {
        if (((inUse >> j) & 1) == 0) channels[found++] = static_cast<std::uint8_t>(j + 1);
    }
    if (found < n) return std::nullopt;

    // The slot keeps the request with the transmit channels replaced by the relay's own, and 0
    // after the last one. The transmitter's own channels live on only in `answers.request`.
    CRouteInfo record = request;
    std::copy(channels.begin(), channels.end(), record.txChannels.begin());
    RelaySlot& s = slots_[slot];
    clearReservation(s);
    s.state = RelaySlotState::Reserved;
    s.owner = {request.txName, request.rxName};
    s.record = record;
    // A new number for each reservation, so work begun for an earlier one can tell. 0 is kept for
    // a slot without a reservation, as clearReservation sets it.
    s.generation = ++nextGeneration_;
    s.released.reset();
    return slot;
}

// Takes a stored slot under its old number, with the relay channels already in the record. All
// tests come before the first change, so a refused record leaves the table as it was.
bool RelaySlotTable::restore(std::size_t slot, const CRouteInfo& record,
                             std::uint16_t openedPort) {
    const std::size_t n = record.txChannelCount;
    if (slot >= kRelaySlotCount || inUse(slot) || n == 0 || n > record.txChannels.size()) {
        return false;
    }
    const std::uint32_t inUse = channelMask();
    // Collects the record's own channels, so that a list such as 5/5 is refused on its second
    // pass, just like a channel that another slot holds.
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const unsigned channel = record.txChannels[k];
        if (channel < 1 || channel > kRelayChannelCount) return false;
        const std::uint32_t bit = std::uint32_t{1} << (channel - 1);
        if (((inUse | bits) & bit) != 0) return false;
        bits |= bit;
    }
    RelaySlot& s = slots_[slot];
    clearReservation(s);
    s.state = RelaySlotState::Reserved;
    s.owner = {record.txName, record.rxName};
    s.record = record;
    s.generation = ++nextGeneration_;
    s.released.reset();
    open(slot, openedPort);
    return true;
}

// A slot being released keeps that state and only notes the port, so a late opening cannot bring
// it back to relaying.
void RelaySlotTable::open(std::size_t slot, std::uint16_t port) {
    RelaySlot& s = slots_.at(slot);
    if (!s.inUse()) return;
    s.openedPort = port;
    if (s.state != RelaySlotState::Releasing) {
        s.state = port != 0 ? RelaySlotState::Relaying : RelaySlotState::Reserved;
    }
}

// The slot and its channels stay taken until release(), so nobody gets them while the device still
// has the old registers. The copy in `released` lets a repeated release be answered after the
// record is cleared, and answers are no longer repeated.
void RelaySlotTable::beginRelease(std::size_t slot) {
    RelaySlot& s = slots_.at(slot);
    if (!s.inUse()) return;
    s.state = RelaySlotState::Releasing;
    s.released = s.record;
    s.answers.left = 0;
}

void RelaySlotTable::release(std::size_t slot) {
    if (slot >= kRelaySlotCount) return;
    clearReservation(slots_[slot]);
}

// Unlike release(), this drops `released` and the stop repeats too, so nothing of the former
// routes is sent again. Listeners are not ended here; the caller has to move them out and join
// them.
void RelaySlotTable::reset() {
    for (RelaySlot& s : slots_) {
        clearReservation(s);
        s.released.reset();
        s.stops = RelayStopRepeats{};
    }
}

// Leaves port, listener, `released` and `stops` alone: the port is fixed, and the last two serve
// the sites of the old route after the slot is free.
void RelaySlotTable::clearReservation(RelaySlot& s) {
    s.state = RelaySlotState::Free;
    s.owner = RelaySlotOwner{};
    s.requester = SiteName{};
    s.record = CRouteInfo{};
    s.generation = 0;
    s.openedPort = 0;
    s.answers = RelayAnswerRepeats{};
    s.since = 0;
}

std::string relayChannelsText(const CRouteInfo& slotRecord) {
    std::string text;
    const std::size_t n =
        std::min<std::size_t>(slotRecord.txChannelCount, slotRecord.txChannels.size());
    for (std::size_t k = 0; k < n; ++k) {
        if (k > 0) text += '/';
        text += std::to_string(slotRecord.txChannels[k]);
    }
    return text;
}

std::array<std::string, 6> forwardRouteRowTexts(std::size_t slot, const CRouteInfo& slotRecord) {
    return {
        std::to_string(slot + 1),
        shownText(slotRecord.txName.view()),
        formatIpv4(slotRecord.txAddress) + " : " + std::to_string(slotRecord.txPort),
        shownText(slotRecord.rxName.view()),
        formatIpv4(slotRecord.rxAddress) + " : " + std::to_string(slotRecord.rxPort),
        relayChannelsText(slotRecord),
    };
}

// RelaySlots ----------------------------------------------------------------------------------

RelaySlots::RelaySlots(const ClientRegistry& registry, MessageQueue& queue,
                       DatagramSender& deviceSocket, Clock& pacing,
                       std::function<void(const std::string&)> messageBox, std::uint16_t portBase)
    : registry_(registry),
      queue_(queue),
      deviceSocket_(deviceSocket),
      pacing_(pacing),
      messageBox_(std::move(messageBox)),
      portBase_(portBase),
      table_(portBase) {}

RelaySlots::~RelaySlots() {
    shutdown();
}

// Must be called without the relay lock: the thread takes it as its last step, and a join under
// the lock would wait forever. Null is accepted, for slots without a listener.
void RelaySlots::endListener(RelayListenerPtr listener) {
    if (!listener) return;
    // A listener blocked in its receive is woken; one that waits in its send of
    // WM_RELAY_OPENED is released (the send is cancelled unless the dialog already runs it).
    listener->stop.set();
    if (listener->thread.joinable()) listener->thread.join();
}

bool RelaySlots::routeIsTheirs(const CRouteInfo& request) const {
    const std::optional<PeerInfo> tx = registry_.find(request.txName);
    const std::optional<PeerInfo> rx = registry_.find(request.rxName);
    if (!tx || !rx) return false;
    // Where the site is registered from, or the direct-link address it reported.
    const auto isOf = [](const PeerInfo& site, std::uint32_t address, std::uint16_t port) {
        // A site without a direct link has address 0 there; the test keeps a request with address
        // 0 from matching it.
        return (address == site.publicAddress && port == site.publicPort) ||
               (site.peerAddress != 0 && address == site.peerAddress && port == site.peerPort);
    };
    return isOf(*tx, request.txAddress, request.txPort) &&
           isOf(*rx, request.rxAddress, request.rxPort);
}

// Returns true when an answer went out, a refusal included, and false when the datagram was
// ignored. Port 0 in an answer is the refusal. The lock is taken twice, for the repeat and then
// for a new slot, and is free while answers are sent.
bool RelaySlots::onRelayRequest(Bytes datagram, const SiteName& senderName,
                                DatagramSender& service) {
    const std::optional<CRouteInfo> request = readRouteInfo(datagram);
    if (!request) return false;
    const std::uint8_t aux = datagram[3];
    // Only one of the route's two sites, for a route between registered sites at their own
    // addresses: nothing of another's is reserved, and nothing goes to a third host.
    if (request->txName != senderName && request->rxName != senderName) return false;
    if (!routeIsTheirs(*request)) return false;

    std::optional<std::size_t> slot;
    std::uint64_t generation = 0;
    RelayDevice device;
    CRouteInfo record;
    {
        std::lock_guard lock(mutex_);
        // A new route to the site: the stops of its earlier ones are not repeated any more.
        for (std::size_t i = 0; i < kRelaySlotCount; ++i) {
            RelayStopRepeats& r = table_.slot(i).stops;
            if (r.record.rxName == request->rxName) r.left = 0;
        }
        if (const std::optional<std::size_t> repeated = repeatedRequestSlot(*request)) {
            // A repeat whose answers were all lost: answered again with the slot it has.
            RelayAnswerRepeats& answers = table_.slot(*repeated).answers;
            // repeatedRequestSlot does not compare ports, so the repeat may name a new one;
            // keeping the newer request sends later repeats there.
            answers.request = *request;
            answers.aux = aux;
            slot = repeated;
        }
    }
    if (slot) {
        sendAnswers(*request, aux, relayPortOf(*slot), service);
        return true;
    }
    bool withinShare = true;
    {
        std::lock_guard lock(mutex_);
        std::size_t slotsHeld = 0;
        std::size_t channelsHeld = 0;
        for (std::size_t i = 0; i < kRelaySlotCount; ++i) {
            const RelaySlot& s = table_.slot(i);
            // The share is counted by who asked, not by who takes part, so a site's routes do not
            // use up the share of its partner.
            if (!s.inUse() || s.requester != senderName) continue;
            ++slotsHeld;
            channelsHeld += s.record.txChannelCount;
        }
        // A request that the relay could not take anyway (0 or more than 8 channels, no slot
        // or too few channels free) is refused to both sites below, as always.
        const std::size_t n = request->txChannelCount;
        // With 32 usable channels, 30 in use and four wanted, 34 > 32 makes `fits` false. Then
        // withinShare is true, reserve() fails for the same reason and both sites get port 0.
        const bool fits = n >= 1 && n <= 8 && table_.slotMask() != 0xFFFFFFFFu &&
                          static_cast<std::size_t>(std::popcount(table_.channelMask())) + n <=
                              deviceChannels_;
        // Example: a site holds six channels of a share of eight and asks for four more; 10 > 8,
        // so nothing is reserved and only that site is told.
        withinShare = !fits || (slotsHeld < slotsPerSite_ && channelsHeld + n <= channelsPerSite_);
        if (device_.addressNet != 0 && withinShare) {
            slot = table_.reserve(*request, deviceChannels_);
        }
        if (slot) {
            RelaySlot& s = table_.slot(*slot);
            s.requester = senderName;
            s.since = queue_.clock().tickMs();
            // The generation, the device and the record are copied under the lock, so that the
            // slow work below runs without it and startListener can tell if the slot was freed
            // meanwhile.
            generation = s.generation;
            routeMap_[s.port] = *slot;
            device = device_;
            record = s.record;
            s.answers = RelayAnswerRepeats{*request, aux, kRelayAnswerRepeats, false, 0};
        }
    }

    std::uint16_t port = 0;
    if (slot) {
        port = relayPortOf(*slot);
        ReceiveStreamParams params;
        params.deviceAddressNet = device.addressNet;
        params.sourceAddressNet = request->txAddress;
        params.localPort = port;
        params.clockWord = request->clockWord;
        params.slot = static_cast<std::uint8_t>(*slot);
        writeReceiveSide(deviceSocket_, params,
                         std::span(record.txChannels.data(), record.txChannelCount), &pacing_);
        startListener(*slot, generation);
        storeStateOrSay();
    }
    if (!withinShare) {
        // The requester's own share is used up: only it is told (the other site did not ask,
        // and a stranger's requests must not put message boxes on a studio's screen).
        sendAnswers(*request, aux, 0, service, 0,
                    request->txName == senderName ? AnswerTo::Transmitter : AnswerTo::Receiver);
        return true;
    }
    sendAnswers(*request, aux, port, service);
    return true;
}

void RelaySlots::setSiteShare(std::size_t slots, std::size_t channels) {
    std::lock_guard lock(mutex_);
    slotsPerSite_ = slots;
    channelsPerSite_ = channels;
}

// The caller holds the relay lock. True comes at most once per reservation, since the state is
// Releasing afterwards; whoever gets it posts WM_RELAY_RELEASE and sends the stops.
bool RelaySlots::beginReleaseLocked(std::size_t slot, CRouteInfo& record) {
    const RelaySlot& s = table_.slot(slot);
    if (!s.inUse() || s.state == RelaySlotState::Releasing) return false;
    record = s.record;
    table_.beginRelease(slot);
    return true;
}

std::vector<std::size_t> RelaySlots::siteLeft(const SiteName& name, DatagramSender& service) {
    std::vector<std::pair<std::size_t, CRouteInfo>> released;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < kRelaySlotCount; ++i) {
            const RelaySlotOwner& owner = table_.slot(i).owner;
            if (owner.transmitting != name && owner.receiving != name) continue;
            CRouteInfo record;
            if (beginReleaseLocked(i, record)) released.emplace_back(i, record);
        }
    }
    std::vector<std::size_t> slots;
    for (const auto& [slot, record] : released) {
        queue_.post(WM_RELAY_RELEASE, static_cast<std::intptr_t>(slot));
        sendStops(record, service, &name);  // to the other site only
        slots.push_back(slot);
    }
    return slots;
}

// The caller holds the relay lock. The comparison uses the kept request, not the slot's record,
// whose transmit channels are the relay's. Ports are left out of it, so the same request with
// another port still counts as a repeat.
std::optional<std::size_t> RelaySlots::repeatedRequestSlot(const CRouteInfo& request) const {
    for (std::size_t i = 0; i < kRelaySlotCount; ++i) {
        const RelaySlot& s = table_.slot(i);
        // A slot that is already relaying does not match, so the same request is then treated as a
        // new one.
        if (s.state != RelaySlotState::Reserved) continue;
        if (s.listener && s.listener->reported) continue;  // opened, being programmed
        const CRouteInfo& kept = s.answers.request;
        if (kept.txName == request.txName && kept.rxName == request.rxName &&
            kept.txChannelCount == request.txChannelCount && kept.txChannels == request.txChannels &&
            kept.rxChannelCount == request.rxChannelCount && kept.rxChannels == request.rxChannels &&
            kept.txAddress == request.txAddress && kept.rxAddress == request.rxAddress &&
            kept.clockWord == request.clockWord) {
            return i;
        }
    }
    return std::nullopt;
}

// Each site gets the route with the far end's port replaced by the relay port: the transmitter in
// rxPort, the receiver in txPort. With relay port 0 both read a refusal. A non-zero `rxPort`
// argument only changes where the receiver's answer is sent, not what it says.
void RelaySlots::sendAnswers(const CRouteInfo& request, std::uint8_t aux, std::uint16_t port,
                             DatagramSender& service, std::uint16_t rxPort, AnswerTo to) {
    if (to != AnswerTo::Receiver) {
        CRouteInfo toTransmitter = request;
        toTransmitter.rxPort = port;
        const RoutePacket u =
            build(Opcode::RelayAnswerTransmitter, aux, PeerInfo{}, toTransmitter);
        service.sendTo(request.txAddress, request.txPort, u);
    }
    if (to != AnswerTo::Transmitter) {
        CRouteInfo toReceiver = request;
        toReceiver.txPort = port;
        const RoutePacket v = build(Opcode::RelayAnswerReceiver, aux, PeerInfo{}, toReceiver);
        service.sendTo(request.rxAddress, rxPort != 0 ? rxPort : request.rxPort, v);
    }
}

// One paced repeat of a datagram that went at some turn: the first call after it went notes
// when (the first repeat comes a period on); a repeat is due at least `afterMs` after the last
// one, and counts `left` down.
static bool repeatDue(Tick now, std::uint32_t afterMs, int& left, bool& sentAtKnown,
                      Tick& sentAt) {
    if (!sentAtKnown) {
        sentAtKnown = true;
        sentAt = now;
    }
    if (ticksSince(now, sentAt) < afterMs) return false;
    --left;
    // Counted from now and not from the due time, so a late call sends one repeat instead of
    // several in a row.
    sentAt = now;
    return true;
}

// Works in three steps: names of waiting slots under the lock, registry look-ups without it, then
// the decisions under it again. What is due is collected and sent after the lock is free.
void RelaySlots::repeatAnswers(Tick now, DatagramSender& service) {
    struct Due {
        CRouteInfo request;
        std::uint8_t aux;
        std::uint16_t port;
    };
    // The sites of the restored slots still waiting for both of them, looked up outside the
    // relay lock: their public ports, 0 while a site is not registered.
    struct Sites {
        SiteName tx, rx;
    };
    std::array<std::optional<Sites>, kRelaySlotCount> awaited;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < kRelaySlotCount; ++i) {
            const RelayAnswerRepeats& a = table_.slot(i).answers;
            if (a.awaitSites) awaited[i] = Sites{a.request.txName, a.request.rxName};
        }
    }
    std::array<std::uint16_t, kRelaySlotCount> txPort{}, rxPort{};
    for (std::size_t i = 0; i < kRelaySlotCount; ++i) {
        if (!awaited[i]) continue;
        const std::optional<PeerInfo> tx = registry_.find(awaited[i]->tx);
        const std::optional<PeerInfo> rx = registry_.find(awaited[i]->rx);
        if (tx && rx) {
            txPort[i] = tx->publicPort;
            rxPort[i] = rx->publicPort;
        }
    }
    std::vector<Due> due;
    std::vector<std::pair<std::size_t, CRouteInfo>> abandoned;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < kRelaySlotCount; ++i) {
            RelaySlot& s = table_.slot(i);
            RelayAnswerRepeats& a = s.answers;
            // Only while the slot is reserved and not being released.
            if (!s.inUse() || s.state == RelaySlotState::Releasing || a.left <= 0) continue;
            if (a.awaitSites) {
                if (!a.waitFromKnown) {
                    a.waitFromKnown = true;
                    a.waitFrom = now;
                }
                // A slot that began to wait between the two locks has no entry in `awaited`; it
                // counts as not registered and is looked up on the next call.
                const bool registered = awaited[i] && rxPort[i] != 0;
                if (!registered && ticksSince(now, a.waitFrom) < kRestoredAnswersWaitMs) continue;
                a.awaitSites = false;  // its repeats go from now on, to where they are now
                if (!registered) {
                    // Its sites did not come back: the slot is given back.
                    CRouteInfo record;
                    if (beginReleaseLocked(i, record)) abandoned.push_back({i, record});
                    continue;
                }
                a.request.txPort = txPort[i];
                a.request.rxPort = rxPort[i];
                a.sentAtKnown = true;
                // Set one full period back, so repeatDue finds the answer due on this very call
                // and not a period later.
                a.sentAt = now - kRelayAnswerRepeatAfterMs;
            }
            if (!repeatDue(now, kRelayAnswerRepeatAfterMs, a.left, a.sentAtKnown, a.sentAt)) {
                continue;
            }
            due.push_back({a.request, a.aux, s.port});
        }
    }
    for (const Due& d : due) sendAnswers(d.request, d.aux, d.port, service);
    for (const auto& [slot, record] : abandoned) {
        queue_.post(WM_RELAY_RELEASE, static_cast<std::intptr_t>(slot));
        sendStops(record, service);  // to whichever of the two is there
    }
    repeatStops(now, service);
}

// Restarts the answers for the routes of the named site: a full count of repeats, held until both
// sites are registered, then sent to their current ports by repeatAnswers. If that takes too long,
// the slot is given back there.
void RelaySlots::siteMoved(const SiteName& name) {
    std::vector<std::pair<std::size_t, std::uint64_t>> reopen;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < kRelaySlotCount; ++i) {
            RelaySlot& s = table_.slot(i);
            if (!s.inUse() || s.state == RelaySlotState::Releasing) continue;
            RelayAnswerRepeats& a = s.answers;
            const bool receives = a.request.rxName == name;
            if (!receives && a.request.txName != name) continue;
            a.left = kRelayAnswerRepeats;
            a.awaitSites = true;
            a.waitFromKnown = false;
            // An opened slot's listener has ended: a new one waits for the new opening.
            if (receives && (!s.listener || s.listener->reported)) {
                // Only a move of the receiver needs this, as only its port is learned from an
                // opening. A listener still waiting is kept, since it can take the new opening
                // too.
                reopen.emplace_back(i, s.generation);
            }
        }
    }
    for (const auto& [slot, generation] : reopen) startListener(slot, generation);
}

// Puts stored slots back under their old numbers and returns those taken. Slots are skipped when
// no device is chosen, the number is out of range or the table refuses the record.
std::vector<std::size_t> RelaySlots::restoreSlots(const std::vector<StoredRelaySlot>& stored) {
    struct Taken {
        std::size_t slot;
        std::uint64_t generation;
        CRouteInfo record;
        std::uint16_t openedPort;
    };
    std::vector<Taken> taken;
    RelayDevice device;
    MacAddress gatewayMac;
    {
        std::lock_guard lock(mutex_);
        device = device_;
        gatewayMac = gatewayMac_;
        for (const StoredRelaySlot& s : stored) {
            if (device_.addressNet == 0 || s.slot >= kRelaySlotCount) continue;
            CRouteInfo record = s.request;
            record.txChannels = s.relayChannels;
            if (!table_.restore(s.slot, record, s.openedPort)) continue;
            RelaySlot& restored = table_.slot(s.slot);
            restored.since = queue_.clock().tickMs();
            routeMap_[restored.port] = s.slot;
            restored.answers = RelayAnswerRepeats{s.request, s.aux, kRelayAnswerRepeats, false, 0};
            restored.answers.awaitSites = true;
            taken.push_back({s.slot, restored.generation, restored.record, restored.openedPort});
        }
    }
    std::vector<std::size_t> slots;
    for (const Taken& t : taken) {
        ReceiveStreamParams receive;
        receive.deviceAddressNet = device.addressNet;
        receive.sourceAddressNet = t.record.txAddress;
        receive.localPort = relayPortOf(t.slot);
        receive.clockWord = t.record.clockWord;
        receive.slot = static_cast<std::uint8_t>(t.slot);
        writeReceiveSide(deviceSocket_, receive,
                         std::span(t.record.txChannels.data(), t.record.txChannelCount), &pacing_);
        // A slot that was open before gets its transmit side back with the stored port, so its
        // stream can go on without waiting for a new opening.
        if (t.openedPort != 0) {
            writeRelayTransmit(device, gatewayMac, t.slot, t.record, t.openedPort);
        }
        // Started for opened slots as well, so that the receiver can open again from another port.
        startListener(t.slot, t.generation);
        slots.push_back(t.slot);
    }
    storeStateOrSay();
    return slots;
}

void RelaySlots::setStateFile(std::filesystem::path path) {
    std::lock_guard store(storeMutex_);
    statePath_ = std::move(path);
}

bool RelaySlots::storeState() {
    // Held from the snapshot to the end of the write, so an older snapshot cannot replace a newer
    // one in the file. It is taken before the relay lock, and this order must be kept.
    std::lock_guard store(storeMutex_);
    RelayState state;
    {
        std::lock_guard lock(mutex_);
        if (statePath_.empty() || !deviceId_) return true;
        state.choice = RelayChoice{*deviceId_, device_.mac};
        for (std::size_t i = 0; i < kRelaySlotCount; ++i) {
            const RelaySlot& s = table_.slot(i);
            if (!s.inUse() || s.state == RelaySlotState::Releasing) continue;
            state.relaySlots.push_back(
                {i, s.answers.aux, s.answers.request, s.record.txChannels, s.openedPort});
        }
    }
    return writeRelayStateFile(statePath_, state);
}

void RelaySlots::storeStateOrSay() {
    if (!storeState()) {
        std::fprintf(stderr, "relay slots not stored: %s cannot be written\n",
                     statePath_.c_str());
    }
}

void RelaySlots::startListener(std::size_t slot, std::uint64_t generation) {
    auto listener = std::make_unique<RelayListener>(slot, relayPortOf(slot), generation);
    // The port is bound here, before the answers go out, so that an opening sent at once
    // cannot arrive before anybody listens.
    if (!listener->socket.open() || !listener->socket.bind(0, listener->port)) {
        messageBox_("binding ip failure.");
        return;  // the slot stays reserved until it is released
    }
    RelayListenerPtr previous;
    {
        std::lock_guard lock(mutex_);
        RelaySlot& s = table_.slot(slot);
        if (s.generation != generation) return;  // freed meanwhile (device chosen)
        previous = std::move(s.listener);
        RelayListener& l = *listener;
        // The reference stays valid when the pointer is moved into the slot, as the object itself
        // does not move. The lock is held until then, so a thread that looks at the slot at once
        // waits for it to be complete.
        l.thread = std::thread([this, &l] { listen(l); });
        s.listener = std::move(listener);
    }
    endListener(std::move(previous));
}

bool RelaySlots::isOpening(std::size_t slot, Bytes datagram, std::uint32_t sourceNet) const {
    if (slot >= kRelaySlotCount) return false;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        generation = table_.slot(slot).generation;
    }
    return generation != 0 && isOpeningOf(slot, generation, datagram, sourceNet);
}

// The same for the reservation `generation` of the slot (the one a listener serves).
bool RelaySlots::isOpeningOf(std::size_t slot, std::uint64_t generation, Bytes datagram,
                             std::uint32_t sourceNet) const {
    if (datagram.size() < kBasicPacketSize || datagram[0] != kMagic0 || datagram[1] != kMagic1 ||
        datagram[2] != static_cast<std::uint8_t>(Opcode::RelayOpening)) {
        return false;
    }
    CRouteInfo record;
    {
        std::lock_guard lock(mutex_);
        const RelaySlot& s = table_.slot(slot);
        if (s.generation != generation) return false;
        record = s.record;
    }
    // Only the address is compared: the source port is what the opening is there to tell. The
    // address may be the one in the route or the one where the receiver is registered now.
    if (sourceNet == record.rxAddress) return true;
    const std::optional<PeerInfo> receiver = registry_.find(record.rxName);
    return receiver && receiver->publicAddress == sourceNet;
}

void RelaySlots::listen(RelayListener& l) {
    std::array<std::uint8_t, kRelayListenBufferSize> buffer{};
    for (;;) {
        const ReceiveResult r = l.socket.receiveFrom(buffer, l.stop);
        if (r.status == ReceiveStatus::Interrupted) break;
        if (!r.received()) break;   // a failed receive ends the listener
        if (r.truncated) continue;  // longer than any opening: ignored
        const Bytes datagram(buffer.data(), r.byteCount);
        if (!isOpeningOf(l.slot, l.generation, datagram, r.sourceAddressNet)) continue;
        {
            std::lock_guard lock(mutex_);
            // Set before the message goes, because onRelayOpened ignores a listener that has not
            // reported.
            l.reported = true;
        }
        // Closed before the send, so the port can be bound again by the time the dialog handles
        // the opening.
        l.socket.close();
        // Waits for the dialog, whose onRelayOpened takes the relay lock; the lock must not be
        // held here.
        queue_.send(WM_RELAY_OPENED, l.port, r.sourcePort, &l.stop);
        break;
    }
    l.socket.close();
    std::lock_guard lock(mutex_);
    l.finished = true;
}

std::optional<RelaySlots::OpenedRoute> RelaySlots::onRelayOpened(std::uint16_t relayPort,
                                                                 std::uint16_t sourcePort) {
    OpenedRoute opened;
    RelayDevice device;
    MacAddress gatewayMac;
    {
        std::lock_guard lock(mutex_);
        // Entries stay in the map after a slot is freed, so finding one proves nothing; the tests
        // on the slot and its listener below decide.
        const auto entry = routeMap_.find(relayPort);
        if (entry == routeMap_.end()) return std::nullopt;
        opened.slot = entry->second;
        const RelaySlot& s = table_.slot(opened.slot);
        const RelayListener* listener = s.listener.get();
        // A message from a replaced or ended listener stops here: the new one has not reported
        // yet, and a released slot has none.
        if (listener == nullptr || listener->port != relayPort || !listener->reported ||
            !s.inUse()) {
            return std::nullopt;
        }
        opened.record = s.record;
        device = device_;
        gatewayMac = gatewayMac_;
        table_.open(opened.slot, sourcePort);
    }
    writeRelayTransmit(device, gatewayMac, opened.slot, opened.record, sourcePort);
    storeStateOrSay();
    return opened;
}

void RelaySlots::writeRelayTransmit(const RelayDevice& device, const MacAddress& gatewayMac,
                                    std::size_t slot, const CRouteInfo& record,
                                    std::uint16_t openedPort) {
    // The channel count is the route's receive count; the list is the slot's relay channels.
    const std::size_t m = std::min<std::size_t>(record.rxChannelCount, record.txChannels.size());
    TransmitDescriptorParams params;
    params.gatewayMac = gatewayMac;
    params.deviceMac = device.mac;
    params.deviceAddressNet = device.addressNet;
    params.destinationAddressNet = record.rxAddress;
    params.destinationPort = openedPort;
    params.sourcePort = relayPortOf(slot);
    // With relay channels 5/6/7 and a receive count of 2, m is 2 and channels 5 and 6 go out.
    writeTransmitSide(deviceSocket_, slot, params, std::span(record.txChannels.data(), m),
                      DescriptorWriter::Server);
}

void RelaySlots::onRelayRelease(Bytes datagram, const SiteName& senderName,
                                DatagramSender& service) {
    const std::optional<std::uint16_t> port = readRelayPort(datagram);
    // The slot comes from the port alone: base + 3 is slot 3, and base + 32 is refused.
    if (!port || *port < portBase_ || *port >= portBase_ + kRelaySlotCount) return;
    const std::size_t slot = *port - portBase_;

    CRouteInfo record;
    bool freed = false;
    {
        std::lock_guard lock(mutex_);
        const RelaySlot& s = table_.slot(slot);
        if (!s.inUse() || s.state == RelaySlotState::Releasing) {
            // Released already (or being released): a site whose stop was lost releases
            // again; it gets its stops again, and nothing more is freed.
            if (!s.released ||
                (s.released->txName != senderName && s.released->rxName != senderName)) {
                return;
            }
            record = *s.released;
        } else {
            record = s.record;
            if (record.txName != senderName && record.rxName != senderName) return;
            table_.beginRelease(slot);
            freed = true;
        }
    }
    // A repeated release posts nothing, so the slot is not freed twice, but the stops go out again
    // in either case.
    if (freed) queue_.post(WM_RELAY_RELEASE, static_cast<std::intptr_t>(slot));
    const StopsSent sent = sendStops(record, service);
    if (freed && sent.receiverTakesRepeats) {
        std::lock_guard lock(mutex_);
        // `stops` is not part of the reservation, so the repeats go on after the slot is freed.
        // They are set up for the first release only, and only if the receiver's features include
        // repeated stops.
        table_.slot(slot).stops = RelayStopRepeats{record, sent.receiver.addressNet,
                                                   sent.receiver.port, kRelayStopRepeats, false, 0};
    }
}

// `leaving` names a site that gets no stop; null sends both. The result tells where the receiver's
// stop goes, for repeats to the same place, even if that site was left out.
RelaySlots::StopsSent RelaySlots::sendStops(const CRouteInfo& record, DatagramSender& service,
                                            const SiteName* leaving) const {
    if (leaving == nullptr || record.txName != *leaving) {
        const RoutePacket t = build(Opcode::StopTransmitting, 0, PeerInfo{}, record);
        service.sendTo(record.txAddress, record.txPort, t);
    }
    const std::optional<PeerInfo> receiver = registry_.find(record.rxName);
    const std::uint16_t rxPort = receiver ? receiver->publicPort : record.rxPort;
    if (leaving == nullptr || record.rxName != *leaving) {
        const RoutePacket s = build(Opcode::StopReceiving, 0, PeerInfo{}, record);
        service.sendTo(record.rxAddress, rxPort, s);
    }
    return {{record.rxAddress, rxPort},
            receiver && (receiver->features & kFeatureRepeatedStops) != 0};
}

void RelaySlots::repeatStops(Tick now, DatagramSender& service) {
    std::vector<RelayStopRepeats> due;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < kRelaySlotCount; ++i) {
            RelayStopRepeats& r = table_.slot(i).stops;
            if (r.left > 0 && repeatDue(now, kRelayStopRepeatAfterMs, r.left, r.sentAtKnown,
                                        r.sentAt)) {
                due.push_back(r);
            }
        }
    }
    for (const RelayStopRepeats& r : due) {
        service.sendTo(r.address, r.port,
                       build(Opcode::StopReceiving, kRepeatedStop, PeerInfo{}, r.record));
    }
}

// Second half of a release, run when WM_RELAY_RELEASE arrives. A slot not marked for release is
// refused, so a second message for the same slot does nothing.
bool RelaySlots::onRelayReleaseMessage(std::size_t slot) {
    if (slot >= kRelaySlotCount) return false;
    RelayDevice device;
    RelayListenerPtr listener;
    {
        std::lock_guard lock(mutex_);
        RelaySlot& s = table_.slot(slot);
        if (s.state != RelaySlotState::Releasing) return false;
        device = device_;
        listener = std::move(s.listener);
    }
    endListener(std::move(listener));

    // The slot is still marked as releasing while the device is cleared, so reserve() cannot hand
    // it out between these writes.
    clearSlot(deviceSocket_, pacing_, device.addressNet, slot);

    {
        std::lock_guard lock(mutex_);
        table_.release(slot);
    }
    storeStateOrSay();
    return true;
}

// Forgets all reservations without stops or device writes, and touches neither the port map nor
// the state file. Later openings of old listeners find no reservation, and an empty `deviceId`
// turns storing off.
void RelaySlots::chooseRelayDevice(std::uint32_t addressNet, const MacAddress& mac,
                                   std::optional<std::string> deviceId, std::size_t channels) {
    std::array<RelayListenerPtr, kRelaySlotCount> ended;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < kRelaySlotCount; ++i) {
            ended[i] = std::move(table_.slot(i).listener);
        }
        table_.reset();
        device_ = {addressNet, mac};
        deviceId_ = std::move(deviceId);
        deviceChannels_ = std::min(channels, kRelayChannelCount);
    }
    for (RelayListenerPtr& l : ended) endListener(std::move(l));
}

void RelaySlots::setGatewayMac(const MacAddress& mac) {
    std::lock_guard lock(mutex_);
    gatewayMac_ = mac;
}

// After this an opening for a slot still reserved finds no entry and is ignored until the port is
// entered again.
void RelaySlots::clearRouteMap() {
    std::lock_guard lock(mutex_);
    routeMap_.clear();
}

// Ends the threads only; reservations, device registers and the state file stay, so the slots can
// be restored after the next start. A second call finds no listeners, so the destructor may follow
// it.
void RelaySlots::shutdown() {
    std::array<RelayListenerPtr, kRelaySlotCount> ended;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < kRelaySlotCount; ++i) {
            ended[i] = std::move(table_.slot(i).listener);
        }
    }
    for (RelayListenerPtr& l : ended) endListener(std::move(l));
}

// This and the queries below return copies made under the lock; the table may have changed by the
// time the caller looks at them.
std::uint32_t RelaySlots::slotMask() const {
    std::lock_guard lock(mutex_);
    return table_.slotMask();
}

std::uint32_t RelaySlots::channelMask() const {
    std::lock_guard lock(mutex_);
    return table_.channelMask();
}

CRouteInfo RelaySlots::slotRecord(std::size_t slot) const {
    std::lock_guard lock(mutex_);
    return table_.record(slot);
}

RelaySlotState RelaySlots::slotState(std::size_t slot) const {
    std::lock_guard lock(mutex_);
    return table_.slot(slot).state;
}

RelaySlotOwner RelaySlots::slotOwner(std::size_t slot) const {
    std::lock_guard lock(mutex_);
    return table_.slot(slot).owner;
}

std::size_t RelaySlots::routeMapSize() const {
    std::lock_guard lock(mutex_);
    return routeMap_.size();
}

RelayDevice RelaySlots::relayDevice() const {
    std::lock_guard lock(mutex_);
    return device_;
}

std::uint16_t RelaySlots::openedPort(std::size_t slot) const {
    std::lock_guard lock(mutex_);
    return slot < kRelaySlotCount ? table_.slot(slot).openedPort : 0;
}

std::size_t RelaySlots::waitingListeners() const {
    std::lock_guard lock(mutex_);
    std::size_t waiting = 0;
    for (std::size_t i = 0; i < kRelaySlotCount; ++i) {
        const RelayListener* l = table_.slot(i).listener.get();
        // A reported listener has its opening and a finished one has stopped, for instance after a
        // failed receive; neither waits.
        if (l != nullptr && !l->reported && !l->finished) ++waiting;
    }
    return waiting;
}

std::vector<RelaySlotInUse> RelaySlots::slotsInUse() const {
    const Tick now = queue_.clock().tickMs();
    std::vector<RelaySlotInUse> out;
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < kRelaySlotCount; ++i) {
        const RelaySlot& s = table_.slot(i);
        if (!s.inUse()) continue;
        out.push_back({i, s.state, s.owner, s.record, s.port, s.openedPort, ageAt(now, s.since)});
    }
    return out;
}

const char* relaySlotStateText(RelaySlotState state) {
    switch (state) {
        case RelaySlotState::Free:
            return "free";
        case RelaySlotState::Reserved:
            return "reserved";
        case RelaySlotState::Relaying:
            return "relaying";
        case RelaySlotState::Releasing:
            return "releasing";
    }
    return "free";
}

}  // namespace brisel
