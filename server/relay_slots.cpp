#include "server/relay_slots.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "common/wire/field_text.h"
#include "common/wire/ipv4_address.h"
#include "common/wire/packet.h"
#include "common/services/device_writes.h"
#include "server/server_messages.h"

namespace brisel {

// RelaySlotTable ------------------------------------------------------------------------------

std::optional<std::size_t> RelaySlotTable::reserve(const CRouteInfo& request) {
    const std::size_t n = request.txChannelCount;
    if (n == 0 || n > request.txChannels.size()) return std::nullopt;

    std::size_t slot = kRelaySlotCount;
    for (std::size_t i = 0; i < kRelaySlotCount; ++i) {
        if (((slotMask_ >> i) & 1) == 0) {
            slot = i;
            break;
        }
    }
    if (slot == kRelaySlotCount) return std::nullopt;

    std::array<std::uint8_t, 8> channels{};
    std::uint32_t bits = 0;
    std::size_t found = 0;
    for (std::size_t j = 0; j < kRelayChannelCount && found < n; ++j) {
        if (((channelMask_ >> j) & 1) == 0) {
            channels[found++] = static_cast<std::uint8_t>(j + 1);
            bits |= std::uint32_t{1} << j;
        }
    }
    if (found < n) return std::nullopt;

    channelMask_ |= bits;
    slotMask_ |= std::uint32_t{1} << slot;
    CRouteInfo record = request;
    std::copy(channels.begin(), channels.end(), record.txChannels.begin());
    slots_[slot] = record;
    return slot;
}

void RelaySlotTable::release(std::size_t slot) {
    if (slot >= kRelaySlotCount) return;
    slotMask_ &= ~(std::uint32_t{1} << slot);
    const CRouteInfo& record = slots_[slot];
    const std::size_t n = std::min<std::size_t>(record.txChannelCount, record.txChannels.size());
    for (std::size_t k = 0; k < n; ++k) {
        const unsigned channel = record.txChannels[k];
        if (channel >= 1 && channel <= kRelayChannelCount) {
            channelMask_ &= ~(std::uint32_t{1} << (channel - 1));
        }
    }
    slots_[slot] = CRouteInfo{};
}

bool RelaySlotTable::restore(std::size_t slot, const CRouteInfo& record) {
    const std::size_t n = record.txChannelCount;
    if (slot >= kRelaySlotCount || inUse(slot) || n == 0 || n > record.txChannels.size()) {
        return false;
    }
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const unsigned channel = record.txChannels[k];
        if (channel < 1 || channel > kRelayChannelCount) return false;
        const std::uint32_t bit = std::uint32_t{1} << (channel - 1);
        if (((channelMask_ | bits) & bit) != 0) return false;
        bits |= bit;
    }
    channelMask_ |= bits;
    slotMask_ |= std::uint32_t{1} << slot;
    slots_[slot] = record;
    return true;
}

void RelaySlotTable::reset() {
    slots_.fill(CRouteInfo{});
    slotMask_ = 0;
    channelMask_ = 0;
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

struct RelaySlots::Listener {
    Listener(std::size_t s, std::uint16_t p, std::uint64_t g) : slot(s), port(p), generation(g) {}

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

RelaySlots::RelaySlots(const ClientRegistry& registry, MessageQueue& queue,
                       DatagramSender& deviceSocket, Clock& pacing,
                       std::function<void(const std::string&)> messageBox, std::uint16_t portBase)
    : registry_(registry),
      queue_(queue),
      deviceSocket_(deviceSocket),
      pacing_(pacing),
      messageBox_(std::move(messageBox)),
      portBase_(portBase) {}

RelaySlots::~RelaySlots() {
    shutdown();
}

void RelaySlots::endListener(ListenerPtr listener) {
    if (!listener) return;
    // A listener blocked in its receive is woken; one that waits in its send of
    // WM_RELAY_OPENED is released (the send is cancelled unless the dialog already runs it).
    listener->stop.set();
    if (listener->thread.joinable()) listener->thread.join();
}

void RelaySlots::onRelayRequest(Bytes datagram, DatagramSender& service) {
    const std::optional<CRouteInfo> request = readRouteInfo(datagram);
    if (!request) return;
    const std::uint8_t aux = datagram[3];

    std::optional<std::size_t> slot;
    std::uint64_t generation = 0;
    RelayDevice device;
    CRouteInfo record;
    {
        std::lock_guard lock(mutex_);
        // A new route to the site: the stops of its earlier ones are not repeated any more.
        for (StopRepeats& r : stopRepeats_) {
            if (r.record.rxName == request->rxName) r.left = 0;
        }
        if (const std::optional<std::size_t> repeated = repeatedRequestSlot(*request)) {
            // A repeat whose answers were all lost: answered again with the slot it has.
            answers_[*repeated].request = *request;
            answers_[*repeated].aux = aux;
            slot = repeated;
        }
    }
    if (slot) {
        sendAnswers(*request, aux, relayPortOf(*slot), service);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (device_.addressNet != 0) slot = table_.reserve(*request);
        if (slot) {
            generation = ++nextGeneration_;
            generation_[*slot] = generation;
            routeMap_[relayPortOf(*slot)] = *slot;
            device = device_;
            record = table_.record(*slot);
            answers_[*slot] = Answers{*request, aux, kRelayAnswerRepeats, false, 0};
            released_[*slot].reset();
            openedPort_[*slot] = 0;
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
    sendAnswers(*request, aux, port, service);
}

std::optional<std::size_t> RelaySlots::repeatedRequestSlot(const CRouteInfo& request) const {
    for (std::size_t i = 0; i < kRelaySlotCount; ++i) {
        if (!table_.inUse(i) || ((releasePending_ >> i) & 1) != 0 || openedPort_[i] != 0) continue;
        const Listener* listener = listeners_[i].get();
        if (listener != nullptr && listener->reported) continue;  // opened, being programmed
        const CRouteInfo& kept = answers_[i].request;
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

void RelaySlots::sendAnswers(const CRouteInfo& request, std::uint8_t aux, std::uint16_t port,
                             DatagramSender& service, std::uint16_t rxPort) {
    CRouteInfo toTransmitter = request;
    toTransmitter.rxPort = port;
    const RoutePacket u = build(Opcode::RelayAnswerTransmitter, aux, PeerInfo{}, toTransmitter);
    service.sendTo(request.txAddress, request.txPort, u);

    CRouteInfo toReceiver = request;
    toReceiver.txPort = port;
    const RoutePacket v = build(Opcode::RelayAnswerReceiver, aux, PeerInfo{}, toReceiver);
    service.sendTo(request.rxAddress, rxPort != 0 ? rxPort : request.rxPort, v);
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
    sentAt = now;
    return true;
}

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
            if (answers_[i].awaitSites) {
                awaited[i] = Sites{answers_[i].request.txName, answers_[i].request.rxName};
            }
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
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < kRelaySlotCount; ++i) {
            Answers& a = answers_[i];
            // Only while the slot is reserved and not being released.
            if (!table_.inUse(i) || ((releasePending_ >> i) & 1) != 0 || a.repeatsLeft <= 0) {
                continue;
            }
            if (a.awaitSites) {
                if (!a.waitFromKnown) {
                    a.waitFromKnown = true;
                    a.waitFrom = now;
                }
                const bool registered = awaited[i] && rxPort[i] != 0;
                if (!registered && ticksSince(now, a.waitFrom) < kRestoredAnswersWaitMs) continue;
                a.awaitSites = false;  // its repeats go from now on, to where they are now
                if (registered) {
                    a.request.txPort = txPort[i];
                    a.request.rxPort = rxPort[i];
                }
                a.sentAtKnown = true;
                a.sentAt = now - kRelayAnswerRepeatAfterMs;
            }
            if (!repeatDue(now, kRelayAnswerRepeatAfterMs, a.repeatsLeft, a.sentAtKnown,
                           a.sentAt)) {
                continue;
            }
            due.push_back({a.request, a.aux, relayPortOf(i)});
        }
    }
    for (const Due& d : due) sendAnswers(d.request, d.aux, d.port, service);
    repeatStops(now, service);
}

void RelaySlots::siteMoved(const SiteName& name) {
    std::vector<std::pair<std::size_t, std::uint64_t>> reopen;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < kRelaySlotCount; ++i) {
            if (!table_.inUse(i) || ((releasePending_ >> i) & 1) != 0) continue;
            Answers& a = answers_[i];
            const bool receives = a.request.rxName == name;
            if (!receives && a.request.txName != name) continue;
            a.repeatsLeft = kRelayAnswerRepeats;
            a.awaitSites = true;
            a.waitFromKnown = false;
            // An opened slot's listener has ended: a new one waits for the new opening.
            const Listener* listener = listeners_[i].get();
            if (receives && (listener == nullptr || listener->reported)) {
                reopen.emplace_back(i, generation_[i]);
            }
        }
    }
    for (const auto& [slot, generation] : reopen) startListener(slot, generation);
}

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
            if (!table_.restore(s.slot, record)) continue;
            const std::uint64_t generation = ++nextGeneration_;
            generation_[s.slot] = generation;
            routeMap_[relayPortOf(s.slot)] = s.slot;
            Answers answers{s.request, s.aux, kRelayAnswerRepeats, false, 0};
            answers.awaitSites = true;
            answers_[s.slot] = answers;
            released_[s.slot].reset();
            openedPort_[s.slot] = s.openedPort;
            taken.push_back({s.slot, generation, table_.record(s.slot), s.openedPort});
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
        if (t.openedPort != 0) {
            writeRelayTransmit(device, gatewayMac, t.slot, t.record, t.openedPort);
        }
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
    std::lock_guard store(storeMutex_);
    RelayState state;
    {
        std::lock_guard lock(mutex_);
        if (statePath_.empty() || !deviceId_) return true;
        state.choice = RelayChoice{*deviceId_, device_.mac};
        for (std::size_t i = 0; i < kRelaySlotCount; ++i) {
            if (!table_.inUse(i) || ((releasePending_ >> i) & 1) != 0) continue;
            const CRouteInfo& record = table_.record(i);
            state.relaySlots.push_back(
                {i, answers_[i].aux, answers_[i].request, record.txChannels, openedPort_[i]});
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
    auto listener = std::make_unique<Listener>(slot, relayPortOf(slot), generation);
    // The port is bound here, before the answers go out, so that an opening sent at once
    // cannot arrive before anybody listens.
    if (!listener->socket.open() || !listener->socket.bind(0, listener->port)) {
        messageBox_("binding ip failure.");
        return;  // the slot stays reserved until it is released
    }
    ListenerPtr previous;
    {
        std::lock_guard lock(mutex_);
        if (generation_[slot] != generation) return;  // freed meanwhile (device chosen)
        previous = std::move(listeners_[slot]);
        Listener& l = *listener;
        l.thread = std::thread([this, &l] { listen(l); });
        listeners_[slot] = std::move(listener);
    }
    endListener(std::move(previous));
}

bool RelaySlots::isOpening(std::size_t slot, Bytes datagram, std::uint32_t sourceNet) const {
    if (slot >= kRelaySlotCount) return false;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        generation = generation_[slot];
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
        if (generation_[slot] != generation) return false;
        record = table_.record(slot);
    }
    if (sourceNet == record.rxAddress) return true;
    const std::optional<PeerInfo> receiver = registry_.find(record.rxName);
    return receiver && receiver->publicAddress == sourceNet;
}

void RelaySlots::listen(Listener& l) {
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
            l.reported = true;
        }
        l.socket.close();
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
        const auto entry = routeMap_.find(relayPort);
        if (entry == routeMap_.end()) return std::nullopt;
        opened.slot = entry->second;
        const Listener* listener = listeners_[opened.slot].get();
        if (listener == nullptr || listener->port != relayPort || !listener->reported ||
            !table_.inUse(opened.slot)) {
            return std::nullopt;
        }
        opened.record = table_.record(opened.slot);
        device = device_;
        gatewayMac = gatewayMac_;
        openedPort_[opened.slot] = sourcePort;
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
    writeTransmitSide(deviceSocket_, slot, params, std::span(record.txChannels.data(), m),
                      DescriptorWriter::Server);
}

void RelaySlots::onRelayRelease(Bytes datagram, const SiteName& senderName,
                                DatagramSender& service) {
    const std::optional<std::uint16_t> port = readRelayPort(datagram);
    if (!port || *port < portBase_ || *port >= portBase_ + kRelaySlotCount) return;
    const std::size_t slot = *port - portBase_;

    CRouteInfo record;
    bool freed = false;
    {
        std::lock_guard lock(mutex_);
        const bool pending = ((releasePending_ >> slot) & 1) != 0;
        if (!table_.inUse(slot) || pending) {
            // Released already (or being released): a site whose stop was lost releases
            // again; it gets its stops again, and nothing more is freed.
            if (!released_[slot] ||
                (released_[slot]->txName != senderName && released_[slot]->rxName != senderName)) {
                return;
            }
            record = *released_[slot];
        } else {
            record = table_.record(slot);
            if (record.txName != senderName && record.rxName != senderName) return;
            releasePending_ |= std::uint32_t{1} << slot;
            released_[slot] = record;
            answers_[slot].repeatsLeft = 0;
            freed = true;
        }
    }
    if (freed) queue_.post(WM_RELAY_RELEASE, static_cast<std::intptr_t>(slot));
    const StopsSent sent = sendStops(record, service);
    if (freed && sent.receiverTakesRepeats) {
        std::lock_guard lock(mutex_);
        stopRepeats_[slot] = StopRepeats{record, sent.receiver.addressNet, sent.receiver.port,
                                         kRelayStopRepeats, false, 0};
    }
}

RelaySlots::StopsSent RelaySlots::sendStops(const CRouteInfo& record,
                                            DatagramSender& service) const {
    const RoutePacket t = build(Opcode::StopTransmitting, 0, PeerInfo{}, record);
    service.sendTo(record.txAddress, record.txPort, t);
    const std::optional<PeerInfo> receiver = registry_.find(record.rxName);
    const std::uint16_t rxPort = receiver ? receiver->publicPort : record.rxPort;
    const RoutePacket s = build(Opcode::StopReceiving, 0, PeerInfo{}, record);
    service.sendTo(record.rxAddress, rxPort, s);
    return {{record.rxAddress, rxPort},
            receiver && (receiver->features & kFeatureRepeatedStops) != 0};
}

void RelaySlots::repeatStops(Tick now, DatagramSender& service) {
    std::vector<StopRepeats> due;
    {
        std::lock_guard lock(mutex_);
        for (StopRepeats& r : stopRepeats_) {
            if (r.left > 0 && repeatDue(now, kRelayStopRepeatAfterMs, r.left, r.sentAtKnown,
                                        r.sentAt)) {
                due.push_back(r);
            }
        }
    }
    for (const StopRepeats& r : due) {
        service.sendTo(r.address, r.port,
                       build(Opcode::StopReceiving, kRepeatedStop, PeerInfo{}, r.record));
    }
}

bool RelaySlots::onRelayReleaseMessage(std::size_t slot) {
    if (slot >= kRelaySlotCount) return false;
    RelayDevice device;
    ListenerPtr listener;
    {
        std::lock_guard lock(mutex_);
        if (((releasePending_ >> slot) & 1) == 0) return false;
        device = device_;
        listener = std::move(listeners_[slot]);
    }
    endListener(std::move(listener));

    clearSlot(deviceSocket_, pacing_, device.addressNet, slot);

    {
        std::lock_guard lock(mutex_);
        table_.release(slot);
        releasePending_ &= ~(std::uint32_t{1} << slot);
        generation_[slot] = 0;
        openedPort_[slot] = 0;
    }
    storeStateOrSay();
    return true;
}

void RelaySlots::chooseRelayDevice(std::uint32_t addressNet, const MacAddress& mac,
                                   std::optional<std::string> deviceId) {
    std::array<ListenerPtr, kRelaySlotCount> ended;
    {
        std::lock_guard lock(mutex_);
        table_.reset();
        releasePending_ = 0;
        generation_.fill(0);
        answers_.fill(Answers{});
        released_.fill(std::nullopt);
        openedPort_.fill(0);
        stopRepeats_.fill(StopRepeats{});
        for (std::size_t i = 0; i < kRelaySlotCount; ++i) ended[i] = std::move(listeners_[i]);
        device_ = {addressNet, mac};
        deviceId_ = std::move(deviceId);
    }
    for (ListenerPtr& l : ended) endListener(std::move(l));
}

void RelaySlots::setGatewayMac(const MacAddress& mac) {
    std::lock_guard lock(mutex_);
    gatewayMac_ = mac;
}

void RelaySlots::clearRouteMap() {
    std::lock_guard lock(mutex_);
    routeMap_.clear();
}

void RelaySlots::shutdown() {
    std::array<ListenerPtr, kRelaySlotCount> ended;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < kRelaySlotCount; ++i) ended[i] = std::move(listeners_[i]);
    }
    for (ListenerPtr& l : ended) endListener(std::move(l));
}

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
    return slot < kRelaySlotCount ? openedPort_[slot] : 0;
}

std::size_t RelaySlots::waitingListeners() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(listeners_.begin(), listeners_.end(),
                      [](const ListenerPtr& l) { return l && !l->reported && !l->finished; }));
}

}  // namespace brisel
