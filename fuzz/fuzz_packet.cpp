// Rendezvous packets as a receiver takes them: check(), every tail reader, and the walk over a
// client list 'h'. Whatever the bytes, a reader answers exactly when the datagram is long
// enough, and what it reads comes back unchanged when the packet is built again from it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/wire/packet.h"
#include "fuzz/fuzz_check.h"

using namespace brisel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes d(data, size);

    const auto header = check(d);
    FUZZ_CHECK(header.has_value() == (size >= kMinPacketLength && d[0] == 'p' && d[1] == 'r'));
    const std::uint8_t aux = header ? header->aux : 0;
    if (header) {
        FUZZ_CHECK(static_cast<std::uint8_t>(header->opcode) == d[2] && header->aux == d[3]);
        (void)isKnownOpcode(header->opcode);
    }

    const auto peer = readPeerInfo(d);
    const auto relayPort = readRelayPort(d);
    const auto target = readTargetName(d);
    const auto route = readRouteInfo(d);
    const auto second = readSecondPeerInfo(d);
    FUZZ_CHECK(peer.has_value() == (size >= kBasicPacketSize));
    FUZZ_CHECK(relayPort.has_value() == (size >= kMinRelayReleaseLength));
    FUZZ_CHECK(target.has_value() == (size >= kMinConnectRequestLength));
    FUZZ_CHECK(route.has_value() == (size >= kMinRoutePacketLength));
    FUZZ_CHECK(second.has_value() == (size >= kMinProbeAnswerLength));

    // Each kind built again from what was read reads back the same.
    if (peer) {
        FUZZ_CHECK(peer->name.size() <= SiteName::kMaxLength);
        const auto basic = build(Opcode::Login, aux, *peer);
        FUZZ_CHECK(readPeerInfo(basic) == peer);
        FUZZ_CHECK(check(basic) == (PacketHeader{Opcode::Login, aux}));
    }
    if (relayPort) {
        FUZZ_CHECK(*relayPort == (d[120] | (d[121] << 8)));
        const auto x = build(Opcode::RelayRelease, aux, *peer, *relayPort);
        FUZZ_CHECK(readRelayPort(x) == relayPort && readPeerInfo(x) == peer);
    }
    if (target) {
        const auto p = build(Opcode::ConnectRequest, aux, *peer, *target);
        FUZZ_CHECK(readTargetName(p) == target && readPeerInfo(p) == peer);
    }
    if (route) {
        const auto q = build(Opcode::RouteRequest, aux, *peer, *route);
        FUZZ_CHECK(readRouteInfo(q) == route && readPeerInfo(q) == peer);
    }
    if (second) {
        const auto m = build(Opcode::ProbeAnswer, aux, *peer, *second);
        FUZZ_CHECK(readSecondPeerInfo(m) == second && readPeerInfo(m) == peer);
    }

    // The client list: the length decides the entries, a trailing partial entry is ignored.
    const std::vector<PeerInfo> list = parseClientList(d);
    FUZZ_CHECK(list.size() == size / kClientListEntrySize);
    FUZZ_CHECK(clientListEntryCount(d) == list.size());
    for (std::size_t i = 0; i < list.size(); ++i) FUZZ_CHECK(readClientListEntry(d, i) == list[i]);
    FUZZ_CHECK(!readClientListEntry(d, list.size()).has_value());
    FUZZ_CHECK(!readClientListEntry(d, static_cast<std::size_t>(-1)).has_value());
    const std::vector<std::uint8_t> rebuilt = buildClientList(list);
    FUZZ_CHECK(rebuilt.size() == clientListSize(list.size()));
    FUZZ_CHECK(parseClientList(rebuilt) == list);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto entry = check(Bytes(rebuilt).subspan(i * kClientListEntrySize));
        FUZZ_CHECK(entry == (PacketHeader{Opcode::ClientList,
                                          static_cast<std::uint8_t>(list.size() & 0xFF)}));
    }
    return 0;
}
