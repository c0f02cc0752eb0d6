// Port prediction's pure parts: the run learnt from the echoes, the ports it foresees, the
// note a connect request carries, and the two sides' probes meeting (or not) between two
// modelled routers that count their ports.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "client/port_prediction.h"
#include "common/wire/packet.h"

namespace brisel {
namespace {

TEST(PortPrediction, TheRunIsLearntFromSteadyEchoesAndGivenUpOtherwise) {
    struct Case {
        const char* what;
        std::vector<EchoView> views;
        RunVerdict verdict;
        std::optional<PortRun> run;
    };
    const std::vector<Case> cases = {
        {"the next port each", {{20001, 40005}, {31007, 40006}, {25013, 40007}},
         RunVerdict::Steady, PortRun{40008, 1}},
        {"40 past the last", {{20001, 40080}, {31007, 40120}, {25013, 40160}},
         RunVerdict::Steady, PortRun{40200, 40}},
        {"across the top of the ports", {{20001, 65534}, {31007, 65535}, {25013, 0}},
         RunVerdict::Steady, PortRun{1, 1}},
        {"another host's flow in between", {{20001, 40005}, {31007, 40006}, {25013, 40008}},
         RunVerdict::Unsteady, std::nullopt},
        {"random ports", {{20001, 51234}, {31007, 1999}, {25013, 40007}},
         RunVerdict::Unsteady, std::nullopt},
        {"a router that keeps the local port", {{20001, 20001}, {31007, 31007}, {25013, 25013}},
         RunVerdict::PortsKept, std::nullopt},
        {"one local port kept", {{20001, 40005}, {31007, 31007}, {25013, 40007}},
         RunVerdict::PortsKept, std::nullopt},
        {"one mapping for all (no step)", {{20001, 40005}, {31007, 40005}, {25013, 40005}},
         RunVerdict::TooWide, std::nullopt},
        {"a step too wide to foresee", {{20001, 10000}, {31007, 12000}, {25013, 14000}},
         RunVerdict::TooWide, std::nullopt},
        {"an echo missing", {{20001, 40005}, {31007, 40006}}, RunVerdict::TooFew,
         std::nullopt},
    };
    for (const Case& c : cases) {
        const RunJudgement j = judgeRun(c.views);
        EXPECT_EQ(j.verdict, c.verdict) << c.what;
        EXPECT_EQ(j.run, c.run) << c.what;
    }
}

TEST(PortPrediction, TheAskingSideAimsAtEachNextPortTheAnsweringSideAtEverySecond) {
    const PortRun peer{65530, 3};
    EXPECT_EQ(portAt(peer, 0), 65530);
    EXPECT_EQ(portAt(peer, 2), 0);  // wraps at 65536
    const std::vector<std::uint16_t> asking = predictionTargets(PredictionSide::Asking, peer, 4);
    EXPECT_EQ(asking, (std::vector<std::uint16_t>{65530, 65533, 0, 3}));
    const std::vector<std::uint16_t> answering =
        predictionTargets(PredictionSide::Answering, peer, 4);
    EXPECT_EQ(answering, (std::vector<std::uint16_t>{65530, 0, 6, 12}));
    EXPECT_EQ(predictionTargets(PredictionSide::Asking, peer).size(), kPredictionFlows);
}

TEST(PortPrediction, TheNoteTravelsInTheReservedBytesOfTheRequest) {
    PeerInfo own;
    own.name = SiteName("Alpha");
    own.publicPort = 40003;
    own.peerPort = 0;
    const struct {
        PredictionNote note;
        std::optional<PredictionNote> read;
    } cases[] = {
        {{false, PortRun{40008, 40}}, PredictionNote{false, PortRun{40008, 40}}},
        {{true, PortRun{1, kMaxPredictedStep}}, PredictionNote{true, PortRun{1, 1023}}},
        {{true, std::nullopt}, PredictionNote{true, std::nullopt}},
        // A request without a run is a plain one: zero where every client sends zero.
        {{false, std::nullopt}, std::nullopt},
        // A run that cannot be written is left out.
        {{false, PortRun{40008, 0}}, std::nullopt},
        {{true, PortRun{40008, 2000}}, PredictionNote{true, std::nullopt}},
    };
    for (const auto& c : cases) {
        ConnectRequestPacket packet =
            build(Opcode::ConnectRequest, kReachModeProbe, own, SiteName("Bravo"));
        writePredictionNote(MutableBytes(packet), c.note);
        EXPECT_EQ(readPredictionNote(packet), c.read);
        // The record's own fields are what they were.
        const std::optional<PeerInfo> record = readPeerInfo(packet);
        ASSERT_TRUE(record);
        EXPECT_EQ(*record, own);
    }
    // A plain request of any client reads as none; a short datagram too.
    const ConnectRequestPacket plain =
        build(Opcode::ConnectRequest, kReachModeProbe, own, SiteName("Bravo"));
    EXPECT_FALSE(readPredictionNote(plain));
    EXPECT_FALSE(readPredictionNote(Bytes(plain).first(100)));
}

// A router that gives every new flow (local port, destination) the next port of a run and
// lets in only what answers a flow it has (exact address and port).
class CountingRouter {
public:
    CountingRouter(std::uint32_t address, std::uint16_t first, std::uint16_t step)
        : address_(address), next_(first), step_(step) {}
    std::uint32_t address() const { return address_; }
    // The public port of a flow, made when new.
    std::uint16_t send(std::uint16_t local, std::uint32_t toAddress, std::uint16_t toPort) {
        const auto key = std::make_tuple(local, toAddress, toPort);
        const auto it = flows_.find(key);
        if (it != flows_.end()) return it->second;
        const std::uint16_t port = next_;
        next_ = static_cast<std::uint16_t>(next_ + step_);
        flows_[key] = port;
        open_.insert({port, toAddress, toPort});
        return port;
    }
    bool letsIn(std::uint32_t fromAddress, std::uint16_t fromPort, std::uint16_t toPort) const {
        return open_.count({toPort, fromAddress, fromPort}) != 0;
    }
    // Another host's flow through the router.
    void otherFlow() { send(1, 0x0a0a0a0a, static_cast<std::uint16_t>(1000 + otherFlows_++)); }

private:
    std::uint32_t address_;
    std::uint16_t next_;
    std::uint16_t step_;
    std::map<std::tuple<std::uint16_t, std::uint32_t, std::uint16_t>, std::uint16_t> flows_;
    std::set<std::tuple<std::uint16_t, std::uint32_t, std::uint16_t>> open_;
    std::uint16_t otherFlows_ = 0;
};

constexpr std::uint32_t kServer = 0xc6120101;
constexpr std::uint16_t kEngine = 14350;

// The echoes of one side: three new local ports to the server.
std::optional<PortRun> measure(CountingRouter& router) {
    std::vector<EchoView> views;
    for (std::uint16_t local : {20011, 33317, 27403}) {
        views.push_back({local, router.send(local, kServer, 7002)});
    }
    return judgeRun(views).run;
}

// Both sides' passes, the answering side's first (it starts first: the asker waits for its
// answer); true when a probe got into the other router.
bool probesMeet(CountingRouter& asker, CountingRouter& answerer, PortRun askerRun,
                PortRun answererRun, int askerFlowsAfter, int answererFlowsAfter) {
    for (int i = 0; i < askerFlowsAfter; ++i) asker.otherFlow();
    for (int i = 0; i < answererFlowsAfter; ++i) answerer.otherFlow();
    const std::vector<std::uint16_t> toAsker =
        predictionTargets(PredictionSide::Answering, askerRun);
    const std::vector<std::uint16_t> toAnswerer =
        predictionTargets(PredictionSide::Asking, answererRun);
    for (unsigned pass = 0; pass < kPredictionPasses; ++pass) {
        for (std::uint16_t port : toAsker) {
            const std::uint16_t from = answerer.send(kEngine, asker.address(), port);
            if (asker.letsIn(answerer.address(), from, port)) return true;
        }
        for (std::uint16_t port : toAnswerer) {
            const std::uint16_t from = asker.send(kEngine, answerer.address(), port);
            if (answerer.letsIn(asker.address(), from, port)) return true;
        }
    }
    return false;
}

TEST(PortPrediction, TheTwoSidesMeetWhileOtherFlowsStayInsideTheWindow) {
    struct Case {
        std::uint16_t stepA, stepB;
        int flowsA, flowsB;  // other flows between the measurement and the probes
        bool meet;
    };
    const std::vector<Case> cases = {
        {1, 1, 0, 0, true},    {1, 40, 0, 0, true},  {40, 1, 0, 0, true},
        {40, 40, 0, 0, true},  {1, 1, 3, 0, true},   {1, 1, 0, 3, true},
        {40, 1, 2, 5, true},   {1, 40, 9, 3, true},
        // Beyond the window: the asker's probe fa + 2 fb would be past the 16th.
        {1, 1, 0, 8, false},   {1, 1, 16, 0, false}, {40, 40, 6, 6, false},
    };
    for (const Case& c : cases) {
        CountingRouter a(0xc6120201, 40000, c.stepA);
        CountingRouter b(0xc6120301, 41000, c.stepB);
        a.send(kEngine, kServer, 7002);  // the logins
        b.send(kEngine, kServer, 7002);
        const std::optional<PortRun> runA = measure(a);
        const std::optional<PortRun> runB = measure(b);
        ASSERT_TRUE(runA && runB);
        EXPECT_EQ(runA->step, c.stepA);
        EXPECT_EQ(probesMeet(a, b, *runA, *runB, c.flowsA, c.flowsB), c.meet)
            << "steps " << c.stepA << "/" << c.stepB << ", other flows " << c.flowsA << "/"
            << c.flowsB;
    }
}

TEST(PortPrediction, AFlowBetweenTheEchoesIsSeenAndNothingIsForeseen) {
    CountingRouter a(0xc6120201, 40000, 1);
    std::vector<EchoView> views;
    views.push_back({20011, a.send(20011, kServer, 7002)});
    a.otherFlow();
    views.push_back({33317, a.send(33317, kServer, 7002)});
    views.push_back({27403, a.send(27403, kServer, 7002)});
    EXPECT_EQ(judgeRun(views).verdict, RunVerdict::Unsteady);
}

}  // namespace
}  // namespace brisel
