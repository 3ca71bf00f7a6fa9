// The --vcd trace: a dump that viewers open (header, timescale, every board
// line by name, time moving forward, an idle tail) and whose Wiegand and I2C
// lines decode to what happened. Decoded twice: by a small decoder here, and,
// where it is installed, by sigrok's protocol decoders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "test_module.h"
#include "terminal.h"
#include "tz2sim/sigrok.h"
#include "i2c_trace.h"
#include "runner.h"
#include "session.h"
#include "vcd_writer.h"
#include "wiegand_format.h"
#include "vcd.h"

namespace {

using namespace tz2sim;
using sim::microseconds;
using sim::milliseconds;
using ::testing::HasSubstr;

std::string dump(const std::vector<VcdSignal> &signals, sim::Time end) {
    std::ostringstream o;
    write_vcd(o, signals, end, "test");
    return o.str();
}

// The trace of a scenario run on the module.
std::vector<VcdSignal> trace_of(const std::string &text, sim::Time *end = nullptr) {
    ParseOptions po;
    po.line_exists = board_line_exists;
    ParseResult r = parse_scenario("t.tz2", text, po);
    EXPECT_TRUE(r.ok());
    SessionConfig cfg;
    cfg.module_path = tz2test::test_module_path();
    cfg.keep_all = true;  // trace() reads the records from power-on
    Session s(cfg);
    EXPECT_TRUE(s.load());
    play(s, r.scenario);
    if (end) *end = s.now();
    auto t = s.trace();
    s.shut_down();
    return t;
}

std::vector<sim::Vcd::Change> changes_named(const sim::Vcd &v, const std::string &name) {
    auto i = v.find(name);
    if (!i) {
        ADD_FAILURE() << "no signal " << name;
        return {};
    }
    return v.changes_of(*i);
}

// Bits from the falling edges of two idle-high Wiegand lines.
std::string wiegand_bits(const sim::Vcd &v, const std::string &d0, const std::string &d1) {
    std::vector<std::pair<sim::Time, char>> falls;
    for (auto [name, bit] : {std::pair{d0, '_'}, std::pair{d1, '+'}}) {
        const auto changes = changes_named(v, name);
        char last = changes.empty() ? '1' : changes.front().value;  // the value at time 0
        for (const auto &c : changes) {
            if (c.value == '0' && last == '1') falls.emplace_back(c.time, bit);
            last = c.value;
        }
    }
    std::sort(falls.begin(), falls.end());
    std::string bits;
    for (auto &f : falls) bits.push_back(f.second);
    return bits;
}

TEST(Trace, OpensAsAValueChangeDumpWithEveryBoardLine) {
    sim::Time end = 0;
    const Card card{CardFormat::H10301, "", 12, 3456, false};
    auto signals = trace_of(
        "card H10301 facility 12 number 3456\n"
        "at 100ms set hook low\n"
        "at 150ms set bracket low\n"
        "after 50ms\n",
        &end);
    const std::string text = dump(signals, end);
    std::string error;
    auto v = sim::Vcd::parse(text, &error);
    ASSERT_TRUE(v.has_value()) << error;
    EXPECT_EQ(v->timescale_ps, 100000);  // 100 ns
    // Every GPIO line of the board, and the expander's sixteen pins.
    ASSERT_EQ(v->signals.size(), board_line_pins().size() + 16);
    for (const BoardLine &l : board_line_pins()) EXPECT_TRUE(v->find(l.name).has_value()) << l.name;
    for (const char *n :
         {"KP_RF_ON", "KP_IND2", "KP_ROW0", "KP_COL7", "I2C_SCL", "I2C_SDA", "KEYPAD_INT"})
        EXPECT_TRUE(v->find(n).has_value()) << n;
    for (const VcdSignal &s : signals) EXPECT_TRUE(v->find(s.name).has_value()) << s.name;
    // Time only moves forward, every value is a level (no z), and the dump
    // ends with idle after the last change.
    sim::Time last = 0;
    for (const auto &c : v->changes) {
        EXPECT_GE(c.time, last);
        EXPECT_TRUE(c.value == '0' || c.value == '1');
        last = c.time;
    }
    EXPECT_GE(v->end, last + kVcdIdleTail);
    EXPECT_GE(v->end, end);
    // The lines carry what happened.
    EXPECT_EQ(wiegand_bits(*v, "XIN0", "XIN1"), card.encode());
    const auto hook = changes_named(*v, "HOOK");
    ASSERT_EQ(hook.size(), 2u);
    EXPECT_EQ(hook[1].time, milliseconds(100) / 100 * 100);
    EXPECT_EQ(hook[1].value, '0');
}

TEST(Trace, ChangesWithinOneStepCollapseAndReleasedLinesReadOne) {
    // A glitch shorter than the 100 ns step disappears; a longer one stays.
    VcdSignal a{"A", {{0, 1}, {1000, 0}, {1050, 1}, {5000, 0}, {5200, 1}}};
    auto v = sim::Vcd::parse(dump({a}, 10000));
    ASSERT_TRUE(v.has_value());
    const auto ch = changes_named(*v, "A");
    ASSERT_EQ(ch.size(), 3u);
    EXPECT_EQ(ch[1].time, 5000);
    EXPECT_EQ(ch[2].time, 5200);
}

// ---- I2C at bit level --------------------------------------------------------------------

struct DecodedI2c {
    std::vector<std::vector<std::pair<int, bool>>> transfers;  // bytes with their acknowledge
    int starts = 0, restarts = 0, stops = 0;
};

// Samples SDA at each rising SCL edge; SDA changing while SCL is high is a
// START (falling) or a STOP (rising).
DecodedI2c decode_i2c(const I2cWaveform &w) {
    struct Edge {
        sim::Time t;
        int line;  // 0 SCL, 1 SDA
        int level;
    };
    std::vector<Edge> edges;
    for (std::size_t i = 1; i < w.scl.size(); ++i)
        edges.push_back({w.scl[i].time, 0, w.scl[i].level});
    for (std::size_t i = 1; i < w.sda.size(); ++i)
        edges.push_back({w.sda[i].time, 1, w.sda[i].level});
    std::stable_sort(edges.begin(), edges.end(),
                     [](const Edge &a, const Edge &b) { return a.t < b.t; });
    DecodedI2c d;
    int scl = 1, sda = 1, bits = 0, value = 0;
    bool in = false;
    for (const Edge &e : edges) {
        if (e.line == 1) {
            if (scl == 1 && e.level == 0) {
                if (in)
                    ++d.restarts;
                else {
                    ++d.starts;
                    d.transfers.emplace_back();
                }
                in = true;
                bits = value = 0;
            } else if (scl == 1 && e.level == 1 && in) {
                ++d.stops;
                in = false;
            }
            sda = e.level;
        } else {
            if (e.level == 1 && in) {
                if (bits < 8) {
                    value = (value << 1) | sda;
                    ++bits;
                } else {
                    d.transfers.back().emplace_back(value, sda == 0);
                    bits = value = 0;
                }
            }
            scl = e.level;
        }
    }
    return d;
}

std::vector<I2cTransfer> sample_transfers() {
    // A verified expander write as the driver makes it: a write transfer
    // (address, command, value), then a read transfer with a repeated START.
    const sim::Time byte = 9 * kI2cClock;
    std::vector<I2cTransfer> t;
    I2cTransfer w{microseconds(100), 0, {}, {}};
    sim::Time at = microseconds(110);
    for (int b : {0x40, 0x02, 0x11}) {
        w.bytes.push_back({at, static_cast<std::uint8_t>(b), true});
        at += byte + microseconds(30);  // the controller holds SCL while the driver reacts
    }
    w.stop = at + microseconds(10);
    t.push_back(w);
    I2cTransfer r{at + microseconds(100), 0, {}, {2}};
    at += microseconds(110);
    r.bytes.push_back({at, 0x40, true});
    at += byte + microseconds(20);
    r.bytes.push_back({at, 0x02, true});
    at += byte + microseconds(40);
    r.bytes.push_back({at, 0x41, true});
    at += byte + microseconds(20);
    r.bytes.push_back({at, 0x11, false});  // the master's no-acknowledge ends the read
    r.stop = at + byte + microseconds(10);
    t.push_back(r);
    return t;
}

TEST(Trace, I2cTransfersBecomeStartBytesAcknowledgesAndStop) {
    const auto transfers = sample_transfers();
    const I2cWaveform w = i2c_waveform(transfers);
    const DecodedI2c d = decode_i2c(w);
    EXPECT_EQ(d.starts, 2);
    EXPECT_EQ(d.restarts, 1);
    EXPECT_EQ(d.stops, 2);
    ASSERT_EQ(d.transfers.size(), 2u);
    for (std::size_t t = 0; t < transfers.size(); ++t) {
        ASSERT_EQ(d.transfers[t].size(), transfers[t].bytes.size());
        for (std::size_t b = 0; b < transfers[t].bytes.size(); ++b) {
            EXPECT_EQ(d.transfers[t][b].first, transfers[t].bytes[b].value);
            EXPECT_EQ(d.transfers[t][b].second, transfers[t].bytes[b].ack);
        }
    }
    // SCL runs at the controller's rate: 10.24 us a clock.
    EXPECT_EQ(w.scl[2].time - w.scl[1].time, kI2cClock / 2);
    // Both lines end released.
    EXPECT_EQ(w.scl.back().level, 1);
    EXPECT_EQ(w.sda.back().level, 1);
}

// ---- sigrok's decoders, where sigrok-cli is installed ----------------------------------------

using tz2test::have_sigrok;
using tz2test::sigrok;

std::string as_digits(const std::string &bits) {
    std::string d;
    for (char c : bits) d.push_back(c == '+' ? '1' : '0');
    return d;
}

TEST(Trace, SigrokDecodesTheWiegandLinesToTheCardsBits) {
    if (!have_sigrok())
        GTEST_SKIP() << "sigrok-cli is not installed (the decoder above checks the same lines)";
    sim::Time end = 0;
    auto signals = trace_of(
        "card H10301 facility 12 number 3456\n"
        "at 300ms card 37 facility 3 number 4 pulse 100us interval 1ms\n"
        "after 200ms\n",
        &end);
    const std::string out =
        sigrok(dump(signals, end), "downsample=100", "-P wiegand:d0=XIN0:d1=XIN1 -A wiegand=state");
    const std::string a = as_digits(Card{CardFormat::H10301, "", 12, 3456, false}.encode());
    const std::string b = as_digits(Card{CardFormat::W37, "", 3, 4, false}.encode());
    EXPECT_THAT(out, HasSubstr("wiegand-1: 26 bits " + a + "\n"));
    EXPECT_THAT(out, HasSubstr("wiegand-1: 37 bits " + b + "\n"));
}

TEST(Trace, SigrokDecodesTheI2cLinesToTheTransferBytes) {
    if (!have_sigrok())
        GTEST_SKIP() << "sigrok-cli is not installed (the decoder above checks the same waveform)";
    const I2cWaveform w = i2c_waveform(sample_transfers());
    const std::string text = dump({{"I2C_SCL", w.scl}, {"I2C_SDA", w.sda}}, milliseconds(2));
    const std::string out =
        sigrok(text, "downsample=10",
               "-P i2c:scl=I2C_SCL:sda=I2C_SDA -A i2c=address-write:address-read:data-write:"
               "data-read:start:repeat-start:stop:ack:nack");
    // sigrok reads the address byte 0x40 as the 7-bit address 0x20 and a direction.
    EXPECT_EQ(
        out,
        "i2c-1: Start\ni2c-1: Write\ni2c-1: Address write: 20\ni2c-1: ACK\ni2c-1: Data write: 02\n"
        "i2c-1: ACK\ni2c-1: Data write: 11\ni2c-1: ACK\ni2c-1: Stop\n"
        "i2c-1: Start\ni2c-1: Write\ni2c-1: Address write: 20\ni2c-1: ACK\ni2c-1: Data write: 02\n"
        "i2c-1: ACK\ni2c-1: Start repeat\ni2c-1: Read\ni2c-1: Address read: 20\ni2c-1: ACK\n"
        "i2c-1: Data read: 11\ni2c-1: NACK\ni2c-1: Stop\n");
}

}  // namespace
