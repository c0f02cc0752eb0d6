// Port prediction: a direct link between two sites whose routers both give every new flow a
// port of its own, where each router gives them in a steady run (the next port, or a steady
// step past the last: a router that counts its ports).
//
// What it rests on: a site asks the server, from a few new local ports of its PC (through its
// device, as the port search's hard side sends), where it sees each of them (the port echo
// 'o'); each is a new flow through the router, so the answers are the ports the router gave
// successive flows. Steady differences give the step, and the port the next flow will get.
//
// The exchange: the connecting site measures its run and sends it with its connect request (in
// the record's reserved bytes, which a client without prediction never reads, and only to a
// site whose feature word says it predicts); the asked site measures its own and answers with
// a connect request of its own that carries its run and is marked as an answer. Then both
// send their probes from the engine port, each probe to a new destination (so each a new flow,
// on the next port of its own router), aimed at the ports the other's router will give its
// probes:
//
//   - the asking side's i-th probe goes to the peer's run at i (its next port + i steps);
//   - the answering side's j-th probe goes to the asker's run at 2j.
//
// With no other flow through either router, the first probe of each side meets the other's
// (the asker's flow from its next port to the peer's next port, and the peer's the other way).
// Each flow another host (or another program) sends through a router between the measurement
// and the probes moves that side's probes one port on; the answering side's doubled stride
// makes the two meet at some later pair all the same: with fa such flows on the asker's side
// and fb on the answering side, the asker's probe fa + 2 fb meets the answerer's probe fa + fb,
// while both are inside the window (kPredictionFlows each). Either probe may come first: the
// one that reaches the other router before that router's own flow exists is dropped there, and
// the other one, sent later, gets in.
//
// Bounds: three echoes per measurement (one measurement per side and connect, answered within
// kEchoWaitMs, else no prediction, and none towards any site for kEchoPauseMs); 16 probe
// destinations per side, sent kPredictionPasses times, 1 ms apart (1000 a second, at most
// 16 x 12 = 192 probes per side and connect, about 0.2 s). It gives up (and the sweeps, the
// search and the relay follow as before) when an echo is missing, when the steps are not equal
// (a router that picks its ports at random, or other hosts' flows taking ports in between),
// when the router kept the local ports (not a counting router), when the step is wider than
// kMaxPredictedStep, and when no probe met within the passes.
//
// Plain functions and data, no engine state, no clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/wire/bytes.h"

namespace brisel {

// Bit of the feature word: the site measures its router's run and answers a prediction.
inline constexpr std::uint16_t kFeaturePredicts = 0x0010;

inline constexpr unsigned kEchoFlows = 3;
inline constexpr std::uint32_t kEchoWaitMs = 400;
inline constexpr std::uint32_t kEchoPauseMs = 60000;
inline constexpr std::uint16_t kMaxPredictedStep = 1023;
inline constexpr unsigned kPredictionFlows = 16;
inline constexpr unsigned kPredictionPasses = 12;
inline constexpr std::chrono::milliseconds kPredictionSpacing{1};
// How long the asking side waits for the answer to its request (the peer measures first).
inline constexpr std::uint32_t kPredictionAnswerWaitMs = 1000;
// While no answer came, the request goes again this often, at most this many times.
inline constexpr std::uint32_t kPredictionRequestRepeatMs = 300;
inline constexpr unsigned kPredictionRequestRepeats = 2;
// After the last pass, how long a late answer is waited for.
inline constexpr std::uint32_t kPredictionListenMs = 200;

// The ports a router gives a site's coming flows: next, next + step, next + 2 step, ...
// (modulo 65536).
struct PortRun {
    std::uint16_t next = 0;
    std::uint16_t step = 0;  // 1..kMaxPredictedStep
    bool operator==(const PortRun&) const = default;
};

// The port the run gives the flow `index` flows after the next one.
std::uint16_t portAt(PortRun run, unsigned index);

// One echo: the local port it left from and the public port the server saw, in the order sent.
struct EchoView {
    std::uint16_t localPort = 0;
    std::uint16_t publicPort = 0;
};

enum class RunVerdict {
    Steady,      // equal steps: the run is known
    TooFew,      // fewer than kEchoFlows answers
    PortsKept,   // the router kept a local port: it does not count its ports
    Unsteady,    // the steps differ (random ports, or other flows in between)
    TooWide,     // a step of 0, or wider than kMaxPredictedStep
};
struct RunJudgement {
    RunVerdict verdict = RunVerdict::TooFew;
    std::optional<PortRun> run;  // set when Steady
};
RunJudgement judgeRun(std::span<const EchoView> views);

// Which side of an exchange a site is.
enum class PredictionSide {
    Asking,     // sent the first run with its connect request
    Answering,  // answered it with its own
};

// The peer's public ports this side's probes go to, in order (each a new flow here).
std::vector<std::uint16_t> predictionTargets(PredictionSide side, PortRun peer,
                                             unsigned flows = kPredictionFlows);

// The note a connect request carries in its record's reserved bytes (bytes 54..55: the next
// port; 62..63: bit 15 an answer, bit 14 a run, bits 0..9 its step). A request without a note
// has zero there, as every client's.
struct PredictionNote {
    bool answer = false;
    std::optional<PortRun> run;
    bool operator==(const PredictionNote&) const = default;
};
// Writes the note into a connect request packet (the record at 4); the packet must hold at
// least 120 bytes.
void writePredictionNote(MutableBytes packet, const PredictionNote& note);
// The note of a received connect request; nullopt for a plain request (both fields zero, or a
// packet shorter than 120 bytes). A run whose step is 0 or too wide is left out.
std::optional<PredictionNote> readPredictionNote(Bytes packet);

}  // namespace brisel
