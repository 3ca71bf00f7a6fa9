// A long control session: every line answered, in order.
#include <gtest/gtest.h>

#include <string>

#include "bridge_fixture.h"

namespace {

using bridge_test::Bridge;

// 40,000 lines, one answer each. How long the last lines take against the
// first (a session once re-read its earlier lines) is a benchmark's
// question: on a shared machine a timed bound fails on the load.
TEST(ControlLines, FortyThousandLinesAreEachAnswered) {
    Bridge b;
    START_BRIDGE(b);
    constexpr int kLines = 40000;
    for (int i = 0; i < kLines; ++i) {
        const std::string a = b.say(i % 2 ? "set hook high" : "set hook low");
        ASSERT_EQ(a.rfind("ok", 0), 0u) << "line " << i + 1 << ": " << a;
    }
}

}  // namespace
