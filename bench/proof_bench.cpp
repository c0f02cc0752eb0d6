// The cost of a closed community's proofs, beside the open path in one run: the service's
// handling of a keep-alive (the most frequent datagram) without members and with them (the
// proof checked, the replay window taken), and the proof alone at each size a site sends.
// Ratios within one run only; the load figures of the whole service are in docs/performance.md.
//
//   bench_proofs --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <filesystem>
#include <vector>

#include "common/platform/clock.h"
#include "common/platform/message_queue.h"
#include "common/platform/secure_random.h"
#include "common/wire/datagram_sender.h"
#include "common/wire/ipv4_address.h"
#include "common/wire/packet.h"
#include "common/wire/proof.h"
#include "server/client_registry.h"
#include "server/member_proofs.h"
#include "server/rendezvous_service.h"

using namespace brisel;

namespace {

class Discard final : public DatagramSender {
public:
    void sendTo(std::uint32_t, std::uint16_t, Bytes d) override { sent += d.size(); }
    void sendToEach(std::span<const UdpEndpoint> to, Bytes d) override {
        sent += to.size() * d.size();
    }
    std::size_t sent = 0;
};

constexpr std::uint32_t kSite = ipv4FromOctets(198, 51, 100, 1);
constexpr std::uint16_t kSitePort = 40000;

PeerInfo siteRecord() {
    PeerInfo p;
    p.name = SiteName("Alpha");
    p.txChannelCount = 8;
    p.rxChannelCount = 8;
    p.enginePort = 14350;
    return p;
}

// A service with one registered site; with members, Alpha is one and proves its datagrams.
struct Bed {
    explicit Bed(bool closed) : dir(std::filesystem::temp_directory_path() / "brisel-proof-bench") {
        std::filesystem::create_directories(dir);
        std::filesystem::remove(dir / kMembersFileName);
        members.setFile(dir / kMembersFileName);
        if (closed) secret = parseSiteKey(members.add(SiteName("Alpha")).keyText)->secret;
        service.setMembers(&members);
        keepAlive = build(Opcode::KeepAlive, 0, siteRecord());
        const auto login = build(Opcode::Login, 0, siteRecord());
        service.handleDatagram(datagram(login), kSite, kSitePort, out);
    }
    ~Bed() { std::filesystem::remove_all(dir); }
    // The datagram as the site sends it: with a fresh proof in a closed community.
    Bytes datagram(Bytes body) {
        if (!secret) return body;
        buffer.assign(body.begin(), body.end());
        buffer.resize(body.size() + kProofSize);
        writeProof(buffer, body.size(), purposeKey(*secret, KeyPurpose::SiteToServer),
                   counter.next());
        return buffer;
    }

    std::filesystem::path dir;
    ManualClock clock{1000};
    MessageQueue queue;
    ClientRegistry registry;
    MemberProofs members;
    RendezvousService service{registry, queue, clock, nullptr, 0};
    Discard out;
    std::optional<Secret> secret;
    ProofCounter counter;
    std::vector<std::uint8_t> buffer;
    BasicPacket keepAlive{};
};

void keepAlives(benchmark::State& state, bool closed) {
    Bed bed(closed);
    for (auto _ : state) {
        bed.service.handleDatagram(bed.datagram(bed.keepAlive), kSite, kSitePort, bed.out);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["unproven"] =
        static_cast<double>(bed.service.stats().totals().unproven);
}

void BM_KeepAliveOpen(benchmark::State& state) { keepAlives(state, false); }
// The site's proof (made here, in the loop) and the server's check: both ends' cost.
void BM_KeepAliveProven(benchmark::State& state) { keepAlives(state, true); }
BENCHMARK(BM_KeepAliveOpen);
BENCHMARK(BM_KeepAliveProven);

// One proof made and checked, at the sizes of the kinds (keep-alive, connect request, route,
// probe answer) and of a list of 545 sites.
void BM_ProofRoundTrip(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const Secret key = randomSecret();
    std::vector<std::uint8_t> d(size + kProofSize, 0x5a);
    std::uint64_t n = 1;
    for (auto _ : state) {
        writeProof(d, size, key, n++);
        benchmark::DoNotOptimize(openProof(d, key));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ProofRoundTrip)->Arg(120)->Arg(152)->Arg(228)->Arg(236)->Arg(65400);

}  // namespace

BENCHMARK_MAIN();
