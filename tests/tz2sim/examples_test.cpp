// The examples as a user meets them: a broken copy fails at the line that was
// broken, a malformed copy is refused with its line and column, and the
// demo's trace decodes to what its timeline says.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "terminal.h"
#include "tz2sim/sigrok.h"
#include "i2c_trace.h"
#include "runner.h"
#include "tz2sim/temp_dir.h"
#include "session.h"
#include "wiegand_format.h"
#include "vcd.h"

namespace {

using namespace tz2sim;
using ::testing::HasSubstr;

const std::string kExamples = std::string(TZ2_SOURCE_DIR) + "/examples/";

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

using tz2test::TempDir;

// The example with one line replaced; the number of that line.
int copy_with(const std::string &example, const std::string &line, const std::string &with,
              const std::string &to) {
    std::istringstream in(slurp(kExamples + example));
    std::ofstream out(to);
    std::string l;
    int n = 0, at = 0;
    while (std::getline(in, l)) {
        ++n;
        if (l == line && at == 0) {
            at = n;
            l = with;
        }
        out << l << "\n";
    }
    return at;
}

struct Broken {
    const char *example;
    const char *line;
    const char *with;
    const char *instead;  // a part of what the report says happened
};

class BrokenExample : public ::testing::TestWithParam<Broken> {};

TEST_P(BrokenExample, FailsAtTheLineThatWasChanged) {
    const Broken &b = GetParam();
    TempDir d;
    const std::string copy = d.path + "/" + b.example;
    const int line = copy_with(b.example, b.line, b.with, copy);
    ASSERT_GT(line, 0) << "the example no longer has the line: " << b.line;
    RunOptions o;
    o.detail = Detail::Quiet;
    std::ostringstream out, err;
    EXPECT_EQ(run_files({copy}, o, out, err), 1);
    const std::string s = out.str();
    EXPECT_THAT(s, HasSubstr(copy + ":" + std::to_string(line) + ": FAILED: " + b.with + "\n"));
    EXPECT_THAT(s, HasSubstr(b.instead));
    // Only that line fails: the rest of the example still holds.
    EXPECT_THAT(s, HasSubstr(", 1 failure(s)"));
}

INSTANTIATE_TEST_SUITE_P(
    Examples, BrokenExample,
    ::testing::Values(Broken{"keypad.tz2", "expect events reads \"5\" within 50ms",
                             "expect events reads \"6\" within 50ms", "events read \"5\" at "},
                      Broken{"wiegand.tz2",
                             "expect events reads card H10301 facility 12 number 3456 within 400ms",
                             "expect events reads card H10301 facility 12 number 3457 within 400ms",
                             "26 bits, H10301 facility 12 number 3456, parity good"},
                      Broken{"tamper.tz2", "expect log \"Tamper poll mode\" within 1ms",
                             "expect log \"Tamper pol mode\" within 1ms",
                             "the log had \"Tamper poll mode\" at 5.000000s"},
                      Broken{"watchdog.tz2", "at 9s expect reset within 200ms",
                             "at 9s expect reset within 50ms", "there was none"}),
    [](const auto &info) {
        std::string n = info.param.example;
        return n.substr(0, n.find('.'));
    });

TEST(MalformedExample, IsRefusedWithLineAndColumnWhileTheOthersRun) {
    TempDir d;
    const std::string copy = d.path + "/keypad.tz2";
    const int line = copy_with("keypad.tz2", "at 200ms release 5", "at 200ms relase 5", copy);
    ASSERT_GT(line, 0);
    const auto [status, out] = tz2test::run_command(std::string(TZ2SIM_EXE) + " run " + copy +
                                                   " " + kExamples + "lcd.tz2 2>&1");
    EXPECT_EQ(status, 2);
    EXPECT_THAT(out,
                HasSubstr(copy + ":" + std::to_string(line) + ":10: error: expected a statement"));
    EXPECT_THAT(out, HasSubstr("(did you mean 'release'?)"));
    EXPECT_THAT(out, ::testing::Not(HasSubstr("== " + copy)));
    EXPECT_THAT(out, HasSubstr("lcd.tz2: passed"));
}

// ---- the demo's trace --------------------------------------------------------------------

struct DemoRun {
    std::string timeline;
    std::string vcd_text;
    sim::Vcd vcd;
};

const DemoRun &demo() {
    static DemoRun run = [] {
        DemoRun r;
        ParseOptions po;
        po.line_exists = board_line_exists;
        ParseResult p = parse_scenario_file(kExamples + "demo.tz2", po);
        EXPECT_TRUE(p.ok());
        TempDir d;
        RunOptions o;
        o.detail = Detail::Verbose;  // the I2C transfers too
        std::ostringstream out;
        run_scenario(p.scenario, o, out, d.path + "/demo.vcd");
        r.timeline = out.str();
        r.vcd_text = slurp(d.path + "/demo.vcd");
        std::string error;
        auto v = sim::Vcd::parse(r.vcd_text, &error);
        EXPECT_TRUE(v.has_value()) << error;
        if (v) r.vcd = *v;
        return r;
    }();
    return run;
}

// Each text between `before` and the next `until` (std::regex is avoided:
// GCC 12 warns inside it under the sanitizers).
std::vector<std::string> between(const std::string &text, const std::string &before, char until) {
    std::vector<std::string> out;
    for (std::size_t at = text.find(before); at != std::string::npos;
         at = text.find(before, at + 1)) {
        const std::size_t from = at + before.size();
        out.push_back(text.substr(from, text.find(until, from) - from));
    }
    return out;
}

std::vector<sim::LevelChange> levels(const sim::Vcd &v, const std::string &name) {
    std::vector<sim::LevelChange> out;
    auto i = v.find(name);
    if (!i) {
        ADD_FAILURE() << "no signal " << name;
        return out;
    }
    for (const auto &c : v.changes_of(*i)) out.push_back({c.time, c.value == '1'});
    return out;
}

// Frames on a pair of idle-high lines: short low pulses are bits, 50 ms of
// quiet ends a frame.
std::vector<std::string> wiegand_frames(const sim::Vcd &v, const std::string &d0,
                                        const std::string &d1) {
    std::vector<std::pair<sim::Time, char>> pulses;
    for (auto [name, bit] : {std::pair{d0, '_'}, std::pair{d1, '+'}}) {
        const auto l = levels(v, name);
        for (std::size_t i = 1; i + 1 < l.size(); ++i)
            if (l[i].level == 0 && l[i + 1].level == 1 &&
                l[i + 1].time - l[i].time < sim::milliseconds(2))
                pulses.emplace_back(l[i].time, bit);
    }
    std::sort(pulses.begin(), pulses.end());
    std::vector<std::string> frames;
    sim::Time last = -sim::seconds(1);
    for (auto &[t, bit] : pulses) {
        if (t - last > sim::milliseconds(50)) frames.emplace_back();
        frames.back().push_back(bit);
        last = t;
    }
    return frames;
}

TEST(DemoTrace, OpensWithEveryLineAndTimeMovingForward) {
    const DemoRun &d = demo();
    EXPECT_THAT(d.vcd_text, HasSubstr("$timescale 100 ns $end"));
    EXPECT_EQ(d.vcd.timescale_ps, 100000);
    for (const BoardLine &l : board_line_pins())
        EXPECT_TRUE(d.vcd.find(l.name).has_value()) << l.name;
    sim::Time last = 0;
    for (const auto &c : d.vcd.changes) {
        ASSERT_GE(c.time, last);
        ASSERT_TRUE(c.value == '0' || c.value == '1');
        last = c.time;
    }
    EXPECT_GE(d.vcd.end, last + kVcdIdleTail);
}

TEST(DemoTrace, WiegandLinesCarryTheFramesOfTheTimeline) {
    const DemoRun &d = demo();
    const auto in_timeline = between(d.timeline, "Wiegand input lines carried [", ']');
    const auto out_timeline = between(d.timeline, "Wiegand output lines carried [", ']');
    ASSERT_EQ(in_timeline.size(), 1u);
    ASSERT_EQ(out_timeline.size(), 1u);
    const std::string card = Card{CardFormat::H10301, "", 12, 3456, false}.encode();
    EXPECT_EQ(in_timeline[0], card);
    EXPECT_EQ(out_timeline[0], card);
    EXPECT_EQ(wiegand_frames(d.vcd, "XIN0", "XIN1"), in_timeline);
    EXPECT_EQ(wiegand_frames(d.vcd, "WIEG_OUT_D0", "WIEG_OUT_D1"), out_timeline);
    // What the application read is the same frame.
    EXPECT_EQ(between(d.timeline, "events read frame [", ']'), in_timeline);
}

// Transfers decoded from SCL and SDA in the dump, written as the timeline
// writes them: "S 40+ 06+ 00+ P".
std::vector<std::string> i2c_text(const sim::Vcd &v) {
    struct Edge {
        sim::Time t;
        int line, level;
    };
    std::vector<Edge> edges;
    const auto scl = levels(v, "I2C_SCL"), sda = levels(v, "I2C_SDA");
    for (std::size_t i = 1; i < scl.size(); ++i) edges.push_back({scl[i].time, 0, scl[i].level});
    for (std::size_t i = 1; i < sda.size(); ++i) edges.push_back({sda[i].time, 1, sda[i].level});
    std::stable_sort(edges.begin(), edges.end(),
                     [](const Edge &a, const Edge &b) { return a.t < b.t; });
    std::vector<std::string> out;
    int c = 1, s = 1, bits = 0, value = 0;
    bool in = false;
    char hex[8];
    for (const Edge &e : edges) {
        if (e.line == 1) {
            if (c == 1 && e.level == 0) {
                if (in)
                    out.back() += " Sr";
                else
                    out.push_back("S");
                in = true;
                bits = value = 0;
            } else if (c == 1 && e.level == 1 && in) {
                out.back() += " P";
                in = false;
            }
            s = e.level;
        } else {
            if (e.level == 1 && in) {
                if (bits < 8) {
                    value = (value << 1) | s;
                    ++bits;
                } else {
                    std::snprintf(hex, sizeof hex, " %02X%c", value, s == 0 ? '+' : '-');
                    out.back() += hex;
                    bits = value = 0;
                }
            }
            c = e.level;
        }
    }
    return out;
}

TEST(DemoTrace, I2cLinesCarryTheTransfersOfTheTimeline) {
    const DemoRun &d = demo();
    auto timeline = between(d.timeline, "  i2c ", '\n');
    // The record marks corrupted bytes with '*'; none are injected in the demo.
    ASSERT_GT(timeline.size(), 100u);
    const auto decoded = i2c_text(d.vcd);
    ASSERT_EQ(decoded.size(), timeline.size());
    for (std::size_t i = 0; i < timeline.size(); ++i)
        ASSERT_EQ(decoded[i], timeline[i]) << "transfer " << i + 1;
}

using tz2test::have_sigrok;
using tz2test::sigrok;

TEST(DemoTrace, SigrokDecodesTheWiegandAndI2cLinesAsTheTimelineShows) {
    if (!have_sigrok())
        GTEST_SKIP() << "sigrok-cli is not installed; the decoders above check the same lines";
    const DemoRun &d = demo();
    std::string card;
    for (char c : Card{CardFormat::H10301, "", 12, 3456, false}.encode())
        card.push_back(c == '+' ? '1' : '0');
    // Wiegand at 100 kHz, as analysers capture it (a 40 us pulse is four samples).
    // The decoder's frames, one line each; it also says "invalid" while both
    // output lines are low (plain outputs at 0 from the load until "F").
    const auto frames = [](const std::string &out) {
        std::string f;
        for (const auto &l : between(out, "wiegand-1: ", '\n'))
            if (l.find(" bits ") != std::string::npos) f += l + "\n";
        return f;
    };
    EXPECT_EQ(
        frames(sigrok(d.vcd_text, "downsample=100", "-P wiegand:d0=XIN0:d1=XIN1 -A wiegand=state")),
        "26 bits " + card + "\n");
    EXPECT_EQ(
        frames(sigrok(d.vcd_text, "downsample=100",
                      "-P wiegand:d0=WIEG_OUT_D0:d1=WIEG_OUT_D1:bitwidth_ms=16 -A wiegand=state")),
        "26 bits " + card + "\n");
    // I2C at 1 MHz, idle stretches squeezed (the I2C decoder needs no idle).
    const std::string raw =
        sigrok(d.vcd_text, "downsample=10:compress=200", "-P i2c:scl=I2C_SCL:sda=I2C_SDA");
    std::vector<std::string> transfers;
    std::istringstream in(raw);
    std::string line;
    std::string pending;  // a byte waiting for its ACK or NACK
    const auto starts = [&](const std::string &prefix) { return line.rfind(prefix, 0) == 0; };
    while (std::getline(in, line)) {
        if (line == "i2c-1: Start") {
            transfers.push_back("S");
        } else if (line == "i2c-1: Start repeat") {
            transfers.back() += " Sr";
        } else if (line == "i2c-1: Stop") {
            transfers.back() += " P";
        } else if (starts("i2c-1: Address write: ") || starts("i2c-1: Address read: ")) {
            const bool read = starts("i2c-1: Address read: ");
            const int byte =
                (std::stoi(line.substr(line.size() - 2), nullptr, 16) << 1) | (read ? 1 : 0);
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02X", byte);
            pending = hex;
        } else if (starts("i2c-1: Data write: ") || starts("i2c-1: Data read: ")) {
            pending = line.substr(line.size() - 2);
        } else if (line == "i2c-1: ACK" || line == "i2c-1: NACK") {
            transfers.back() += " " + pending + (line == "i2c-1: ACK" ? "+" : "-");
        }
    }
    const auto timeline = between(d.timeline, "  i2c ", '\n');
    ASSERT_EQ(transfers.size(), timeline.size());
    for (std::size_t i = 0; i < timeline.size(); ++i)
        ASSERT_EQ(transfers[i], timeline[i]) << "transfer " << i + 1;
}

}  // namespace
