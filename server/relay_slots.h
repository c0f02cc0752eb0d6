// Relay slots: when two sites cannot stream to each other directly, the server relays the
// audio through its relay device. There are 32 slots; slot i has the relay port base + i
// (14367 + i by default) and stream slot i of the relay device.
//
//   'r' (receive loop)   reserve the lowest free slot and the first free relay channels,
//                        program the device's receive side, start a listener on the relay
//                        port, answer 'u' to the transmitting and 'v' to the receiving site
//   'w' (listener)       the receiving site's opening tells the port its router opened;
//                        WM_RELAY_OPENED (sent) lets the dialog program the transmit side
//   'x' (receive loop)   answer 't' and 's', post WM_RELAY_RELEASE; the dialog zeroes the
//                        slot's three records on the device and frees the slot
//
// Each slot is one record (RelaySlot): its state, its owner (the transmitting and the receiving
// site of its route), its route record with the relay channels, its relay port and the port
// the receiving site opened, its listener, the repeats of its answers, and its latest release
// with that release's stop repeats. The slot and channel masks are read from the records.
//
// Locks. The relay lock guards the slot records (and the listeners' `reported` and `finished`
// flags), the route map, the relay device, the gateway MAC and the device ID. It is held only
// to read or change them, a few steps at a time: never while a datagram or a register write is
// sent, a message sent or posted, a listener's port bound or its thread joined, the client
// registry read (the registry lock is never taken together with it) or the state file
// written; what such a step needs is copied out under the lock first. A listener's socket,
// stop event and thread are its own (the thread is joined outside the lock, by whoever took
// the listener out of its slot). The store lock makes one store of the state file at a time;
// it is taken before the relay lock (which a store holds only to copy the slots), never
// within it.
//
// Who may take a slot. A request counts only from one of the route's two sites, while both
// are registered and the route's addresses and ports are theirs (the public endpoint each is
// registered from, or the direct-link address it reported); anything else is refused with no
// answer, so nothing is reserved, programmed or sent to a third host. The requests of one site
// hold at most slotsPerSite slots and channelsPerSite channels: a request beyond that is
// answered with relay port 0, to the requesting site alone (the other site of a route is
// neither charged for it nor told, so nobody can use up another site's share or fill its
// screen with refusals). A site that logs out or times out
// gives its slots back at once (siteLeft): the other site of each gets its stop. A slot stored
// before a restart comes back only when both its sites do (within kRestoredAnswersWaitMs).
//
// Beyond the bare protocol, these rules keep a relayed stream from being hijacked or a slot
// from being wedged:
// - a request with 0 or more than 8 channels, or while no relay device is chosen, is refused
//   (both answers carry relay port 0);
// - an opening 'w' counts only with the magic 'p','r' and only from the slot's receiving site
//   (its registered public address, or the route's rxAddress); anything else is ignored and
//   the listener keeps waiting;
// - a release 'x' counts only from the transmitting or the receiving site of the slot's route,
//   and only once per reservation;
// - a release, and the choice of a relay device, end the listeners of the freed slots, so
//   their ports can be bound again when the slots are handed out next.
//
// And these make sure that no single lost datagram leaves a relayed route half made:
// - a reservation's answers 'u' and 'v' go out again (repeatAnswers, on the service's timeout
//   watcher, at least kRelayAnswerRepeatAfterMs apart) kRelayAnswerRepeats times while the
//   slot is not released: a lost 'u' or 'v', or a lost 'w' (the receiving site opens again at
//   each 'v'), heals at the next repeat. A site applies a repeated answer as it applied the
//   first (the same descriptor written again);
// - a release 'x' of a slot that was just released for the same site (its 't' or 's' was
//   lost, and the site releases again) is answered again with 't' and 's' from the released
//   route; nothing more is freed;
// - the stop 's' to a receiving site whose feature word says it takes stops again
//   (kFeatureRepeatedStops) goes out again kRelayStopRepeats times, kRelayStopRepeatAfterMs
//   apart, marked as a repeat (byte 3 = kRepeatedStop): when the first is lost, the site still
//   stops receiving (the transmitting site had its 't' and does not release again). Such a site
//   applies a repeat only while it still receives a relayed route; a new request 'r' that names
//   the site as the receiving one ends the repeats. A site without the bit gets its one stop, as
//   before: a second stop would wipe whatever route it receives by then;
// - a request 'r' for a route that a reserved slot already serves (the same site names,
//   channels, addresses and clock word; no opening has come yet) is a site's repeat whose
//   answers were all lost: it is answered again with that slot, and no second slot is taken.
//
// And the relayed routes outlive a restart of the program: every reservation, opening and
// release is stored in the relay device's state file (relay_choice_file.h, written whole and
// atomically); when the stored relay device announces itself after a start, restoreSlots takes
// the stored slots again, programs their receive sides (and their transmit sides towards the
// opened ports), waits for a new opening on each, and sends their answers again (twice, once
// both sites are registered again, or after kRestoredAnswersWaitMs without them, to the ports
// they are registered from): a receiving site whose router's mapping is gone opens it again
// at the repeated 'v', and a site that lost the route from its list while the server was away
// (it needs it for Clear Route) has it again. A restored slot is released by 'x' as any other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/wire/bytes.h"
#include "common/wire/datagram_sender.h"
#include "common/wire/mac_address.h"
#include "common/platform/clock.h"
#include "common/platform/event.h"
#include "common/platform/message_queue.h"
#include "common/platform/udp_socket.h"
#include "common/wire/route_info.h"
#include "common/wire/stream_descriptor.h"
#include "server/client_registry.h"
#include "server/relay_choice_file.h"

namespace brisel {

inline constexpr std::size_t kRelaySlotCount = 32;
inline constexpr std::size_t kRelayChannelCount = 32;  // channels 1..32 of the relay device
inline constexpr std::size_t kRelayListenBufferSize = 512;
// Times the answers of a reservation go out again while it is not released.
inline constexpr int kRelayAnswerRepeats = 2;
// The least time between a reservation's answers and their first repeat.
inline constexpr std::uint32_t kRelayAnswerRepeatAfterMs = 1000;
// The relay port of slot 0 is kRelayPortBase (common/wire/stream_descriptor.h).
// Times the stop 's' of a release goes out again to a site that takes stops again.
inline constexpr int kRelayStopRepeats = 2;
// The least time between a release's stop 's' and its repeat, and between the repeats.
inline constexpr std::uint32_t kRelayStopRepeatAfterMs = 1000;
// How long the answers of a restored slot wait for both its sites to be registered again.
inline constexpr std::uint32_t kRestoredAnswersWaitMs = 30000;
// The slots one site may have taken at once, by default, and the relay channels in them: no one
// site's requests take more than half the relay.
inline constexpr std::size_t kDefaultRelaySlotsPerSite = 8;
inline constexpr std::size_t kDefaultRelayChannelsPerSite = kRelayChannelCount / 2;

// One slot's life: Free -> 'r' -> Reserved (its receive side programmed, a listener waiting for
// the opening) -> 'w' -> Relaying (its transmit side programmed towards the opened port) -> 'x'
// -> Releasing (WM_RELAY_RELEASE on its way to the dialog) -> Free. A restored slot comes back
// Reserved, or Relaying when it had been opened. Every state but Free holds the slot and its
// channels.
enum class RelaySlotState : std::uint8_t { Free, Reserved, Relaying, Releasing };

// The sites a slot serves: the transmitting and the receiving site of its route.
struct RelaySlotOwner {
    SiteName transmitting;
    SiteName receiving;
    friend bool operator==(const RelaySlotOwner&, const RelaySlotOwner&) = default;
};

// The listener on a slot's relay port (relay_slots.cpp). Its thread is joined, and so the
// listener ended, only outside the relay lock.
struct RelayListener;
using RelayListenerPtr = std::unique_ptr<RelayListener>;

// The repeats of a reservation's answers 'u' and 'v': the request as received with its aux
// byte (the latest repeat of it), the repeats still to go, and the tick of the latest answers.
struct RelayAnswerRepeats {
    CRouteInfo request;
    std::uint8_t aux = 0;
    int left = 0;
    bool sentAtKnown = false;
    Tick sentAt = 0;
    // Restored after a start, or a site moved: the repeats wait for both sites to be
    // registered (at most kRestoredAnswersWaitMs from waitFrom, set at the first repeat pass).
    bool awaitSites = false;
    bool waitFromKnown = false;
    Tick waitFrom = 0;
};

// The repeats of a release's stop 's' to a receiving site that takes stops again.
struct RelayStopRepeats {
    CRouteInfo record;
    std::uint32_t address = 0;  // network order; the receiving site
    std::uint16_t port = 0;
    int left = 0;
    bool sentAtKnown = false;
    Tick sentAt = 0;
};

// Everything about one relay slot, in one place.
struct RelaySlot {
    RelaySlot();
    ~RelaySlot();
    RelaySlot(const RelaySlot&) = delete;
    RelaySlot& operator=(const RelaySlot&) = delete;

    bool inUse() const { return state != RelaySlotState::Free; }
    // The slot's relay channels (1..32): the first txChannelCount entries of its record.
    std::span<const std::uint8_t> channels() const;

    // The relay port: the port base + the slot's number. Set once, with the table.
    std::uint16_t port = 0;

    // The reservation (all zero while Free).
    RelaySlotState state = RelaySlotState::Free;
    RelaySlotOwner owner;
    SiteName requester;  // the site whose request took it; empty for a slot restored after a start
    // The slot record: the relay request as first received, its txChannels the relay
    // channels (unused entries 0).
    CRouteInfo record;
    std::uint64_t generation = 0;  // which reservation (0: none); a listener serves one
    std::uint16_t openedPort = 0;  // the port the receiving site's router opened; 0: none yet
    RelayAnswerRepeats answers;
    RelayListenerPtr listener;  // the latest listener started for this reservation, if any
    Tick since = 0;             // when it was taken (the queue's clock), restored ones too

    // The latest release, which outlives it.
    std::optional<CRouteInfo> released;  // its route, until the slot is handed out again
    RelayStopRepeats stops;              // its stop repeats, while due (a new reservation too)
};

// The slot records: the allocation rules, without locks or I/O. The slot and channel masks are
// read from the records.
class RelaySlotTable {
public:
    // portBase: the relay port of slot 0.
    explicit RelaySlotTable(std::uint16_t portBase = kRelayPortBase);

    // Reserves the lowest free slot and the first request.txChannelCount free channels
    // (channel j + 1 for bit j, scanned from bit 0). The slot becomes Reserved, owned by the
    // request's sites, with a new generation; its record becomes the request with txChannels
    // replaced by the reserved channels (unused entries 0); the route of its latest release is
    // forgotten. nullopt, with nothing reserved, when no slot is free or too few channels are;
    // a channel count of 0 or above 8 reserves nothing either.
    // Only the first `usableChannels` channels are handed out: the relay device's own count.
    std::optional<std::size_t> reserve(const CRouteInfo& request,
                                       std::size_t usableChannels = kRelayChannelCount);
    // Takes `slot` with the given record (its txChannels the relay channels), as stored before
    // a restart, as reserve does; Relaying when openedPort is not 0. False, and nothing taken,
    // when the slot or one of the channels is in use, or the record's channels are not 1..8
    // channels of 1..32.
    bool restore(std::size_t slot, const CRouteInfo& record, std::uint16_t openedPort = 0);
    // The receiving site's router opened `port` for the slot in use: Relaying (Reserved when
    // the port is 0, as the state file has it); a Releasing slot stays Releasing.
    void open(std::size_t slot, std::uint16_t port);
    // An accepted release: Releasing, the answers no longer repeated, the route kept as the
    // latest release's. The slot and its channels stay taken until release().
    void beginRelease(std::size_t slot);
    // Free: the reservation cleared (its channels free again); the latest release's route and
    // stop repeats are kept. The listener is not touched: the caller takes it first, to end it
    // outside the relay lock.
    void release(std::size_t slot);
    // Everything free, every record zero, no release kept. The listeners, as with release().
    void reset();

    bool inUse(std::size_t slot) const { return slot < kRelaySlotCount && slots_[slot].inUse(); }
    const CRouteInfo& record(std::size_t slot) const { return slots_.at(slot).record; }
    RelaySlot& slot(std::size_t slot) { return slots_.at(slot); }
    const RelaySlot& slot(std::size_t slot) const { return slots_.at(slot); }
    // Bit i: slot i is in use. Bit j: channel j + 1 belongs to a slot in use.
    std::uint32_t slotMask() const;
    std::uint32_t channelMask() const;

private:
    void clearReservation(RelaySlot& slot);

    std::array<RelaySlot, kRelaySlotCount> slots_;
    std::uint64_t nextGeneration_ = 0;
};

// The slot's channels as "%d" numbers joined by "/" (e.g. "3/5/6"), txChannelCount of them.
std::string relayChannelsText(const CRouteInfo& slotRecord);

// The six texts of a forward-route row (the "Forward Route Info" list) for slot i:
// "i + 1", txName, "<txAddress> : <txPort>", rxName, "<rxAddress> : <rxPort>", channels.
std::array<std::string, 6> forwardRouteRowTexts(std::size_t slot, const CRouteInfo& slotRecord);

// A slot in use as the server window's relay slots view shows it: a copy of its record's parts.
struct RelaySlotInUse {
    std::size_t slot = 0;
    RelaySlotState state = RelaySlotState::Reserved;
    RelaySlotOwner owner;     // the route's transmitting and receiving site
    CRouteInfo record;        // its txChannels the relay channels
    std::uint16_t relayPort = 0;
    std::uint16_t openedPort = 0;  // the port the receiving site's router opened; 0: none yet
    std::uint32_t upMs = 0;        // how long it has been taken
};

// "free", "reserved", "relaying", "releasing".
const char* relaySlotStateText(RelaySlotState state);

struct RelayDevice {
    std::uint32_t addressNet = 0;  // 0 while none is chosen
    MacAddress mac{};
    friend bool operator==(const RelayDevice&, const RelayDevice&) = default;
};

class RelaySlots {
public:
    // registry: the client registry (read only, for the sender rules and the 's' port).
    // queue: the dialog's queue (WM_RELAY_OPENED is sent to it, WM_RELAY_RELEASE posted).
    // deviceSocket: the dialog socket, from which every register write to the relay device
    // leaves. pacing: times the 10 ms pauses between writes to the device. messageBox: shows
    // an error to the operator ("binding ip failure."); called from the receive loop.
    // portBase: the relay port of slot 0.
    RelaySlots(const ClientRegistry& registry, MessageQueue& queue, DatagramSender& deviceSocket,
               Clock& pacing, std::function<void(const std::string&)> messageBox,
               std::uint16_t portBase = kRelayPortBase);
    // Ends every listener.
    ~RelaySlots();
    RelaySlots(const RelaySlots&) = delete;
    RelaySlots& operator=(const RelaySlots&) = delete;

    // Receive loop thread -----------------------------------------------------------------

    // A relay request 'r' (at least 228 bytes) from `senderName`, who passed the sender check.
    // Answers go out through `service` (the service socket). False when the request is refused
    // by the rules of who may take a slot (see above): nothing was reserved or sent.
    bool onRelayRequest(Bytes datagram, const SiteName& senderName, DatagramSender& service);
    // A relay release 'x' (at least 122 bytes) from `senderName`, who passed the sender check.
    void onRelayRelease(Bytes datagram, const SiteName& senderName, DatagramSender& service);

    // A site that came back at a new public port, or after it had timed out (its router
    // restarted, its line was cut): every slot that relays to it waits for a new opening, and
    // the answers of every slot it is part of go again (as after a restart: kRelayAnswerRepeats
    // times, to the ports the sites are registered from), so that the receiving site opens its
    // router again at the repeated 'v' and the stream follows it to the new port.
    void siteMoved(const SiteName& name);
    // A site that logged out or timed out: every slot whose route it is one of the sites of is
    // released, and the other site of each gets its stop through `service`. Returns the slots
    // released (each goes on to the dialog with WM_RELAY_RELEASE, as a release 'x' does).
    std::vector<std::size_t> siteLeft(const SiteName& name, DatagramSender& service);
    // The most slots and relay channels the requests of one site may hold
    // (kDefaultRelaySlotsPerSite and kDefaultRelayChannelsPerSite unless set).
    void setSiteShare(std::size_t slots, std::size_t channels);

    // The service's timeout watcher (now: its clock's tick): the answers of every reserved slot
    // go out again through `service`, at the first call at least kRelayAnswerRepeatAfterMs
    // after they went, at most kRelayAnswerRepeats times per reservation.
    // And the stops 's' of the latest releases to sites that take them again (see above).
    void repeatAnswers(Tick now, DatagramSender& service);

    // Relay listeners -----------------------------------------------------------------------

    // Whether a datagram that reached the relay port of `slot` from sourceNet is the opening
    // that the slot's listener waits for: at least 120 bytes beginning 'p','r','w', while the
    // slot is reserved, from the receiving site of its reservation (the route's rxAddress or
    // the registered public address of rxName). The listener takes the first such datagram
    // and ignores every other one.
    bool isOpening(std::size_t slot, Bytes datagram, std::uint32_t sourceNet) const;

    // Dialog thread -------------------------------------------------------------------------

    struct OpenedRoute {
        std::size_t slot = 0;
        CRouteInfo record;  // the slot's record
    };
    // WM_RELAY_OPENED: programs the transmit side of the slot towards the receiving site's
    // address and the learned port, and returns the slot's record for the forward-route row.
    // Nothing (nullopt) when the port has no route-map entry or the message does not come from
    // the slot's current listener.
    std::optional<OpenedRoute> onRelayOpened(std::uint16_t relayPort, std::uint16_t sourcePort);
    // WM_RELAY_RELEASE: ends the slot's listener, zeroes its three records on the relay device
    // (10 ms apart) and frees the slot. False, and nothing done, unless a release of that slot
    // is pending.
    bool onRelayReleaseMessage(std::size_t slot);
    // The choice of a relay device: every slot becomes free, every listener ends, the device's
    // address and MAC are kept for the writes (and, with its ID, for the state file). The route
    // map is not touched. The state file is not written (storeState does).
    // `channels`: the channels the device has both ways (its transmit and receive counts, the
    // smaller); only those of the 32 relay channels are handed out, since a stream on a channel
    // the device lacks would never play.
    void chooseRelayDevice(std::uint32_t addressNet, const MacAddress& mac,
                           std::optional<std::string> deviceId = std::nullopt,
                           std::size_t channels = kRelayChannelCount);
    // The slots stored before a start, once their relay device has been chosen again (its
    // set-up frame and clears sent): each is taken again (unless its slot or channels are in
    // use), its receive side programmed, its transmit side too when it had been opened, a
    // listener started for a new opening and its answers scheduled again. The state is
    // stored. Returns the slots taken.
    std::vector<std::size_t> restoreSlots(const std::vector<StoredRelaySlot>& stored);
    // The state file the choice and the slots are stored in; empty (the default): none.
    void setStateFile(std::filesystem::path path);
    // Writes the state file with the chosen device's ID and MAC and every reserved slot. True
    // when it was written, or when there is no state file or no device chosen with its ID.
    bool storeState();
    // The server's gateway MAC, the destination MAC of the transmit descriptors.
    void setGatewayMac(const MacAddress& mac);
    // Clear clients, window close: the route map becomes empty (the slots stay as they are).
    void clearRouteMap();
    // Ends every listener (program end).
    void shutdown();

    // Inspection (any thread).
    std::uint16_t portBase() const { return portBase_; }
    std::uint16_t relayPortOf(std::size_t slot) const {
        return static_cast<std::uint16_t>(portBase_ + slot);
    }
    std::uint32_t slotMask() const;
    std::uint32_t channelMask() const;
    CRouteInfo slotRecord(std::size_t slot) const;
    RelaySlotState slotState(std::size_t slot) const;
    RelaySlotOwner slotOwner(std::size_t slot) const;
    std::size_t routeMapSize() const;
    RelayDevice relayDevice() const;
    // Number of listeners still waiting for their opening.
    std::size_t waitingListeners() const;
    // The port the receiving site's router opened for the slot (0: none since its reservation).
    std::uint16_t openedPort(std::size_t slot) const;
    // Every slot in use, lowest first, copied under the relay lock.
    std::vector<RelaySlotInUse> slotsInUse() const;

private:
    void startListener(std::size_t slot, std::uint64_t generation);
    void listen(RelayListener& listener);
    bool isOpeningOf(std::size_t slot, std::uint64_t generation, Bytes datagram,
                     std::uint32_t sourceNet) const;
    static void endListener(RelayListenerPtr listener);
    // Programs the relay device's transmit side of `slot` towards the receiving site's address
    // and the port its router opened.
    void writeRelayTransmit(const RelayDevice& device, const MacAddress& gatewayMac,
                            std::size_t slot, const CRouteInfo& record, std::uint16_t openedPort);
    // The answers 'u' and 'v' of a request with relay port `port` (0: refused); 'v' goes to
    // rxPort when it is given, else to the request's. `to`: both sites, or one of them.
    enum class AnswerTo { Both, Transmitter, Receiver };
    static void sendAnswers(const CRouteInfo& request, std::uint8_t aux, std::uint16_t port,
                            DatagramSender& service, std::uint16_t rxPort = 0,
                            AnswerTo to = AnswerTo::Both);
    // The reserved slot whose request is a repeat of `request` (see above), under the lock.
    std::optional<std::size_t> repeatedRequestSlot(const CRouteInfo& request) const;
    // Reports a failed store on stderr.
    void storeStateOrSay();
    // The stops 't' and 's' of a released slot's route, but none to `leaving` (a site that
    // logged out or timed out is not there to hear it); returns where the 's' went, and whether
    // that site takes stops again.
    struct StopsSent {
        UdpEndpoint receiver;
        bool receiverTakesRepeats = false;
    };
    StopsSent sendStops(const CRouteInfo& record, DatagramSender& service,
                        const SiteName* leaving = nullptr) const;
    // The stop repeats that are due at `now`, sent.
    void repeatStops(Tick now, DatagramSender& service);
    // Whether the request's sites are registered and its addresses and ports are theirs.
    bool routeIsTheirs(const CRouteInfo& request) const;
    // Releases a slot in use (not being released already), under the relay lock: true when it
    // was; its route in `record`.
    bool beginReleaseLocked(std::size_t slot, CRouteInfo& record);

    const ClientRegistry& registry_;
    MessageQueue& queue_;
    DatagramSender& deviceSocket_;
    Clock& pacing_;
    const std::function<void(const std::string&)> messageBox_;
    const std::uint16_t portBase_;

    // The relay lock: it guards everything from here to deviceId_ (the slot records with their
    // listeners' bookkeeping, the route map, the relay device, the gateway MAC, the device ID).
    mutable std::mutex mutex_;
    RelaySlotTable table_;
    std::map<std::uint16_t, std::size_t> routeMap_;  // relay port -> slot
    RelayDevice device_;
    MacAddress gatewayMac_{};
    std::optional<std::string> deviceId_;  // the chosen device's ID, when it is stored
    std::size_t deviceChannels_ = kRelayChannelCount;  // of the chosen device, at most 32
    std::size_t slotsPerSite_ = kDefaultRelaySlotsPerSite;
    std::size_t channelsPerSite_ = kDefaultRelayChannelsPerSite;

    // The store lock: one store at a time, for the whole write of the state file; taken before
    // the relay lock, never within it. It guards statePath_.
    std::mutex storeMutex_;
    std::filesystem::path statePath_;
};

}  // namespace brisel
