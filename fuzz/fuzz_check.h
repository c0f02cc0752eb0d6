// What every fuzz target shares: a check that stops the run with a message when an invariant of
// the code under test does not hold (libFuzzer then saves the input as a crash artifact).
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/wire/bytes.h"

namespace brisel::fuzz {

// True when part lies wholly inside whole (an empty part anywhere from whole's start to its
// end): a reader's view must never reach past the bytes it was given.
inline bool inside(Bytes part, Bytes whole) {
    const auto* begin = whole.data();
    const auto* end = whole.data() + whole.size();
    return part.empty() || (part.data() >= begin && part.data() + part.size() <= end);
}

// One record of the input of a record-driven target: [kind][field, 2 bytes big-endian][body].
// The kind is taken modulo 4; kind 3 steps a clock by `field` units and has no body; the other
// kinds carry `field` bytes (fewer at the input's end).
struct Record {
    std::uint8_t kind = 0;
    std::size_t field = 0;
    Bytes body;
};

// Reads the record at `at` and moves `at` past it; false at the end of the input.
inline bool nextRecord(Bytes in, std::size_t& at, Record& record) {
    if (at + 3 > in.size()) return false;
    record.kind = in[at] % 4;
    record.field = getU16Be(in, at + 1);
    const std::size_t length = record.kind == 3 ? 0 : std::min(record.field, in.size() - at - 3);
    record.body = in.subspan(at + 3, length);
    at += 3 + length;
    return true;
}

}  // namespace brisel::fuzz
