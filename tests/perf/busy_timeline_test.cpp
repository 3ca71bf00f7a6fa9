// A long busy run must repeat, to the nanosecond, the timeline stored when it
// was first captured: every read, write and log line with its time, every
// register access and I2C condition (as hashes), the pins' histories, the
// Wiegand frames and the handler runs per line. Changes that make the
// simulation faster must leave this file as it is.
//
// To capture it again (only when behaviour is meant to change):
//   TZ2_WRITE_TIMELINE=tests/data/busy_timeline.txt build/default/tests/perf_tests
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "busy_mix.h"
#include "terminal.h"

namespace {

const char *const kStored = TZ2_TEST_DATA_DIR "/busy_timeline.txt";

std::string busy_timeline(sim::Time duration) {
    sim::Terminal::Options o;
    o.seed = 20240901;
    sim::Terminal t(o);
    sim::BusyMix mix(t, true);
    EXPECT_TRUE(mix.start());
    mix.run_for(duration);
    mix.stop();
    EXPECT_GT(mix.keys_read(), 100u);
    return mix.timeline();
}

std::string first_difference(const std::string &want, const std::string &got) {
    std::istringstream a(want), b(got);
    std::string la, lb;
    for (int line = 1;; ++line) {
        const bool ea = !std::getline(a, la), eb = !std::getline(b, lb);
        if (ea && eb) return "none";
        if (ea != eb || la != lb)
            return "line " + std::to_string(line) + ":\n  stored: " + (ea ? "<end>" : la) +
                   "\n  now:    " + (eb ? "<end>" : lb);
    }
}

TEST(BusyTimeline, SixtySecondsOfTheBusyMixRepeatTheStoredTimelineExactly) {
    const std::string got = busy_timeline(sim::seconds(60));
    if (const char *out = std::getenv("TZ2_WRITE_TIMELINE"); out != nullptr && *out != 0) {
        std::ofstream(out, std::ios::binary) << got;
        GTEST_SKIP() << "timeline written to " << out;
    }
    std::ifstream in(kStored, std::ios::binary);
    ASSERT_TRUE(in) << kStored;
    std::stringstream want;
    want << in.rdbuf();
    if (want.str() != got) {
        const std::string path = TZ2_TEST_BINARY_DIR "/busy_timeline.actual.txt";
        std::ofstream(path, std::ios::binary) << got;
        FAIL() << "the timeline differs from the stored one (this run's is in " << path
               << "); first difference at " << first_difference(want.str(), got);
    }
    EXPECT_EQ(got.find("\nerror "), std::string::npos);
}

}  // namespace
