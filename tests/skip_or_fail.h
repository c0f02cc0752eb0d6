// A test that cannot run here (no root, a tool missing) skips, and CTest reports it as skipped.
// Where every test must run (BRISEL_REQUIRE_ALL=1, which .ci/run sets after `./run deps` has
// installed every tool), the same reason fails the test instead: a skip is not a pass.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace brisel::test {

inline bool everyTestMustRun() {
    const char* value = std::getenv("BRISEL_REQUIRE_ALL");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

}  // namespace brisel::test

// Use as a statement: BRISEL_SKIP_OR_FAIL("coturn is not installed"); (a macro: both branches
// return from the test).
#define BRISEL_SKIP_OR_FAIL(reason)                                                       \
    do {                                                                                  \
        if (::brisel::test::everyTestMustRun()) {                                         \
            FAIL() << reason << " (BRISEL_REQUIRE_ALL=1: a test that cannot run fails)";  \
        }                                                                                 \
        GTEST_SKIP() << reason;                                                           \
    } while (false)
