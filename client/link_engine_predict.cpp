// LinkEngine: port prediction between two routers that give every new flow the next port of a
// steady run (client/port_prediction.h). The site measures its run with port echoes 'o' from
// new PC ports (through the device), the connect request carries it to the peer and the peer's
// request marked as an answer brings the peer's back; then both probe the predicted ports from
// the engine port. Nothing of it runs towards a site whose word does not say it predicts, in a
// closed community, or without a PortSender; when it finds nothing, the sweeps and the search
// follow as before.
#include <random>

#include "client/link_engine.h"
#include "common/wire/packet.h"

namespace brisel {

namespace {

constexpr std::uint32_t kEchoListenStepMs = 1;
constexpr std::uint32_t kAnswerWaitStepMs = 5;
// How long an offer answered is known again as the same request.
constexpr std::uint32_t kOfferMemoryMs = 10000;

}  // namespace

bool LinkEngine::predictionApplies(const PeerInfo& peer) const {
    if (portSender_ == nullptr || proofs_.closed() || !loggedIn_.load()) return false;
    const PeerInfo own = ownRecord();
    if ((own.features & kFeaturePortPerDestination) == 0) return false;
    if ((peer.features & kFeaturePredicts) == 0) return false;
    // A peer that keeps its port: the sweeps and the search serve it.
    if ((peer.features & kFeaturePortKept) != 0) return false;
    return peer.publicAddress != 0 && peer.publicAddress != own.publicAddress;
}

std::optional<PortRun> LinkEngine::measurePortRun() {
    if (portSender_ == nullptr || !loggedIn_.load()) return std::nullopt;
    const Tick start = clock().tickMs();
    if (echoMissed_.load() && ticksSince(start, echoMissedAt_.load()) < kEchoPauseMs) {
        return std::nullopt;
    }
    const UdpEndpoint server = this->server();
    const PeerInfo own = ownRecord();
    if (server.addressNet == 0 || own.publicAddress == 0) return std::nullopt;

    // New local ports drawn at random: a router that keeps the local port shows it (the echo
    // names the local port), and one that maps by the local port cannot pass for a steady run.
    std::mt19937 rng{std::random_device{}()};
    std::vector<UdpSocket> sockets;
    const std::uint32_t localAddress = localAddress_.load();
    const std::vector<std::uint16_t> ports = drawBindablePorts(
        kEchoFlows, 64, [&] { return static_cast<std::uint32_t>(rng()); },
        [&](std::uint16_t port) {
            UdpSocket socket;
            if (!socket.open() || !socket.bind(localAddress, port)) return false;
            sockets.push_back(std::move(socket));
            return true;
        });
    if (sockets.size() < kEchoFlows) return std::nullopt;

    // One after the other, in the order the router is to number them.
    const BasicPacket echo = build(Opcode::PortEcho, 0, own);
    for (std::uint16_t port : ports) {
        portSender_->sendFrom(port, server.addressNet, server.port, echo);
        if (clock().waitFor(receiveEvent_, 1)) return std::nullopt;  // stop
    }
    std::vector<std::optional<std::uint16_t>> seen(ports.size());
    std::vector<std::uint8_t> buffer(kEngineReceiveBufferSize);
    const auto allSeen = [&] {
        return std::all_of(seen.begin(), seen.end(), [](const auto& s) { return s.has_value(); });
    };
    // Bounded by kEchoWaitMs on the engine's clock (and a stop).
    while (!allSeen() && !stopFlag_.load() &&
           ticksSince(clock().tickMs(), start) < kEchoWaitMs) {
        const bool took =
            takeWaitingAt(sockets, buffer, [&](std::size_t i, const ReceiveResult& r) {
                // Only the server's answer, of this site, at its public address, counts.
                if (r.truncated || r.sourceAddressNet != server.addressNet ||
                    r.sourcePort != server.port) {
                    return;
                }
                const Bytes datagram = Bytes(buffer).first(r.byteCount);
                const std::optional<PacketHeader> header = check(datagram);
                if (!header || header->opcode != Opcode::PortEcho) return;
                const std::optional<PeerInfo> answer = readPeerInfo(datagram);
                if (!answer || answer->name != own.name ||
                    answer->publicAddress != own.publicAddress) {
                    return;
                }
                seen[i] = answer->publicPort;
            });
        if (!took && clock().waitFor(receiveEvent_, kEchoListenStepMs)) return std::nullopt;
    }
    if (!allSeen()) {
        // A server that does not echo (or lost answers): no prediction for a while.
        if (!stopFlag_.load()) {
            echoMissedAt_.store(clock().tickMs());
            echoMissed_.store(true);
        }
        return std::nullopt;
    }
    echoMissed_.store(false);
    std::vector<EchoView> views;
    for (std::size_t i = 0; i < ports.size(); ++i) views.push_back({ports[i], *seen[i]});
    return judgeRun(views).run;
}

void LinkEngine::sendConnectRequest(const SiteName& peer, std::uint8_t reachMode,
                                    const PredictionNote& note) {
    noteLinking(peer);
    ConnectRequestPacket packet = build(Opcode::ConnectRequest, reachMode, ownRecord(), peer);
    writePredictionNote(MutableBytes(packet), note);
    sendConnectPacket(peer, packet);
}

bool LinkEngine::askPrediction(const SiteName& peer) {
    const std::optional<PortRun> own = measurePortRun();
    if (own) withLinks([&](PeerLinkTable&) { predictionWaits_.push_back({peer, std::nullopt}); });
    // The request goes either way: with the run, or plain when there is none.
    sendConnectRequest(peer, kReachModeProbe, PredictionNote{false, own});
    if (!own) return false;
    std::optional<PredictionNote> answer;
    const Tick start = clock().tickMs();
    unsigned repeats = 0;
    // Bounded by kPredictionAnswerWaitMs (and a stop).
    while (!stopFlag_.load()) {
        const bool came = withLinks([&](PeerLinkTable&) {
            const auto it = std::find_if(predictionWaits_.begin(), predictionWaits_.end(),
                                         [&](const PredictionWait& w) { return w.peer == peer; });
            if (it == predictionWaits_.end() || !it->note) return false;
            answer = it->note;
            return true;
        });
        const std::uint32_t waited = ticksSince(clock().tickMs(), start);
        if (came || waited >= kPredictionAnswerWaitMs) break;
        // The request is one datagram (and its forward another): again while no answer came.
        // The peer takes a repeat as the request it answers; a first one lost, the repeat
        // starts its answer.
        if (repeats < kPredictionRequestRepeats &&
            waited >= (repeats + 1) * kPredictionRequestRepeatMs) {
            ++repeats;
            sendConnectRequest(peer, kReachModeProbe, PredictionNote{false, own});
        }
        if (clock().waitFor(receiveEvent_, kAnswerWaitStepMs)) break;
    }
    withLinks([&](PeerLinkTable&) {
        std::erase_if(predictionWaits_, [&](const PredictionWait& w) { return w.peer == peer; });
    });
    if (stopFlag_.load() || !answer || !answer->run) return false;
    return runPrediction(peer, PredictionSide::Asking, *answer->run);
}

bool LinkEngine::answeredOffer(const SiteName& peer, std::uint16_t enginePort, PortRun run) {
    const Tick now = clock().tickMs();
    return withLinks([&](PeerLinkTable&) {
        std::erase_if(answeredOffers_, [&](const AnsweredOffer& a) {
            return ticksSince(now, a.at) >= kOfferMemoryMs;
        });
        for (const AnsweredOffer& a : answeredOffers_) {
            if (a.peer == peer && a.enginePort == enginePort && a.run == run) return false;
        }
        // Bounded: the oldest goes first.
        if (answeredOffers_.size() >= kMaxResponders) answeredOffers_.erase(answeredOffers_.begin());
        answeredOffers_.push_back({peer, enginePort, run, now});
        return true;
    });
}

bool LinkEngine::takePredictionAnswer(const SiteName& peer, const PredictionNote& note) {
    return withLinks([&](PeerLinkTable&) {
        for (PredictionWait& w : predictionWaits_) {
            if (w.peer != peer || w.note) continue;
            w.note = note;
            return true;
        }
        return false;
    });
}

bool LinkEngine::answerPrediction(const SiteName& peer, PortRun offer) {
    const bool changesPorts = (ownRecord().features & kFeaturePortPerDestination) != 0;
    const std::optional<PortRun> own = changesPorts ? measurePortRun() : std::nullopt;
    // Always answered, so that the asking side need not wait out its bound: with this site's
    // run, or without one (its router keeps the port, or its run is not steady).
    const PredictionNote answer{true, own};
    sendConnectRequest(peer, kReachModeProbe, answer);
    if (!own || stopFlag_.load()) return false;
    // The answer goes once more after the first pass (one datagram, and its forward, may be
    // lost); the asker takes the first that comes.
    return runPrediction(peer, PredictionSide::Answering, offer,
                         [&] { sendConnectRequest(peer, kReachModeProbe, answer); });
}

bool LinkEngine::runPrediction(const SiteName& peer, PredictionSide side, PortRun peerRun,
                               const std::function<void()>& afterFirstPass) {
    const std::optional<PeerInfo> entry = findPeer(peer);
    if (!entry || entry->publicAddress == 0) return false;
    const std::uint32_t address = entry->publicAddress;
    const std::vector<std::uint16_t> targets = predictionTargets(side, peerRun);
    const BasicPacket probe = build(Opcode::Probe, 0, ownRecord());
    for (unsigned pass = 0; pass < kPredictionPasses; ++pass) {
        for (std::uint16_t port : targets) {
            if (stopFlag_.load()) return false;
            if (peerAddressOf(peer) != 0) return true;
            sendToPeer(peer, address, port, probe);
            withLinks([&](PeerLinkTable& links) { links.probeSent(peer); });
            if (clock().waitFor(receiveEvent_, static_cast<std::uint32_t>(
                                                   kPredictionSpacing.count()))) {
                return false;
            }
        }
        if (pass == 0 && afterFirstPass) afterFirstPass();
    }
    // A probe sent last may still be answered.
    const Tick start = clock().tickMs();
    while (peerAddressOf(peer) == 0 && !stopFlag_.load() &&
           ticksSince(clock().tickMs(), start) < kPredictionListenMs) {
        if (clock().waitFor(receiveEvent_, kAnswerWaitStepMs)) return false;
    }
    return peerAddressOf(peer) != 0 && !stopFlag_.load();
}

}  // namespace brisel
