// The race finder on the read path: two readers wait; an input change wakes
// both, one takes the event and the other goes back to sleep; a second
// change comes while it does. Without set_current_state's barrier the
// compiler tests the slot before storing the task state, and a change that
// comes between the two is lost; with the barrier no boundary loses it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "board/board.h"
#include "cpu/race_finder.h"
#include "kernel/kernel.h"
#include "platform/regs.h"
#include "soc/s3c2410.h"

namespace {

using sim::milliseconds;

sim::RaceScenario two_readers(const std::string &object) {
    sim::RaceScenario s;
    s.object = object;
    s.window = "tzkey_read";
    // The second change: off hook, seen by the I/O tick.
    s.inject = sim::race::io_tick([](sim::Terminal &t) { t.board().hook.set_level(0); });
    s.run = [](sim::Terminal &t, sim::RaceControl &control, sim::RaceObservation &obs) {
        sim::Process &a = t.spawn(0, "a");
        sim::Process &b = t.spawn(0, "b");
        const int fa = a.open(), fb = b.open();
        auto ra = a.start_read(fa, 1);
        auto rb = b.start_read(fb, 1);
        t.run_for(milliseconds(5));
        // The first change (a digital input) wakes both readers.
        t.board().xin0.set_level(1);
        // Once one reader has the first event (the slot holds one event: a
        // second before it is taken replaces it, by design).
        control.begin_when([ra, rb] { return ra->done || rb->done; });
        t.run_for(milliseconds(15));
        control.natural();
        t.run_for(milliseconds(30));
        // What was read, in the order the reads returned.
        std::vector<std::shared_ptr<sim::Call>> calls{ra, rb};
        std::stable_sort(calls.begin(), calls.end(), [](const auto &x, const auto &y) {
            return x->done && (!y->done || x->finished < y->finished);
        });
        for (const auto &c : calls)
            if (c->done && c->result > 0) obs.events += c->data;
    };
    return s;
}

TEST(RaceFinder, FindsTheLostWakeOfTheReadPathWithoutTheBarrier) {
    sim::RaceFinder finder(two_readers(TZ2_NO_BARRIER_OBJECT));
    const sim::RaceReport r = finder.every_boundary();
    ASSERT_EQ(r.undisturbed.events.size(), 2u) << r.text();
    EXPECT_THAT(r.undisturbed.broken, ::testing::IsEmpty());
    ASSERT_FALSE(r.findings.empty()) << r.text();
    for (const sim::RaceRun &f : r.findings) {
        EXPECT_EQ(f.observed.events, r.undisturbed.events.substr(0, 1)) << r.text();
        EXPECT_THAT(f.observed.broken,
                    ::testing::Contains("an event is stored and a reader sleeps"));
        EXPECT_THAT(f.where, ::testing::StartsWith("tzkey_read(")) << r.text();
    }
}

TEST(RaceFinder, FindsNothingOnTheShippedReadPath) {
    sim::RaceFinder finder(two_readers(""));
    const sim::RaceReport r = finder.every_boundary();
    EXPECT_EQ(r.undisturbed.events.size(), 2u) << r.text();
    EXPECT_GE(r.boundaries, 10u) << "the second reader's way back to sleep";
    EXPECT_EQ(r.runs, r.boundaries);
    EXPECT_THAT(r.findings, ::testing::IsEmpty()) << r.text();
}

// Boundaries drawn per seed: the same seed, the same runs; each finding is
// one the exhaustive search has at that boundary.
TEST(RaceFinder, RandomBoundariesRepeatPerSeed) {
    sim::RaceFinder finder(two_readers(TZ2_NO_BARRIER_OBJECT));
    const sim::RaceReport all = finder.every_boundary();
    const sim::RaceReport a = finder.random_boundaries(3, 8), b = finder.random_boundaries(3, 8);
    EXPECT_EQ(a.runs, 8u);
    EXPECT_EQ(a.text(), b.text());
    for (const sim::RaceRun &f : a.findings) {
        bool known = false;
        for (const sim::RaceRun &g : all.findings) known |= g.boundary == f.boundary && g.pc == f.pc;
        EXPECT_TRUE(known) << f.boundary;
    }
}

// The injections themselves. The expander's /INT is EINT16 (IRQ 44); the
// I/O tick injected mid-frame is timer 0 counting out early, in place of
// the reload that was due: no tick is added, so no output bit is skipped.
TEST(RaceInjections, KeypadIntRequestsTheExpandersLine) {
    sim::Terminal t;
    const auto line = [](unsigned irq) { return std::uint64_t{1} << irq; };
    ASSERT_EQ(t.soc().pending_irq(line(regs::IRQ_EINT16)), -1);
    sim::race::keypad_int()(t);
    EXPECT_EQ(t.soc().pending_irq(line(regs::IRQ_EINT16)), static_cast<int>(regs::IRQ_EINT16));
    EXPECT_EQ(t.soc().pending_irq(line(regs::IRQ_EINT2)), -1) << "the intercom's data line";
}

TEST(RaceInjections, AnIoTickMidFrameTakesTheDueTicksPlaceAndEveryBitIsSent) {
    sim::Terminal::Options o;
    o.cpu = sim::Terminal::Cpu::Arm;
    sim::Terminal t(o);
    ASSERT_EQ(t.load(), 0);
    sim::Process &app = t.spawn(0, "app");
    const int fd = app.open();
    t.run_for(milliseconds(25));
    ASSERT_EQ(app.write(fd, "F"), 1);
    t.run_for(milliseconds(5));
    ASSERT_EQ(app.write(fd, "+_++_+\n"), 7);
    t.run_for(milliseconds(25));
    const std::uint64_t reloads = t.soc().pwm.reloads(0);
    const sim::Time due = t.soc().pwm.period_start(0) +
                          (t.soc().pwm.live_count(0) + 1) * t.soc().pwm.count_period(0);
    sim::race::io_tick([](sim::Terminal &) {})(t);
    EXPECT_EQ(t.soc().pwm.reloads(0), reloads + 1);
    EXPECT_EQ(t.soc().pwm.period_start(0), t.now());
    t.run_until([&] { return t.now() >= due; }, milliseconds(20));
    EXPECT_EQ(t.soc().pwm.reloads(0), reloads + 1) << "the tick that was due came as well";
    t.run_for(milliseconds(200));
    const auto &frames = t.board().wiegand_receiver.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bits, "+_++_+");
    EXPECT_EQ(app.close(fd), 0);
    EXPECT_EQ(t.unload(), 0);
    EXPECT_THAT(t.errors(), ::testing::IsEmpty());
}

}  // namespace
