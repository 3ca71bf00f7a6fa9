// The intercom's board devices on their own: the caller-ID line's pulse
// train and the bell probe's reading of a tone line.
#include "board/bell_probe.h"
#include "board/intercom_line.h"
#include "support/fixture.h"

namespace {

using namespace tz2test;
using sim::BellProbe;
using sim::IntercomLine;

// Drives the simulated intercom line and bell probe without loading the kernel module, in
// simulated time. The line tests queue pulses ahead, run the clock past them and compare the GPIO
// edge history, whose first entry is the power-on level, with edge times worked out by hand. The
// probe tests work the other way: they schedule level changes on the tone or enable pin and check
// what the probe makes of them. In both, nothing can be checked until run_for has carried the
// clock past the last scheduled edge.
class IntercomLineTest : public TerminalTest {
  protected:
    IntercomLine &line() { return t().board().intercom_line(); }
    const std::vector<sim::LevelChange> &history() {
        return t().soc().gpio.history(IntercomLine::kData);
    }
};

TEST_F(IntercomLineTest, AnIdIsSentAsTwelvePulsesLowBitFirstThenTheLeadOfAThirteenth) {
    IntercomLine::Timing tm;
    // Each pair is low time, then high time. All six durations differ, so a swapped symbol or half
    // shows up as a wrong edge time. A frame lasts 3 * 600 + 9 * 1300 + 3500 = 17000 us, which
    // puts the last edge at 32 ms, well inside the 100 ms run.
    tm.one = {microseconds(400), microseconds(200)};
    tm.zero = {microseconds(300), microseconds(1000)};
    tm.end = {microseconds(500), microseconds(3000)};
    line().set_timing(tm);
    const sim::Time at = milliseconds(1);
    const unsigned id = 0x805;  // bits 0, 2 and 11
    const sim::Time last = line().send_id(id, 2, at);
    t().run_for(milliseconds(100));
    const auto &h = history();
    // Power-on high, then 26 edges a frame; the line ends high.
    ASSERT_EQ(h.size(), 1u + 2 * 26);
    EXPECT_EQ(h[0].level, 1);
    EXPECT_EQ(t().soc().gpio.level(IntercomLine::kData), 1);
    EXPECT_EQ(h.back().time, last);
    sim::Time expect = at;
    for (unsigned f = 0; f < 2; ++f) {
        // Entry 0 is the power-on level, so the frames start at entries 1 and 27.
        const std::size_t base = 1 + 26 * f;
        for (unsigned k = 0; k < 12; ++k) {
            const auto &sym = ((id >> k) & 1u) ? tm.one : tm.zero;
            const auto &fall = h[base + 2 * k], &rise = h[base + 2 * k + 1];
            EXPECT_EQ(fall.level, 0);
            EXPECT_EQ(fall.time, expect) << "frame " << f << " bit " << k;
            EXPECT_EQ(rise.level, 1);
            EXPECT_EQ(rise.time, expect + sym.low);
            expect += sym.low + sym.high;
        }
        // The thirteenth pulse's two edges. Its high time has no closing edge of its own: the next
        // frame's first fall ends it, and after the last frame the line just stays high.
        EXPECT_EQ(h[base + 24].time, expect);
        EXPECT_EQ(h[base + 25].time, expect + tm.end.low);
        expect += tm.end.low + tm.end.high;
    }
}

TEST_F(IntercomLineTest, RawEdgesAndLevelListsGoOutAsGiven) {
    line().edge_at(microseconds(10), 0);
    line().edge_at(microseconds(25), 1);
    line().edge_at(microseconds(30), 1);  // no change: no edge
    const sim::Time last = line().send_levels(
        {{0, microseconds(7)}, {1, microseconds(9)}, {0, microseconds(1)}}, microseconds(100));
    // The last level's own length does not count: its edge falls at 100 + 7 + 9 = 116 us.
    EXPECT_EQ(last, microseconds(116));
    t().run_for(milliseconds(1));
    const auto &h = history();
    ASSERT_EQ(h.size(), 6u);
    EXPECT_EQ(h[1].time, microseconds(10));
    EXPECT_EQ(h[2].time, microseconds(25));
    EXPECT_EQ(h[3].time, microseconds(100));
    EXPECT_EQ(h[4].time, microseconds(107));
    EXPECT_EQ(h[5].time, microseconds(116));
    EXPECT_EQ(h[5].level, 0);
}

class BellProbeTest : public TerminalTest {
  protected:
    // Plays the tone line from the board's side: `n` toggles `half` apart.
    sim::Time play(sim::Time at, sim::Time half, int n) {
        for (int i = 0; i < n; ++i) {
            const sim::Time when = at + i * half;
            // Only `this` is captured, because the event fires after play has returned. The level
            // is read when the event fires, so trains queued in advance still alternate correctly.
            t().events().schedule_at(when, [this] {
                auto &g = t().soc().gpio;
                g.drive(BellProbe::kTone, 1 - g.level(BellProbe::kTone));
            });
        }
        return at + (n - 1) * half;
    }
    BellProbe &probe() { return t().board().bell_probe(); }
};

TEST_F(BellProbeTest, TonesAreRunsOfEvenToggles) {
    // Two tones back to back (the boundary toggle is shared), a pause, a third.
    const sim::Time end1 = play(milliseconds(1), microseconds(500), 101);
    // Starting one half period after end1 makes the last toggle of the first tone also the first
    // of this one, hence 41 toggles from 40 played.
    const sim::Time end2 = play(end1 + microseconds(625), microseconds(625), 40);
    play(end2 + milliseconds(50), microseconds(250), 10);
    t().run_for(milliseconds(200));
    const auto tones = probe().tones();
    ASSERT_EQ(tones.size(), 3u);
    EXPECT_EQ(tones[0].start, milliseconds(1));
    EXPECT_EQ(tones[0].length, 100 * microseconds(500));
    EXPECT_EQ(tones[0].toggles, 101u);
    // A full cycle is two half periods: 1 / (2 * 500 us) = 1000 Hz.
    EXPECT_DOUBLE_EQ(tones[0].frequency_hz, 1000.0);
    EXPECT_EQ(tones[1].start, end1);
    EXPECT_EQ(tones[1].half_period, microseconds(625));
    EXPECT_DOUBLE_EQ(tones[1].frequency_hz, 800.0);
    EXPECT_EQ(tones[1].toggles, 41u);
    EXPECT_EQ(tones[2].start, end2 + milliseconds(50));
    EXPECT_DOUBLE_EQ(tones[2].frequency_hz, 2000.0);
    // A toggle exactly at the start of the window is counted.
    EXPECT_EQ(probe().toggles_between(milliseconds(1), milliseconds(1) + microseconds(1)), 1u);
}

TEST_F(BellProbeTest, EnablePeriodsFollowTheBellLine) {
    auto &g = t().soc().gpio;
    // The pin floats high at power-on: a period open from 0.
    t().events().schedule_at(milliseconds(1), [&] { g.drive(BellProbe::kEnable, 0); });
    t().events().schedule_at(milliseconds(3), [&] { g.drive(BellProbe::kEnable, 1); });
    t().events().schedule_at(milliseconds(4), [&] { g.drive(BellProbe::kEnable, 0); });
    t().events().schedule_at(milliseconds(6), [&] { g.drive(BellProbe::kEnable, 1); });
    t().run_for(milliseconds(10));
    const auto p = probe().enable_periods();
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].on, 0);
    EXPECT_EQ(p[0].off, milliseconds(1));
    EXPECT_EQ(p[1].on, milliseconds(3));
    EXPECT_EQ(p[1].off, milliseconds(4));
    EXPECT_EQ(p[2].on, milliseconds(6));
    // The pin is still high when the run ends at 10 ms, so the last period has no end.
    EXPECT_FALSE(p[2].off.has_value());
}

}  // namespace
