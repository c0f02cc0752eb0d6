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

#include "common/bytes.h"

namespace brisel::fuzz {

// True when part lies wholly inside whole (an empty part anywhere from whole's start to its
// end): a reader's view must never reach past the bytes it was given.
inline bool inside(Bytes part, Bytes whole) {
    const auto* begin = whole.data();
    const auto* end = whole.data() + whole.size();
    return part.empty() || (part.data() >= begin && part.data() + part.size() <= end);
}

}  // namespace brisel::fuzz
