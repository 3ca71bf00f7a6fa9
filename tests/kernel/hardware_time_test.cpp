// Hardware keeps its own time while the CPU busy-waits or accesses
// registers: a line set at a time inside such a wait changes then (level,
// history, edge latch, what a register read returns); only the taking of
// the interrupt waits for a point where the CPU can take it.
#include <algorithm>
#include <random>
#include <vector>

#include "busy_mix.h"
#include "platform/regs.h"
#include "support/fixture.h"

namespace {

using namespace tz2test;
using sim::PinId;
using sim::Time;

const PinId kGpf2{5, 2};  // EINT2, IRQ 2, both edges below
const PinId kGpf6{5, 6};  // an input the module leaves alone

std::vector<Time> g_taken;
void note_handler(int, void *, pt_regs *) { g_taken.push_back(sim::Kernel::get().now()); }

class HardwareTime : public TerminalTest {
  protected:
    void SetUp() override {
        TerminalTest::SetUp();
        g_taken.clear();
        t().soc().gpio.drive(kGpf6, 0);
        ASSERT_TRUE(t().run_in_kernel([] {
            ASSERT_EQ(set_external_irq(2, 6, 0), 0);
            ASSERT_EQ(request_irq(2, note_handler, SA_INTERRUPT, "test", nullptr), 0);
        }));
    }
    void TearDown() override {
        t().run_in_kernel([] { free_irq(2, nullptr); });
        TerminalTest::TearDown();
    }
    // Both lines at once: GPF2 interrupts, GPF6 is read.
    void toggle() {
        for (PinId pin : {kGpf2, kGpf6}) t().soc().gpio.drive(pin, t().soc().gpio.level(pin) ? 0 : 1);
    }
    Time last_change(PinId pin) const { return term->soc().gpio.history(pin).back().time; }
};

TEST_F(HardwareTime, LineSetByTheCallerInsideABusyWaitChangesThenAndInterruptsAtOnce) {
    const Time start = t().now();
    Time ended = 0;
    t().kernel().spawn(sim::TaskKind::Loader, "busy", 0, [&] {
        udelay(100);
        ended = sim::Kernel::get().now();
    });
    t().run_for(microseconds(30));
    ASSERT_EQ(t().now(), start + microseconds(30)) << "the run ran past its end";
    toggle();
    t().run_for(microseconds(200));
    EXPECT_EQ(last_change(kGpf2), start + microseconds(30));
    EXPECT_THAT(g_taken, ::testing::ElementsAre(start + microseconds(30)));
    EXPECT_EQ(ended, start + microseconds(100));
}

// A run of register reads, 100 ns each, with the line changed 50 ns into
// the 501st: by the caller between two runs, or by a hardware event.
class DuringRegisterReads : public HardwareTime, public ::testing::WithParamInterface<bool> {};

TEST_P(DuringRegisterReads, LineChangesAtItsTimeAndTheInterruptWaitsForTheAccessToEnd) {
    const bool by_event = GetParam();
    const Time start = t().now();
    const Time at = start + microseconds(50) + nanoseconds(50);
    const int before = t().soc().gpio.level(kGpf6);
    std::vector<std::pair<Time, int>> reads;
    t().kernel().spawn(sim::TaskKind::Loader, "reader", 0, [&] {
        for (int i = 0; i < 1000; ++i) {
            const int level = (readl(regs::GPFDAT) >> 6) & 1;
            reads.emplace_back(sim::Kernel::get().now(), level);
        }
    });
    if (by_event) {
        t().events().schedule_at(at, [this] { toggle(); });
    } else {
        t().run_for(at - start);
        ASSERT_EQ(t().now(), at) << "the run ran past its end";
        toggle();
    }
    t().run_for(microseconds(200));
    EXPECT_EQ(last_change(kGpf2), at);
    EXPECT_EQ(last_change(kGpf6), at);
    const Time access_end = start + microseconds(50) + nanoseconds(100);
    EXPECT_THAT(g_taken, ::testing::ElementsAre(access_end));
    ASSERT_EQ(reads.size(), 1000u);
    for (const auto &[when, level] : reads)
        EXPECT_EQ(level, when < at ? before : 1 - before) << "read at " << when;
}

INSTANTIATE_TEST_SUITE_P(Source, DuringRegisterReads, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "ByAnEvent" : "ByTheCaller"; });

// On a busy terminal (keypad passes and their I2C waits, cards, the
// intercom), a line set between runs of random length changes at the run's
// end, every time.
TEST(HardwareTimeBusy, LinesSetBetweenRunsChangeAtTheRunsEnd) {
    sim::Terminal::Options o;
    o.seed = 7;
    sim::Terminal t(o);
    sim::BusyMix mix(t, false);
    ASSERT_TRUE(mix.start());
    std::mt19937_64 rng(11);
    int late = 0, sets = 0;
    Time worst = 0;
    for (int level = 1 - t.soc().gpio.level(kGpf6); t.now() < sim::seconds(4); level ^= 1) {
        const Time want = t.now() + microseconds(1 + static_cast<std::int64_t>(rng() % 1500));
        mix.run_for(want - t.now());
        t.soc().gpio.drive(kGpf6, level);
        const Time got = t.soc().gpio.history(kGpf6).back().time;
        ++sets;
        if (got != want) ++late;
        worst = std::max(worst, got - want);
    }
    mix.stop();
    EXPECT_EQ(late, 0) << late << " of " << sets << " sets late, the worst by " << worst << " ns";
    EXPECT_THAT(t.errors(), ::testing::IsEmpty());
}

}  // namespace
