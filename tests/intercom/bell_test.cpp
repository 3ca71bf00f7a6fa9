// The intercom bell as a listener hears it: the "!" command, the timer-2
// tick, and the bell probe on GPD8 and GPD13.
#include <string>
#include <vector>

#include "board/bell_probe.h"
#include "intercom/intercom_fixture.h"

namespace {

using namespace tz2test;
using sim::BellProbe;
using sim::Time;

constexpr Time kCount = sim::nanoseconds(2560);  // timer 2 with the board's clocks
constexpr Time kTick180 = 181 * kCount;          // 463.36 us
constexpr Time kTick227 = 228 * kCount;          // 583.68 us
// The bell's ticks are taken a few register accesses after the reload.
constexpr Time kSlack = sim::microseconds(10);

class BellTest : public IntercomTest {
  protected:
    // GPD8 and GPD13 as the load's pin configuration leaves them: outputs,
    // GPD8 at 1 and GPD13 at 0.
    void before_load() override {
        sim::RegisterBus &bus = t().soc().bus;
        const std::uint32_t con = 0xF6000030u, dat = 0xF6000034u;
        bus.write(con, (bus.read(con) & ~((3u << 16) | (3u << 26))) | (1u << 16) | (1u << 26));
        bus.write(dat, (bus.read(dat) | (1u << 8)) & ~(1u << 13));
    }
    BellProbe &probe() { return t().board().bell_probe(); }
    // Starts a bell; returns the time of its tick 1.
    Time ring() {
        EXPECT_EQ(app->write("!"), 1);
        return t().soc().pwm.period_start(2) + (t().soc().pwm.live_count(2) + 1) * kCount;
    }
    // GPD8's on and off times after `from`.
    std::vector<BellProbe::OnPeriod> enable_after(Time from) {
        std::vector<BellProbe::OnPeriod> out;
        for (const auto &p : probe().enable_periods())
            if (!p.off || *p.off > from) out.push_back(p);
        return out;
    }
    std::vector<BellProbe::Tone> tones_after(Time from) {
        std::vector<BellProbe::Tone> out;
        for (const auto &tone : probe().tones())
            if (tone.start >= from) out.push_back(tone);
        return out;
    }
    std::uint32_t tcntb2() { return t().soc().bus.read(0xF1000024u); }
};

TEST_F(BellTest, OneBellPlaysTheCadenceTable) {
    const Time start = t().now();
    const Time t1 = ring();
    EXPECT_EQ(t().log_count("Intercom Call\n"), 1u);
    // Phase 1: ticks 1 to 1801 with reload 180 (the reload written at tick
    // 1801 shapes the period after the next). Phase 2 tick j is overall tick
    // 1801 + j; the first of them still comes 181 counts after tick 1801.
    auto tick1 = [&](int k) { return t1 + (k - 1) * kTick180; };
    auto tick2 = [&](int j) { return tick1(1802) + (j - 1) * kTick227; };
    t().run_for(seconds(3));

    const auto on = enable_after(start);
    ASSERT_EQ(on.size(), 2u);
    ASSERT_TRUE(on[0].off && on[1].off);
    EXPECT_NEAR(*on[0].off, tick1(251), kSlack);  // on from before the start (load) to tick 251
    EXPECT_NEAR(on[1].on, tick1(1801), kSlack);
    EXPECT_NEAR(*on[1].off, tick2(251), kSlack);

    // The tone line changes on every tick of both phases; the first tick
    // writes the level it already has (itcbell_bit starts at 0).
    const auto tones = tones_after(start);
    ASSERT_EQ(tones.size(), 2u);
    EXPECT_NEAR(tones[0].start, tick1(2), kSlack);
    EXPECT_EQ(tones[0].toggles, 1801u);  // ticks 2 to 1802
    EXPECT_NEAR(tones[0].length, 1800 * kTick180, kSlack);
    EXPECT_NEAR(tones[0].frequency_hz, 1e9 / (2.0 * kTick180), 0.05);  // 1079.1 Hz
    EXPECT_NEAR(tones[1].start, tick2(1), kSlack);
    EXPECT_EQ(tones[1].toggles, 2501u);  // phase-2 ticks 1 to 2501
    EXPECT_NEAR(tones[1].length, 2500 * kTick227, kSlack);
    EXPECT_NEAR(tones[1].frequency_hz, 1e9 / (2.0 * kTick227), 0.05);  // 856.6 Hz
    EXPECT_NEAR(tones[0].frequency_hz, 1079.1, 0.1);
    EXPECT_NEAR(tones[1].frequency_hz, 856.6, 0.1);

    // GPD13 toggles while GPD8 is 0, and once more on the tick that ends the bell.
    EXPECT_EQ(probe().toggles_between(*on[0].off, on[1].on), 1550u);   // ticks 251 to 1800
    EXPECT_EQ(probe().toggles_between(*on[1].off, t().now()), 2251u);  // phase-2 ticks 251 to 2501
    EXPECT_NEAR(probe().toggles().back(), tick2(2501), kSlack);
    const double bell_s = static_cast<double>(probe().toggles().back() - start) / 1e9;
    EXPECT_NEAR(bell_s, 2.29, 0.01);
    EXPECT_EQ(module_global<int>("itcbell_status"), 0);
    EXPECT_EQ(t().soc().gpio.level(BellProbe::kEnable), 0);

    // Afterwards the reload stays 227 and the lines keep their levels.
    EXPECT_EQ(tcntb2(), 227u);
    const auto toggles = probe().toggles().size();
    const int tone_level = t().soc().gpio.level(BellProbe::kTone);
    t().run_for(milliseconds(200));
    EXPECT_EQ(probe().toggles().size(), toggles);
    EXPECT_EQ(t().soc().gpio.level(BellProbe::kTone), tone_level);
    EXPECT_EQ(t().soc().gpio.level(BellProbe::kEnable), 0);
}

// A start in phase 2 begins again from phase 1: GPD8 at once, ticks counted
// from 1, reload 180 from timer 2's next reload. It does not reset
// itcbell_bit, so the tone line goes on changing at every tick.
TEST_F(BellTest, ARestartDuringPhaseTwoBeginsAgainWithoutABreakInTheTone) {
    const Time start = t().now();
    const Time t1 = ring();
    const Time phase2 = t1 + 1801 * kTick180;  // phase-2 tick 1
    // Into phase 2, to a tick after which the next level written is 1
    // (the line is then 0): a reset to 0 would skip a change.
    t().run_for(phase2 + 600 * kTick227 + kTick227 / 2 - t().now());
    if (module_global<int>("itcbell_bit") == 0) t().run_for(kTick227);
    ASSERT_EQ(module_global<int>("itcbell_status"), 2);
    ASSERT_EQ(module_global<int>("itcbell_bit"), 1);
    ASSERT_EQ(t().soc().gpio.level(BellProbe::kTone), 0);
    ASSERT_EQ(t().soc().gpio.level(BellProbe::kEnable), 0);

    const Time restart = t().now();
    const Time r1 = ring();  // the current 227-count period ends it
    EXPECT_EQ(t().soc().gpio.level(BellProbe::kEnable), 1) << "GPD8 is set by the start itself";
    EXPECT_EQ(module_global<int>("itcbell_status"), 1);
    EXPECT_EQ(module_global<int>("itcbell_count"), 0);
    auto tick1 = [&](int k) { return r1 + (k - 1) * kTick180; };
    t().run_for(seconds(3));

    EXPECT_EQ(probe().toggles_between(r1 - kSlack, r1 + kSlack), 1u)
        << "tick 1 of the new bell changes the tone";
    const auto on = enable_after(restart);
    ASSERT_GE(on.size(), 2u);
    EXPECT_NEAR(on[0].on, restart, kSlack);
    ASSERT_TRUE(on[0].off);
    EXPECT_NEAR(*on[0].off, tick1(251), kSlack);
    EXPECT_NEAR(on[1].on, tick1(1801), kSlack);

    // Four tones: the first bell's two (the second cut short), then a whole bell.
    const auto tones = tones_after(start);
    ASSERT_EQ(tones.size(), 4u);
    EXPECT_NEAR(tones[1].frequency_hz, 856.6, 0.1);
    EXPECT_NEAR(tones[1].start + tones[1].length, r1, kSlack);
    EXPECT_NEAR(tones[2].start, r1, kSlack);
    EXPECT_NEAR(tones[2].frequency_hz, 1079.1, 0.1);
    EXPECT_EQ(tones[2].toggles, 1802u);  // new ticks 1 to 1802: no tick missed
    EXPECT_EQ(tones[3].toggles, 2501u);
    EXPECT_EQ(module_global<int>("itcbell_status"), 0);
}

}  // namespace
