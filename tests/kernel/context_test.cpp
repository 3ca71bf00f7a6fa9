/*
 * Checks that contexts hand control back and forth cooperatively: resume runs one until it yields
 * or its function returns, and the next resume continues after that yield with its stack intact.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kernel/context.h"

namespace {

TEST(Context, YieldsAndResumesInOrder) {
    std::vector<int> trace;
    sim::Context a([&] {
        trace.push_back(1);
        sim::Context::running()->yield();
        trace.push_back(3);
    });
    sim::Context b([&] {
        trace.push_back(2);
        sim::Context::running()->yield();
        trace.push_back(4);
    });
    a.resume();
    b.resume();
    // Having yielded is not being finished; that takes another resume, which runs the function to
    // its end.
    EXPECT_FALSE(a.finished());
    a.resume();
    b.resume();
    EXPECT_TRUE(a.finished());
    EXPECT_TRUE(b.finished());
    EXPECT_EQ(trace, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(sim::Context::running(), nullptr);
}

TEST(Context, DeepStackUseSurvivesSwitches) {
    // Each context keeps its own stack contents across many switches.
    std::vector<std::unique_ptr<sim::Context>> ctxs;
    std::vector<long> sums(4, 0);
    for (int c = 0; c < 4; ++c)
        ctxs.push_back(std::make_unique<sim::Context>([&, c] {
            // Volatile forces real stores and loads, so the sum depends on what the stack holds
            // after the switches.
            volatile long local[256];
            for (int i = 0; i < 256; ++i) local[i] = c * 1000 + i;
            for (int round = 0; round < 50; ++round) sim::Context::running()->yield();
            long s = 0;
            for (int i = 0; i < 256; ++i) s += local[i];
            sums[static_cast<std::size_t>(c)] = s;
        }));
    // Fifty yields need 51 resumes, the last one to compute the sum.
    for (int round = 0; round < 51; ++round)
        for (auto &ctx : ctxs)
            if (!ctx->finished()) ctx->resume();
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(sums[static_cast<std::size_t>(c)], 256L * c * 1000 + 255 * 256 / 2);
}

}  // namespace
