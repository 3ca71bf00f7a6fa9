// The PWM timer model on its own: rates, double buffers, reloads and their
// interrupts, TCNTO from simulated time, and the TOUT levels on GPB0/GPB1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "soc/s3c2410.h"

namespace {

using sim::microseconds;
using sim::milliseconds;
using sim::nanoseconds;
using sim::PinId;
using sim::PwmTimers;
using sim::seconds;
using sim::Time;

const PinId kGpb0{1, 0}, kGpb1{1, 1};
constexpr std::uint32_t kPwm = 0xF1000000u;
constexpr std::uint32_t kGpbcon = 0xF6000010u;

// Drives the timers through their registers on the bus. Simulated time moves only when a test
// calls run_to(), so a test can look at the exact nanosecond of a reload or an edge.
class PwmTest : public ::testing::Test {
  protected:
    void SetUp() override {}
    // A test that makes errors on purpose says how many.
    void TearDown() override { EXPECT_EQ(diagnostics.errors().size(), expected_errors); }
    void w(std::uint32_t off, std::uint32_t v) { soc.bus.write(kPwm + off, v); }
    std::uint32_t r(std::uint32_t off) { return soc.bus.read(kPwm + off); }
    // Runs every event up to `t` and stops the clock there.
    int run_to(Time t) {
        int n = 0;
        while (q.run_next(t)) ++n;
        // The last event may lie before t, so the clock is moved on, but never back. Events due
        // exactly at t have run by then; tests pass t - 1 to look just before one.
        if (t > q.now()) q.set_now(t);
        return n;
    }
    // Timers 0 and 1 as the module programs them: divider 16, the given
    // count and compare, inverter and auto-reload, started together.
    void start_01(std::uint32_t count, std::uint32_t compare, bool inverter = true) {
        // The low three digits choose the dividers of timers 0, 1 and 2: 3 divides by 16, 2 by 8.
        // The higher bits are kept.
        w(PwmTimers::TCFG1, (r(PwmTimers::TCFG1) & ~0xFFFu) | 0x233u);
        w(PwmTimers::TCNTB0, count);
        w(PwmTimers::TCNTB1, count);
        w(PwmTimers::TCMPB0, compare);
        w(PwmTimers::TCMPB1, compare);
        const std::uint32_t inv = inverter ? 0x0404u : 0;
        // Bits 0-3 of TCON belong to timer 0 and bits 8-11 to timer 1: start, manual update,
        // inverter, auto-reload. The manual update loads count and compare from their buffers, so
        // it must come before the start.
        w(PwmTimers::TCON, r(PwmTimers::TCON) | 0x0A0Au | inv);
        // Drops the manual update and sets both start bits in one write, so the two timers run in
        // step.
        w(PwmTimers::TCON, (r(PwmTimers::TCON) & ~0x0202u) | 0x0101u);
        start = q.now();
    }
    void route_timers_to_pins() {
        const std::uint32_t con = soc.bus.read(kGpbcon);
        // Two bits for each pin: 0xA gives GPB0 and GPB1 function 2, their timer outputs.
        soc.bus.write(kGpbcon, (con & ~0xFu) | 0xAu);
    }
    // The level changes of a pin after `from`.
    std::vector<sim::LevelChange> edges(PinId pin, Time from) {
        std::vector<sim::LevelChange> out;
        // Strictly later, so that level changes made by the setup at the same instant do not count
        // as edges.
        for (auto &c : soc.gpio.history(pin))
            if (c.time > from) out.push_back(c);
        return out;
    }

    // The order matters: diagnostics takes the queue, and soc takes both, when they are
    // constructed.
    sim::EventQueue q;
    sim::Diagnostics diagnostics{q};
    sim::S3c2410 soc{q, diagnostics};
    std::size_t expected_errors = 0;
    Time start = 0;
};

constexpr Time kCount01 = nanoseconds(320);  // 3.125 MHz

TEST_F(PwmTest, RatesFollowThePrescalersAndDividers) {
    w(PwmTimers::TCFG1, 0x233u);
    EXPECT_EQ(soc.pwm.count_period(0), kCount01);
    EXPECT_EQ(soc.pwm.count_period(1), kCount01);
    EXPECT_EQ(soc.pwm.count_period(2), nanoseconds(2560));  // 390.625 kHz
    soc.pwm.set_kernel_prescaler1(199);
    // A 20 ns clock times prescaler 199 + 1 times divider 8 gives 32 us. The 2560 ns before it is
    // 20 * 16 * 8.
    EXPECT_EQ(soc.pwm.count_period(2), nanoseconds(20 * 200 * 8));
    EXPECT_EQ(soc.pwm.count_period(0), kCount01);  // prescaler 0 is separate
}

TEST_F(PwmTest, ReloadEveryCountPlusOneCountsWithItsInterrupt) {
    // A start away from time zero shows that reloads are timed from the start, not from the
    // clock's origin.
    run_to(microseconds(3));
    start_01(31249, 31249);
    std::vector<Time> reloads;
    soc.pwm.on_reload = [&](unsigned n) {
        if (n == 0) {
            reloads.push_back(q.now());
            EXPECT_TRUE(soc.intc.pending(10));
            // Clearing the request makes the check at the next reload prove a new one.
            soc.intc.clear(10);
        }
    };
    // A period is 31250 counts of 320 ns, or 10 ms, so the fifth reload lies just inside the run
    // and the sixth outside.
    run_to(start + milliseconds(50) + microseconds(1));
    ASSERT_EQ(reloads.size(), 5u);
    for (std::size_t i = 0; i < reloads.size(); ++i)
        EXPECT_EQ(reloads[i], start + static_cast<Time>(i + 1) * milliseconds(10));
    EXPECT_TRUE(soc.intc.pending(11));  // timer 1 requests too; nothing services it
    EXPECT_EQ(soc.pwm.reloads(1), 5u);
}

TEST_F(PwmTest, TcntoIsTheDownCountAtThisInstant) {
    start_01(31249, 31249);
    // The times must rise, since the clock cannot go back. A value lasts one whole count: 0 is
    // still shown during the 31250th, and the reload comes at its end.
    const std::vector<std::pair<Time, std::uint32_t>> cases = {
        {0, 31249},
        {kCount01 - 1, 31249},
        {kCount01, 31248},
        {kCount01 * 1000 + 5, 30249},
        {kCount01 * 31249, 0},
        {kCount01 * 31250, 31249},  // reloaded
        {kCount01 * 31250 + kCount01 * 7, 31242},
    };
    for (auto [at, expect] : cases) {
        run_to(start + at);
        EXPECT_EQ(r(PwmTimers::TCNTO0), expect) << "at +" << at << " ns";
    }
}

TEST_F(PwmTest, Timer2CountsAt2560NsWithIrq12AtEachReload) {
    w(PwmTimers::TCFG1, 0x233u);
    w(PwmTimers::TCNTB2, 180);
    w(PwmTimers::TCMPB2, 0);
    // Timer 2 has bits 12-15 of TCON: 0xA000 is auto-reload and manual update; the next write
    // swaps the update for the start bit.
    w(PwmTimers::TCON, r(PwmTimers::TCON) | 0xA000u);
    w(PwmTimers::TCON, (r(PwmTimers::TCON) & ~0x2000u) | 0x1000u);
    const Time t0 = q.now();
    std::vector<Time> reloads;
    soc.pwm.on_reload = [&](unsigned n) {
        if (n == 2) {
            EXPECT_TRUE(soc.intc.pending(12));
            soc.intc.clear(12);
            reloads.push_back(q.now());
        }
    };
    run_to(t0 + nanoseconds(2560) * 100 + 1);
    EXPECT_EQ(r(PwmTimers::TCNTO2), 80u);
    run_to(t0 + microseconds(463) + nanoseconds(360));  // 181 counts of 2.56 us
    ASSERT_EQ(reloads.size(), 1u);
    EXPECT_EQ(reloads[0], t0 + nanoseconds(463360));
    EXPECT_EQ(r(PwmTimers::TCNTO2), 180u);
    // A new count in the buffer takes effect at the next reload only.
    w(PwmTimers::TCNTB2, 227);
    // The running period keeps its 181 counts; the one after it has 227 + 1 counts of 2560 ns, or
    // 583680 ns.
    run_to(t0 + 2 * nanoseconds(463360));
    EXPECT_EQ(reloads.size(), 2u);
    run_to(t0 + 2 * nanoseconds(463360) + nanoseconds(583680));
    EXPECT_EQ(reloads.size(), 3u);
    EXPECT_EQ(reloads[2] - reloads[1], nanoseconds(583680));
}

TEST_F(PwmTest, InvertedOutputIsALowPulseOfComparePlusOneCountsAtTheEndOfThePeriod) {
    route_timers_to_pins();
    start_01(31249, 124);
    EXPECT_EQ(soc.gpio.level(kGpb0), 1);
    run_to(start + milliseconds(30));
    const auto e = edges(kGpb0, start);
    ASSERT_EQ(e.size(), 6u);
    for (int p = 0; p < 3; ++p) {
        const Time reload = start + static_cast<Time>(p + 1) * milliseconds(10);
        // The output falls when the down-count reaches 124 and stays low for the counts 124 to 0:
        // 125 counts, or 40 us.
        EXPECT_EQ(e[2 * p].time, reload - 125 * kCount01);
        EXPECT_EQ(e[2 * p].level, 0);
        EXPECT_EQ(e[2 * p + 1].time, reload);
        EXPECT_EQ(e[2 * p + 1].level, 1);
    }
    EXPECT_EQ(edges(kGpb1, start).size(), 6u);
}

TEST_F(PwmTest, WithoutInverterTheFirstLevelIsLow) {
    route_timers_to_pins();
    // The period is 100 counts. The down-count gets from 99 to 9 after 90 of them, and the output
    // is then high for the last 10.
    start_01(99, 9, false);
    EXPECT_EQ(soc.gpio.level(kGpb0), 0);
    run_to(start + kCount01 * 90 - 1);
    EXPECT_EQ(soc.gpio.level(kGpb0), 0);
    run_to(start + kCount01 * 90);  // the down-count reaches 9
    EXPECT_EQ(soc.gpio.level(kGpb0), 1);
    run_to(start + kCount01 * 100 - 1);
    EXPECT_EQ(soc.gpio.level(kGpb0), 1);
    run_to(start + kCount01 * 100);
    EXPECT_EQ(soc.gpio.level(kGpb0), 0);
}

TEST_F(PwmTest, CompareEqualToCountHoldsTheFirstLevelAllPeriod) {
    route_timers_to_pins();
    start_01(31249, 31249);
    run_to(start + milliseconds(100));
    EXPECT_TRUE(edges(kGpb0, start).empty());
    EXPECT_EQ(soc.gpio.level(kGpb0), 1);
    // Only a buffer change, taken at a reload, brings a pulse.
    w(PwmTimers::TCMPB0, 124);
    // The reload at 100 ms had already run when the compare was written, so the new value is taken
    // at 110 ms and the first pulse starts 40 us before 120 ms.
    run_to(start + milliseconds(110) - 125 * kCount01);
    EXPECT_EQ(soc.gpio.level(kGpb0), 1);  // this period was taken with the old compare
    run_to(start + milliseconds(120) - 125 * kCount01);
    EXPECT_EQ(soc.gpio.level(kGpb0), 0);
}

TEST_F(PwmTest, BuffersAreTakenAtTheReloadNotWhenWritten) {
    start_01(31249, 31249);
    std::vector<Time> reloads;
    soc.pwm.on_reload = [&](unsigned n) {
        if (n == 0) reloads.push_back(q.now());
    };
    run_to(start + milliseconds(5));
    w(PwmTimers::TCNTB0, 999);
    EXPECT_EQ(r(PwmTimers::TCNTB0), 999u);
    // The first period still ends at 10 ms; the next has 999 + 1 counts, or 320 us.
    run_to(start + milliseconds(10) + 999 * kCount01 + kCount01);
    ASSERT_EQ(reloads.size(), 2u);
    EXPECT_EQ(reloads[0], start + milliseconds(10));
    EXPECT_EQ(reloads[1] - reloads[0], 1000 * kCount01);
}

TEST_F(PwmTest, PlainOutputFunctionShowsTheLatch) {
    start_01(31249, 124);
    const std::uint32_t con = soc.bus.read(kGpbcon);
    // Function 1 makes both pins plain outputs, and the write below sets their latch to 0. The
    // timers run on without reaching the pins.
    soc.bus.write(kGpbcon, (con & ~0xFu) | 0x5u);
    soc.bus.write(0xF6000014u, 0);
    run_to(start + milliseconds(30));
    EXPECT_TRUE(edges(kGpb0, start).empty());
    EXPECT_EQ(soc.gpio.level(kGpb0), 0);
    route_timers_to_pins();
    EXPECT_EQ(soc.gpio.level(kGpb0), 1);  // the timer's idle level
}

TEST_F(PwmTest, StoppingHoldsTheCountAndRestartingGoesOn) {
    start_01(31249, 31249);
    run_to(start + kCount01 * 100);
    // Clears both start bits after 100 counts, so the held count is 31249 - 100 = 31149.
    w(PwmTimers::TCON, r(PwmTimers::TCON) & ~0x0101u);
    run_to(start + milliseconds(50));
    EXPECT_EQ(r(PwmTimers::TCNTO0), 31149u);
    EXPECT_EQ(soc.pwm.reloads(0), 0u);
    // Starts timer 0 without a manual update, which would load the full count again. From 31149 it
    // takes 31150 counts to the reload.
    w(PwmTimers::TCON, r(PwmTimers::TCON) | 0x0001u);
    const Time resumed = q.now();
    run_to(resumed + kCount01 * 31150);
    EXPECT_EQ(soc.pwm.reloads(0), 1u);
    EXPECT_EQ(soc.pwm.reloads(1), 0u);  // timer 1 stays stopped
}

TEST_F(PwmTest, OneEventPerReloadAndCompareNeverPerCount) {
    route_timers_to_pins();
    start_01(31249, 124);
    w(PwmTimers::TCNTB2, 180);
    w(PwmTimers::TCON, r(PwmTimers::TCON) | 0xA000u);
    w(PwmTimers::TCON, (r(PwmTimers::TCON) & ~0x2000u) | 0x1000u);
    // The hundredth reloads of timers 0 and 1 fall exactly at one second and are included. Timer 2
    // fits 2158 whole periods of 463360 ns.
    const int events = run_to(start + seconds(1));
    // Timers 0 and 1: 100 reloads and 100 compare edges each; timer 2: 2158
    // reloads and no compare events while GPB2 is not routed to it.
    EXPECT_EQ(events, 100 + 100 + 100 + 100 + 2158);
    EXPECT_EQ(soc.pwm.reloads(2), 2158u);
}

TEST_F(PwmTest, TheKernelsTimersAreNotTheModulesToChange) {
    w(PwmTimers::TCON, 0x0101u);  // drops timer 4's start and auto-reload
    w(PwmTimers::TCFG0, 0);
    w(PwmTimers::TCNTB4, 1);
    ASSERT_EQ(diagnostics.errors().size(), 3u);
    for (const sim::Diagnostic &d : diagnostics.errors()) EXPECT_EQ(d.model, "PWM") << d.text;
    // Tells TearDown that these three errors, one for each write, were meant.
    expected_errors = 3;
}

}  // namespace
