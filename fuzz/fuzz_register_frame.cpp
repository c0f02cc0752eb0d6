// Register frames as a device receives them on port 4440, and the two builders. A frame that
// parses is built again, byte for byte, from its commands (the two bytes after each control
// word are not read and come back zero); whatever the builders make parses back to what they
// were given.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/wire/register_frame.h"
#include "fuzz/fuzz_check.h"

using namespace brisel;

namespace {

void frameToCommands(Bytes d) {
    const auto commands = parseRegisterFrame(d);
    if (!commands) return;
    FUZZ_CHECK(!commands->empty());
    FUZZ_CHECK(d.size() >= kRegisterFrameHead + kCommandHead);
    for (const RegisterCommand& c : *commands) FUZZ_CHECK(fuzz::inside(c.data, d));

    std::vector<std::uint8_t> expected(d.begin(), d.end());
    // A frame of word writes may be longer than the longest block write frame.
    std::vector<std::uint8_t> again(std::max(d.size(), kMaxRegisterFrame));
    std::size_t length = 0;
    if ((d[kRegisterFrameHead + 2] >> 4) == kBlockWriteKind) {
        FUZZ_CHECK(commands->size() == 1);
        const RegisterCommand& c = commands->front();
        FUZZ_CHECK(c.data.size() % 2 == 0 && c.data.size() <= kMaxBlockWrite);
        expected[kRegisterFrameHead + 4] = expected[kRegisterFrameHead + 5] = 0;
        length = buildBlockWrite(
            c.reg, c.data,
            std::span<std::uint8_t, kMaxRegisterFrame>(again.data(), kMaxRegisterFrame));
    } else {
        std::vector<std::pair<std::uint16_t, std::uint16_t>> writes;
        for (const RegisterCommand& c : *commands) {
            FUZZ_CHECK(c.data.size() == 2);
            writes.emplace_back(c.reg, getU16Be(c.data, 0));
        }
        for (std::size_t i = 0; i < writes.size(); ++i) {
            const std::size_t at = kRegisterFrameHead + kWordWriteSize * i;
            expected[at + 4] = expected[at + 5] = 0;
        }
        length = buildWordWrites(writes, again);
    }
    FUZZ_CHECK(length == d.size());
    FUZZ_CHECK(std::equal(expected.begin(), expected.end(), again.begin()));
}

// The input as what a writer sends: a block write of its bytes after the first two (the
// register), and word writes of its 4-byte groups.
void dataToFrames(Bytes d) {
    if (d.size() < 2) return;
    const std::uint16_t reg = getU16Be(d, 0);
    const Bytes payload = d.subspan(2);
    std::array<std::uint8_t, kMaxRegisterFrame> frame{};
    const std::size_t length = buildBlockWrite(reg, payload, frame);
    if (payload.size() > kMaxBlockWrite) {
        FUZZ_CHECK(length == 0);
    } else {
        const std::size_t padded = payload.size() + payload.size() % 2;
        FUZZ_CHECK(length == kRegisterFrameHead + kCommandHead + padded);
        const auto commands = parseRegisterFrame(Bytes(frame.data(), length));
        FUZZ_CHECK(commands && commands->size() == 1);
        const RegisterCommand& c = commands->front();
        FUZZ_CHECK(c.reg == reg && c.data.size() == padded);
        FUZZ_CHECK(std::equal(payload.begin(), payload.end(), c.data.begin()));
        if (padded != payload.size()) FUZZ_CHECK(c.data.back() == 0);
    }

    std::vector<std::pair<std::uint16_t, std::uint16_t>> writes;
    for (std::size_t at = 0; at + 4 <= d.size(); at += 4)
        writes.emplace_back(getU16Be(d, at), getU16Be(d, at + 2));
    std::array<std::uint8_t, kMaxRegisterFrame> words{};
    const std::size_t wordsLength = buildWordWrites(writes, words);
    const std::size_t needed = kRegisterFrameHead + kWordWriteSize * writes.size();
    if (writes.empty() || needed > words.size()) {
        FUZZ_CHECK(wordsLength == 0);
        return;
    }
    FUZZ_CHECK(wordsLength == needed);
    const auto commands = parseRegisterFrame(Bytes(words.data(), wordsLength));
    FUZZ_CHECK(commands && commands->size() == writes.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
        FUZZ_CHECK((*commands)[i].reg == writes[i].first);
        FUZZ_CHECK(getU16Be((*commands)[i].data, 0) == writes[i].second);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes d(data, size);
    frameToCommands(d);
    dataToFrames(d);
    return 0;
}
