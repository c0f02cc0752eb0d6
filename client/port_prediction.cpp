/*
 * Turns the public ports echoed for successive flows into a run, and a peer's run into the ports
 * to probe. judgeRun() finds the run, writePredictionNote() packs it into two fields of a connect
 * request, and readPredictionNote() restores it on the other side for predictionTargets(). No
 * state is kept between calls.
 */
#include "client/port_prediction.h"

#include "common/wire/packet.h"

namespace brisel {

namespace {

// The reserved bytes of the record that carry the note (common/wire/peer_info.h).
constexpr std::size_t kNoteNextPort = 54;
constexpr std::size_t kNoteWord = 62;
constexpr std::uint16_t kNoteAnswer = 0x8000;
constexpr std::uint16_t kNoteRun = 0x4000;
constexpr std::uint16_t kNoteStepMask = 0x03ff;
// The note has ten bits for the step, so a higher limit would lose high bits on reading.
static_assert(kMaxPredictedStep == kNoteStepMask);

}  // namespace

std::uint16_t portAt(PortRun run, unsigned index) {
    // Wraps past 65535: next 65530 with step 4 gives port 2 at index 2.
    return static_cast<std::uint16_t>(run.next + run.step * index);
}

RunJudgement judgeRun(std::span<const EchoView> views) {
    RunJudgement j;
    if (views.size() < kEchoFlows) return j;
    for (const EchoView& v : views) {
        // Tested before the steps, as kept consecutive local ports would pass for a steady step of
        // 1.
        if (v.publicPort == v.localPort) {
            j.verdict = RunVerdict::PortsKept;
            return j;
        }
    }
    const auto stepOf = [&](std::size_t i) {
        // Modulo 65536: 65534 to 1 is 3, while a router counting down by 1 gives 65535 and ends as
        // TooWide.
        return static_cast<std::uint16_t>(views[i].publicPort - views[i - 1].publicPort);
    };
    const std::uint16_t step = stepOf(1);
    for (std::size_t i = 2; i < views.size(); ++i) {
        if (stepOf(i) != step) {
            j.verdict = RunVerdict::Unsteady;
            return j;
        }
    }
    if (step == 0 || step > kMaxPredictedStep) {
        j.verdict = RunVerdict::TooWide;
        return j;
    }
    j.verdict = RunVerdict::Steady;
    // Ports 40000, 40002, 40004 give next 40006, step 2.
    j.run = PortRun{static_cast<std::uint16_t>(views.back().publicPort + step), step};
    return j;
}

std::vector<std::uint16_t> predictionTargets(PredictionSide side, PortRun peer, unsigned flows) {
    std::vector<std::uint16_t> targets;
    targets.reserve(flows);
    const unsigned stride = side == PredictionSide::Asking ? 1 : 2;
    for (unsigned i = 0; i < flows; ++i) targets.push_back(portAt(peer, i * stride));
    return targets;
}

void writePredictionNote(MutableBytes packet, const PredictionNote& note) {
    std::uint16_t word = note.answer ? kNoteAnswer : 0;
    std::uint16_t next = 0;
    if (note.run && note.run->step != 0 && note.run->step <= kMaxPredictedStep) {
        word = static_cast<std::uint16_t>(word | kNoteRun | note.run->step);
        next = note.run->next;
    }
    putU16Le(packet, inPacket(kNoteNextPort), next);
    putU16Le(packet, inPacket(kNoteWord), word);
}

std::optional<PredictionNote> readPredictionNote(Bytes packet) {
    if (packet.size() < kBasicPacketSize) return std::nullopt;
    const std::uint16_t next = getU16Le(packet, inPacket(kNoteNextPort));
    const std::uint16_t word = getU16Le(packet, inPacket(kNoteWord));
    // A note with neither answer flag nor run is written as zeros too, so it reads back as none.
    if (word == 0 && next == 0) return std::nullopt;
    PredictionNote note;
    note.answer = (word & kNoteAnswer) != 0;
    const std::uint16_t step = word & kNoteStepMask;
    if ((word & kNoteRun) != 0 && step != 0) note.run = PortRun{next, step};
    return note;
}

}  // namespace brisel
