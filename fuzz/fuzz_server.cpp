// The rendezvous server's network input: datagrams to the service socket
// (RendezvousService::handleDatagram, which hands relay requests and releases to the relay
// slots), datagrams to the relay ports (RelaySlots::isOpening, the listeners' test) and STUN
// answers to the dialog socket (PublicAddressQuery::takeAnswer), in any order, with the
// clock moving and the dialog's part of a relay release done as the dialog does it.
//
// Input: records of [kind][length high][length low][length bytes] (the last one may be cut):
//   kind % 4 == 0  to the service socket: source (1 byte: one of a few sites), source port
//                  (1 byte: 14340 + b), then the datagram
//   kind % 4 == 1  to a relay port: slot (1 byte), source (1 byte), then the datagram
//   kind % 4 == 2  to the dialog socket: a STUN answer
//   kind % 4 == 3  the clock moves on by `length` x 100 ms (no bytes follow) and the timeout
//                  watcher's sweep runs
//
// Everything the server sends is a whole rendezvous packet to a site it heard from or a site
// a route names; every register write to the relay device is a valid register frame; the
// registry and the relay slots keep their rules; a STUN answer is taken exactly when it
// matches the last request and carries an address.
//
// The relay listeners bind real UDP ports: the target runs in a network namespace of its own
// (root), where nothing else listens and nothing can be reached. Without one, no relay device
// is chosen and every relay request is refused.
#include <sched.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "common/wire/ipv4_address.h"
#include "common/wire/packet.h"
#include "common/platform/clock.h"
#include "common/platform/message_queue.h"
#include "common/wire/register_frame.h"
#include "common/wire/stun.h"
#include "fuzz/fuzz_check.h"
#include "server/client_registry.h"
#include "server/public_address_query.h"
#include "server/relay_slots.h"
#include "server/rendezvous_service.h"
#include "server/server_messages.h"

using namespace brisel;

namespace {

bool ownNetworkNamespace = false;

constexpr std::uint32_t kRelayDeviceAddress = ipv4FromOctets(10, 0, 0, 7);
constexpr MacAddress kRelayDeviceMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};
constexpr std::array<std::uint32_t, 4> kSites = {
    ipv4FromOctets(198, 51, 100, 1), ipv4FromOctets(198, 51, 100, 2),
    ipv4FromOctets(203, 0, 113, 3), ipv4FromOctets(203, 0, 113, 4)};

// Waits end at once: the relay's 10 ms pauses between register writes cost nothing here.
class InstantClock final : public Clock {
public:
    Tick tickMs() const override { return 0; }
    bool waitFor(Event& event, std::uint32_t) override { return event.tryWait(); }
    void sleepFor(std::uint32_t) override {}
};

struct Sent {
    std::uint32_t addressNet;
    std::uint16_t port;
    std::vector<std::uint8_t> bytes;
};

class Recorder final : public DatagramSender {
public:
    void sendTo(std::uint32_t addressNet, std::uint16_t port, Bytes datagram) override {
        std::lock_guard lock(mutex_);
        sent_.push_back({addressNet, port, {datagram.begin(), datagram.end()}});
    }
    std::vector<Sent> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(sent_, {});
    }

private:
    std::mutex mutex_;
    std::vector<Sent> sent_;
};

void checkServiceOutput(const std::vector<Sent>& sent, const std::set<std::uint32_t>& known) {
    for (const Sent& s : sent) {
        const auto header = check(s.bytes);
        FUZZ_CHECK(header.has_value());
        const auto size = s.bytes.size();
        switch (header->opcode) {
            case Opcode::ClientList:
                FUZZ_CHECK(size % kClientListEntrySize == 0 &&
                           size <= clientListSize(kMaxClientListEntries));
                break;
            case Opcode::LoginAccepted:
            case Opcode::AddressReport:
            case Opcode::ConnectRequest:
                FUZZ_CHECK(size == kBasicPacketSize);
                break;
            case Opcode::RelayAnswerTransmitter:
            case Opcode::RelayAnswerReceiver:
            case Opcode::StopTransmitting:
            case Opcode::StopReceiving:
                FUZZ_CHECK(size == kRoutePacketSize);
                break;
            default:
                FUZZ_CHECK(!"the server sends no other kind");
        }
        // Answers and lists go to sites the server heard from; only the route answers go
        // where a route names (its tx and rx addresses).
        if (header->opcode != Opcode::RelayAnswerTransmitter &&
            header->opcode != Opcode::RelayAnswerReceiver &&
            header->opcode != Opcode::StopTransmitting && header->opcode != Opcode::StopReceiving) {
            FUZZ_CHECK(known.contains(s.addressNet));
        }
    }
}

void checkDeviceOutput(const std::vector<Sent>& sent) {
    for (const Sent& s : sent) {
        FUZZ_CHECK(s.addressNet == kRelayDeviceAddress && s.port == kDevicePort);
        FUZZ_CHECK(parseRegisterFrame(s.bytes).has_value());
    }
}

void checkRelay(const RelaySlots& relay) {
    std::uint32_t channels = 0;
    for (std::size_t slot = 0; slot < kRelaySlotCount; ++slot) {
        if (((relay.slotMask() >> slot) & 1) == 0) continue;
        const CRouteInfo record = relay.slotRecord(slot);
        FUZZ_CHECK(record.txChannelCount >= 1 && record.txChannelCount <= 8);
        for (std::size_t k = 0; k < record.txChannelCount; ++k) {
            const unsigned channel = record.txChannels[k];
            FUZZ_CHECK(channel >= 1 && channel <= kRelayChannelCount);
            FUZZ_CHECK(((channels >> (channel - 1)) & 1) == 0);  // no channel in two slots
            channels |= std::uint32_t{1} << (channel - 1);
        }
    }
    FUZZ_CHECK(channels == relay.channelMask());
}

void checkRegistry(const ClientRegistry& registry, const std::set<std::uint32_t>& known) {
    const std::vector<PeerInfo> records = registry.snapshot();
    FUZZ_CHECK(records.size() <= registry.maxClients());
    std::set<SiteName> names;
    for (const PeerInfo& r : records) {
        FUZZ_CHECK(names.insert(r.name).second);
        FUZZ_CHECK(known.contains(r.publicAddress));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ownNetworkNamespace = ::unshare(CLONE_NEWNET) == 0;
    if (!ownNetworkNamespace) {
        std::fprintf(stderr,
                     "fuzz_server: no network namespace of its own (not root?): relay "
                     "requests are refused\n");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ManualClock clock(1000);
    InstantClock pacing;
    MessageQueue queue;
    ClientRegistry registry;
    Recorder device;
    Recorder out;
    Recorder stunOut;
    RelaySlots relay(registry, queue, device, pacing, [](const std::string&) {});
    RendezvousService service(registry, queue, clock, &relay);
    PublicAddressQuery stun;
    FUZZ_CHECK(!stun.send(stunOut, "127.0.0.1").has_value());
    StunTransactionId id{};
    {
        const std::vector<Sent> requests = stunOut.take();
        FUZZ_CHECK(requests.size() == 1 && requests[0].bytes.size() == kStunHeaderSize);
        std::copy_n(requests[0].bytes.begin() + 8, id.size(), id.begin());
    }
    if (ownNetworkNamespace) relay.chooseRelayDevice(kRelayDeviceAddress, kRelayDeviceMac);
    // The dialog's part: a release frees the slot once the answers went out.
    queue.setHandler([&](Message& m) -> std::intptr_t {
        if (m.id == WM_RELAY_RELEASE)
            relay.onRelayReleaseMessage(static_cast<std::size_t>(m.wParam));
        return 0;
    });

    std::set<std::uint32_t> known;  // addresses the server heard from
    const Bytes in(data, size);
    std::size_t at = 0;
    fuzz::Record record;
    while (fuzz::nextRecord(in, at, record)) {
        const std::uint8_t kind = record.kind;
        const std::size_t field = record.field;
        const Bytes body = record.body;

        switch (kind) {
            case 0: {
                if (body.size() < 2) break;
                const std::uint32_t source = kSites[body[0] % kSites.size()];
                const auto port = static_cast<std::uint16_t>(14340 + body[1]);
                known.insert(source);
                service.handleDatagram(body.subspan(2), source, port, out);
                break;
            }
            case 1: {
                if (body.size() < 2) break;
                const std::size_t slot = body[0] % (kRelaySlotCount + 1);  // one beyond, too
                const std::uint32_t source = kSites[body[1] % kSites.size()];
                const Bytes datagram = body.subspan(2);
                const bool opening = relay.isOpening(slot, datagram, source);
                if (opening) {
                    FUZZ_CHECK(slot < kRelaySlotCount && ((relay.slotMask() >> slot) & 1));
                    FUZZ_CHECK(datagram.size() >= kBasicPacketSize && datagram[2] == 'w');
                }
                break;
            }
            case 2: {
                const auto mapped = stun.takeAnswer(body);
                const auto parsed = ParseBindingResponse(body);
                FUZZ_CHECK(mapped.has_value() == (matchesRequest(body, id) && parsed.has_value()));
                if (mapped) FUZZ_CHECK(*mapped == parsed->addressNet);
                break;
            }
            default: {
                clock.advance(static_cast<std::uint32_t>(field) * 100);
                const std::vector<PeerInfo> removed = registry.removeTimedOut(clock.tickMs());
                for (const PeerInfo& r : removed) FUZZ_CHECK(!registry.find(r.name));
                break;
            }
        }
        queue.dispatchPending();
        checkServiceOutput(out.take(), known);
        checkDeviceOutput(device.take());
        checkRelay(relay);
        checkRegistry(registry, known);
    }
    relay.shutdown();
    FUZZ_CHECK(relay.waitingListeners() == 0);
    return 0;
}
