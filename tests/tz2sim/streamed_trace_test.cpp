// The --vcd trace as it is written while the run goes: the examples' dumps
// the same as the whole-record writer made them (commit f0eb5b4, digests in
// tests/data/example_vcds.txt), the I2C lines complete however little the
// bus record keeps, and a clock a device holds low drawn low.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "soc/s3c2410.h"
#include "terminal.h"
#include "i2c_trace.h"
#include "runner.h"
#include "session.h"
#include "tz2sim/sigrok.h"
#include "vcd.h"

namespace {

using namespace tz2sim;
using sim::microseconds;
using sim::milliseconds;
using sim::seconds;

const std::string kExamples = std::string(TZ2_SOURCE_DIR) + "/examples/";
const char *const kDigests = TZ2_TEST_DATA_DIR "/example_vcds.txt";

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string temp_path(const char *name) {
    return std::string("/tmp/tz2sim-stream-") + std::to_string(getpid()) + "-" + name;
}

std::uint64_t fnv1a(const std::string &bytes, std::uint64_t h = 14695981039346656037ull) {
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    return h;
}

// A dump's digests: the whole file but its comment (which names the
// scenario by the path it was given), and each signal's changes as parsed.
std::map<std::string, std::string> digests(const std::string &text) {
    std::map<std::string, std::string> d;
    std::string bytes = text;
    if (const auto c = bytes.find("$comment\n"); c != std::string::npos)
        bytes.erase(c, bytes.find("$end\n", c) + 5 - c);
    d["file"] = std::to_string(bytes.size()) + " " + std::to_string(fnv1a(bytes));
    std::string error;
    auto v = sim::Vcd::parse(text, &error);
    EXPECT_TRUE(v.has_value()) << error;
    if (!v) return d;
    for (std::size_t i = 0; i < v->signals.size(); ++i) {
        std::string changes;
        const auto ch = v->changes_of(i);
        for (const auto &c : ch) changes += std::to_string(c.time) + c.value + "\n";
        d[v->signals[i].name] = std::to_string(ch.size()) + " " + std::to_string(fnv1a(changes));
    }
    return d;
}

// The stored digests: "<example> <what> <digest...>" per line.
std::map<std::string, std::map<std::string, std::string>> stored_digests() {
    std::map<std::string, std::map<std::string, std::string>> out;
    std::ifstream in(kDigests);
    std::string example, what, rest;
    while (in >> example >> what && std::getline(in, rest)) out[example][what] = rest.substr(1);
    return out;
}

std::string example_vcd(const std::string &name) {
    ParseOptions po;
    po.line_exists = board_line_exists;
    ParseResult p = parse_scenario_file(kExamples + name + ".tz2", po);
    EXPECT_TRUE(p.ok());
    const std::string path = temp_path((name + ".vcd").c_str());
    std::ostringstream out;
    const CaseResult r = run_scenario(p.scenario, RunOptions{}, out, path);
    EXPECT_TRUE(r.failures.empty()) << out.str();
    const std::string text = slurp(path);
    std::remove(path.c_str());
    return text;
}

const char *const kExampleNames[] = {"bell",    "demo",    "fault",  "inputs", "intercom",
                                     "ioctl",   "keypad",  "lcd",    "outputs", "replay",
                                     "tamper",  "watchdog", "wiegand"};

// Capturing the digests again, from dumps made by the commit to compare with
// (any test of this binary does it first, e.g.):
//   TZ2_VCD_REFERENCES=<dir of EXAMPLE.vcd> TZ2_WRITE_VCD_DIGESTS=tests/data/example_vcds.txt
//       build/default/tests/tz2sim_tests --gtest_filter='Examples/ExampleDump.*'
class CaptureDigests : public ::testing::Environment {
  public:
    void SetUp() override {
        const char *refs = std::getenv("TZ2_VCD_REFERENCES");
        const char *out = std::getenv("TZ2_WRITE_VCD_DIGESTS");
        if (refs == nullptr || out == nullptr) return;
        std::ofstream o(out);
        for (const char *name : kExampleNames) {
            const std::string text = slurp(std::string(refs) + "/" + name + ".vcd");
            ASSERT_FALSE(text.empty()) << name;
            for (const auto &[what, digest] : digests(text))
                o << name << " " << what << " " << digest << "\n";
        }
    }
};
[[maybe_unused]] ::testing::Environment *const kCapture =
    ::testing::AddGlobalTestEnvironment(new CaptureDigests);

class ExampleDump : public ::testing::TestWithParam<const char *> {};

TEST_P(ExampleDump, IsTheSameAsTheWholeRecordWriterMadeIt) {
    const std::string name = GetParam();
    const auto want = stored_digests()[name];
    ASSERT_FALSE(want.empty()) << "no digests for " << name << " in " << kDigests;
    const auto got = digests(example_vcd(name));
    // The fault example holds the I2C clock low for 50 ms: that line is
    // now drawn low, as the pin is (checked below); the rest is as it was.
    if (name == "fault") {
        EXPECT_NE(got.at("I2C_SCL"), want.at("I2C_SCL"));
        for (const auto &[what, digest] : want)
            if (what != "I2C_SCL" && what != "file") {
                EXPECT_EQ(got.at(what), digest) << what;
            }
        return;
    }
    EXPECT_EQ(got.at("file"), want.at("file")) << "not byte for byte";
    for (const auto &[what, digest] : want) EXPECT_EQ(got.at(what), digest) << what;
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleDump, ::testing::ValuesIn(kExampleNames),
                         [](const auto &info) { return std::string(info.param); });

TEST(StreamedTrace, TimeOnlyMovesForwardEvenForAChangeThatComesLate) {
    std::ostringstream o;
    VcdStream v(o, {"A", "B"}, "");
    v.change(0, microseconds(2), 0);
    v.flush(microseconds(3));          // steps 0-29 written
    v.change(1, microseconds(1), 0);   // too late for step 10
    v.change(0, microseconds(4), 1);
    v.finish(microseconds(5));
    auto d = sim::Vcd::parse(o.str());
    ASSERT_TRUE(d.has_value());
    sim::Time last = 0;
    for (const auto &c : d->changes) {
        EXPECT_GE(c.time, last);
        last = c.time;
    }
    const auto b = d->changes_of(*d->find("B"));
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[1].time, microseconds(3)) << "at the first step not yet written";
}

// ---- a held clock -------------------------------------------------------------------------

TEST(StreamedTrace, AHeldClockIsDrawnLowThroughoutAndTheTransfersStayWhole) {
    // A write transfer drawn with a device holding SCL from the middle of
    // its second byte until after the STOP would have come.
    I2cTransfer tr{microseconds(100), microseconds(450), {}, {}};
    for (int k = 0; k < 3; ++k)
        tr.bytes.push_back({microseconds(110 + 100 * k), static_cast<std::uint8_t>(0x40 + k), true});
    const Time from = microseconds(250), to = microseconds(600);
    I2cLines held, free;
    held.transfer(tr);
    free.transfer(tr);
    held.clock_held(from, true);
    held.clock_held(to, false);
    const auto scl = [](I2cLines &l) {
        std::vector<sim::LevelChange> out;
        l.drain(std::numeric_limits<Time>::max(), [&](int wire, Time t, int level) {
            if (wire == I2cLines::kScl) out.push_back({t, level});
        });
        return out;
    };
    const auto h = scl(held), f = scl(free);
    // Low from the hold on, nothing in between, back with the master's clock.
    int level = 1, free_level = 1;
    for (const auto &c : h) {
        if (c.time < from) continue;
        if (c.time < to) {
            EXPECT_EQ(c.level, 0) << c.time;
        }
    }
    for (const auto &c : h)
        if (c.time <= from) level = c.level;
    EXPECT_EQ(level, 0);
    for (const auto &c : f)
        if (c.time <= to) free_level = c.level;
    EXPECT_EQ(free_level, 1) << "the master's clock is high again when the device lets go";
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h.back().time, to);
    EXPECT_EQ(h.back().level, 1);
    // Before the hold the two drawings agree.
    for (std::size_t i = 0; i < f.size() && f[i].time < from; ++i) EXPECT_EQ(h[i].time, f[i].time);
}

TEST(StreamedTrace, AStuckBusShowsSclLowUntilItIsLetGo) {
    ParseOptions po;
    po.line_exists = board_line_exists;
    ParseResult p = parse_scenario("t.tz2", "at 1s fault i2c stuck for 50ms\nafter 200ms\n", po);
    ASSERT_TRUE(p.ok());
    const std::string path = temp_path("stuck.vcd");
    std::ostringstream out;
    run_scenario(p.scenario, RunOptions{}, out, path);
    auto v = sim::Vcd::load(path);
    std::remove(path.c_str());
    ASSERT_TRUE(v.has_value());
    // The statement at 1 s runs once the module's load has taken its few
    // microseconds; SCL falls as the device takes it and does not move
    // again until the device lets go 50 ms later, though the master was
    // still clocking out the address byte it had begun.
    const auto scl = v->changes_of(*v->find("I2C_SCL"));
    std::size_t i = 0;
    while (i < scl.size() && scl[i].time < seconds(1)) ++i;
    ASSERT_LT(i + 1, scl.size());
    EXPECT_EQ(scl[i].value, '0');
    EXPECT_LE(scl[i].time, seconds(1) + microseconds(20));
    EXPECT_GE(scl[i + 1].time, seconds(1) + milliseconds(50)) << "SCL moved while held";
    EXPECT_EQ(scl[i + 1].value, '1');
}

// ---- complete I2C lines --------------------------------------------------------------------

// Transfers on the dump's I2C lines (a START from an idle bus), read a line
// at a time.
std::uint64_t transfers_in(const std::string &path) {
    std::ifstream in(path);
    std::string line, scl_id, sda_id;
    int scl = 1, sda = 1;
    bool busy = false;
    std::uint64_t n = 0;
    while (std::getline(in, line)) {
        if (line.rfind("$var", 0) == 0) {
            std::istringstream w(line);
            std::string var, wire, width, id, name;
            w >> var >> wire >> width >> id >> name;
            if (name == "I2C_SCL") scl_id = id;
            if (name == "I2C_SDA") sda_id = id;
            continue;
        }
        if (line.size() < 2 || (line[0] != '0' && line[0] != '1')) continue;
        const int v = line[0] - '0';
        const std::string id = line.substr(1);
        if (id == scl_id) scl = v;
        if (id != sda_id) continue;
        if (scl == 1 && v == 0 && sda == 1 && !busy) {
            busy = true;
            ++n;
        } else if (scl == 1 && v == 1 && sda == 0) {
            busy = false;
        }
        sda = v;
    }
    return n;
}

TEST(StreamedTrace, TheI2cLinesHoldEveryTransferOfALongRun) {
    // Longer than the 2^18 records the bus once kept at most, and the
    // session keeps only the last moments of the bus record.
    SessionConfig cfg;
    const std::string path = temp_path("long.vcd");
    std::ofstream vcd(path, std::ios::binary);
    cfg.vcd = &vcd;
    std::uint64_t total = 0, kept = 0, records = 0;
    {
        Session s(cfg);
        ASSERT_TRUE(s.load());
        const sim::I2cBus &bus = s.terminal().soc().i2c;
        while (bus.retained().total() <= (std::size_t{1} << 18)) s.advance_by(seconds(10));
        s.shut_down();
        total = bus.transfers();
        kept = bus.record().size();
        records = bus.retained().total();
    }
    vcd.close();
    EXPECT_LT(kept, records / 100) << "the bus record keeps only what the session needs";
    EXPECT_EQ(transfers_in(path), total);
    if (tz2test::have_sigrok()) {
        const std::string cmd = "sigrok-cli -I vcd:downsample=10 -i " + path +
                                " -P i2c:scl=I2C_SCL:sda=I2C_SDA -A i2c=start 2>&1 |"
                                " grep -c 'i2c-1: Start$'";
        std::string count;
        if (FILE *p = popen(cmd.c_str(), "r")) {
            char buf[64];
            while (fgets(buf, sizeof buf, p)) count += buf;
            pclose(p);
        }
        EXPECT_EQ(std::strtoull(count.c_str(), nullptr, 10), total) << "sigrok's START count";
    }
    std::remove(path.c_str());
}

// The step numbers in decimal, across the digits the writer keeps apart
// (the last eight) and with zeros among them; each flush ends mid-way.
TEST(StreamedTrace, StepNumbersAreWrittenInFullAtEveryMagnitude) {
    std::ostringstream o;
    VcdStream v(o, {"A"}, "");
    v.initial(0, 0);
    const std::int64_t steps[] = {7,          99999999,   100000000,   100000007,   100000100,
                                  1200000050, 1299999999, 99900000001, 100000000000};
    int level = 0;
    for (const std::int64_t s : steps) {
        v.change(0, s * kVcdStep, level ^= 1);
        v.flush(s * kVcdStep + kVcdStep / 2);  // the step is not over yet
        v.flush((s + 1) * kVcdStep);
    }
    v.finish(0);
    std::string want = "#0\n0!\n";
    level = 0;
    for (const std::int64_t s : steps)
        want += "#" + std::to_string(s) + "\n" + std::to_string(level ^= 1) + "!\n";
    want += "#" + std::to_string(100000000000 + kVcdIdleTail / kVcdStep) + "\n";
    const std::string text = o.str();
    const std::string defs_end = "$enddefinitions $end\n";
    ASSERT_NE(text.find(defs_end), std::string::npos);
    EXPECT_EQ(text.substr(text.find(defs_end) + defs_end.size()), want);
}

}  // namespace
