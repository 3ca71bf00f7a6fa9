// A long control session: a line costs what it is, not what came before it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "bridge_fixture.h"

namespace {

using bridge_test::Bridge;
using Clock = std::chrono::steady_clock;

// 40,000 lines, one answer each: the last 10,000 take about as long as the
// first 10,000 (a session that re-read its earlier lines took seven times as
// long by then). The bound is generous: the machine is shared.
TEST(ControlLines, TheLastOfFortyThousandCostWhatTheFirstDid) {
    Bridge b;
    START_BRIDGE(b);
    constexpr int kLines = 40000, kQuarter = kLines / 4;
    Clock::duration first{}, last{};
    for (int i = 0; i < kLines; ++i) {
        const auto t0 = Clock::now();
        const std::string a = b.say(i % 2 ? "set hook high" : "set hook low");
        const auto took = Clock::now() - t0;
        ASSERT_EQ(a.rfind("ok", 0), 0u) << "line " << i + 1 << ": " << a;
        if (i < kQuarter) first += took;
        if (i >= kLines - kQuarter) last += took;
    }
    const double ratio = std::chrono::duration<double>(last).count() /
                         std::chrono::duration<double>(first).count();
    EXPECT_LT(ratio, 3.0) << "the first 10,000 lines took "
                          << std::chrono::duration<double>(first).count() << " s, the last "
                          << std::chrono::duration<double>(last).count() << " s";
}

}  // namespace
