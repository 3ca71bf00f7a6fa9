// What load and unload do for the I/O tick: IRQ 10 before the timers, the
// timer programming, and an unload that stops the timers and frees the line.
#include <vector>

#include "platform/regs.h"
#include "support/fixture.h"

namespace {

using namespace tz2test;

class TimerLoadTest : public TerminalTest {
  protected:
    std::uint32_t reg(unsigned long addr) {
        return t().soc().bus.read(static_cast<std::uint32_t>(addr));
    }
};

TEST_F(TimerLoadTest, LoadInstallsTheTickAndStartsTheThreeTimers) {
    ASSERT_EQ(t().load(), 0);
    const sim::IrqLine &line = t().kernel().irq_line(10);
    EXPECT_TRUE(line.requested);
    EXPECT_EQ(line.name, "IO Timer INT");
    EXPECT_EQ(line.flags, static_cast<unsigned long>(SA_INTERRUPT));
    // Before the first tick has rewritten the buffers.
    EXPECT_EQ(reg(regs::TCFG1) & 0xFFFu, 0x233u);
    EXPECT_EQ(reg(regs::TCNTB0), 31249u);
    EXPECT_EQ(reg(regs::TCNTB1), 31249u);
    EXPECT_EQ(reg(regs::TCMPB0), 31249u);  // idle: no pulse in the first periods
    EXPECT_EQ(reg(regs::TCMPB1), 31249u);
    EXPECT_EQ(reg(regs::TCNTB2), 180u);
    EXPECT_EQ(reg(regs::TCMPB2), 0u);
    const std::uint32_t tcon = reg(regs::TCON);
    for (unsigned bit : {0u, 2u, 3u, 8u, 10u, 11u, 12u, 15u})
        EXPECT_TRUE((tcon >> bit) & 1u) << bit;
    for (unsigned bit : {1u, 9u, 13u, 14u}) EXPECT_FALSE((tcon >> bit) & 1u) << bit;
    EXPECT_EQ(tcon & 0x00700000u, 0x00500000u);  // the kernel's timer 4 untouched
    // Timers 0 and 1 in step; timer 2 at its own rate.
    EXPECT_EQ(t().soc().pwm.period_start(0), t().soc().pwm.period_start(1));
    t().run_for(seconds(1));
    EXPECT_EQ(line.count, 100u);
    EXPECT_EQ(t().soc().pwm.reloads(1), 100u);
    EXPECT_EQ(t().soc().pwm.reloads(2), 2158u);
}

TEST_F(TimerLoadTest, UnloadStopsTheTimersAndFreesTheTick) {
    ASSERT_EQ(t().load(), 0);
    t().run_for(milliseconds(55));
    ASSERT_EQ(t().unload(), 0);
    EXPECT_FALSE(t().kernel().irq_line(10).requested);
    EXPECT_TRUE(t().kernel().loader().last_leaks().empty());
    for (unsigned n = 0; n < 3; ++n) EXPECT_FALSE(t().soc().pwm.counting(n)) << n;
    EXPECT_EQ(reg(regs::TCON) & 0x00700000u, 0x00500000u);
    // A timer 0 still running at 10 ms would add about 100 reloads in the next second.
    const auto reloads = t().soc().pwm.reloads(0);
    t().run_for(seconds(1));
    EXPECT_EQ(t().soc().pwm.reloads(0), reloads);
}

TEST_F(TimerLoadTest, EachLoadStartsFromTheInitialTiming) {
    ASSERT_EQ(t().load(), 0);
    sim::Process &p = t().spawn(0);
    const int fd = p.open();
    ASSERT_EQ(p.ioctl(fd, 0x89F2, (2000u << 16) | 100u), 0);
    t().run_for(milliseconds(30));
    EXPECT_EQ(reg(regs::TCNTB0), 6249u);
    p.close(fd);
    ASSERT_EQ(t().unload(), 0);
    ASSERT_EQ(t().load(), 0);
    EXPECT_EQ(reg(regs::TCNTB0), 31249u);
    EXPECT_EQ(module_global<int>("s_wiegand_pulse_period"), 31249);
}

// Wiegand output switched on at once after the load: the lines idle from the
// first period on, so a controller on them sees nothing.
class OutputOnAfterLoad : public TimerLoadTest, public ::testing::WithParamInterface<int> {};

TEST_P(OutputOnAfterLoad, PutsNoPulseOnTheLines) {
    ASSERT_EQ(t().load(), 0);
    const sim::Time loaded = t().now();
    sim::Process &p = t().spawn(0);
    const int fd = p.open();
    t().run_for(loaded + milliseconds(GetParam()) - t().now());
    ASSERT_EQ(p.write(fd, "F"), 1);
    t().run_for(milliseconds(100));
    for (const char *line : {"WIEG_OUT_D0", "WIEG_OUT_D1"}) {
        // Only the step from the plain output's 0 to the timer output's idle high.
        std::vector<sim::LevelChange> changes;
        for (const auto &c : t().levels(line).entries())
            if (c.time >= loaded) changes.push_back(c);
        ASSERT_EQ(changes.size(), 1u) << line << ": a pulse at " << changes.back().time;
        EXPECT_EQ(changes[0].level, 1) << line;
    }
    const sim::WiegandReceiver &rx = t().board().wiegand_receiver;
    EXPECT_TRUE(rx.armed());
    EXPECT_TRUE(rx.frames().empty());
    EXPECT_TRUE(rx.pulses().empty());
    p.close(fd);
}

INSTANTIATE_TEST_SUITE_P(Load, OutputOnAfterLoad,
                         ::testing::Values(0, 1, 5, 9, 10, 11, 15, 19, 20, 21, 25, 30),
                         [](const auto &info) { return "At" + std::to_string(info.param) + "ms"; });

TEST_F(TimerLoadTest, AFailedTickRequestIsLoggedAndLeavesNothing) {
    t().kernel().faults.request_irq[10] = -EBUSY;
    EXPECT_EQ(t().load(), -EBUSY);
    EXPECT_EQ(t().log_count("timer request_irq error\n"), 1u);
    EXPECT_FALSE(t().loaded());
    EXPECT_EQ(t().kernel().vfs().node("tzkeypad"), nullptr);
    EXPECT_FALSE(t().soc().pwm.counting(0));
}

TEST_F(TimerLoadTest, AFailedDeviceRegistrationFreesTheTickAndStartsNoTimer) {
    // The tick's line must be free again after this failure, and neither timer checked may be
    // counting.
    t().kernel().faults.register_chrdev = -EBUSY;
    EXPECT_EQ(t().load(), -EBUSY);
    EXPECT_FALSE(t().kernel().irq_line(10).requested);
    EXPECT_FALSE(t().soc().pwm.counting(0));
    EXPECT_FALSE(t().soc().pwm.counting(2));
}

}  // namespace
