// What the load sets up for the edge lines, the intercom timer and the two
// tasklets, what the unload takes down, and the failing loads.
#include <string>
#include <tuple>

#include "support/fixture.h"

namespace {

using namespace tz2test;

class EdgeLinesLoadTest : public ProbeTest {
  protected:
    const sim::IrqLine &line(unsigned irq) { return t().kernel().irq_line(irq); }
    tasklet_struct *tasklet(const char *name) { return &module_global<tasklet_struct>(name); }
};

TEST_F(EdgeLinesLoadTest, LoadInstallsTheHandlersTriggersAndTasklets) {
    ASSERT_EQ(t().load(), 0);
    const std::tuple<unsigned, const char *> lines[] = {
        {45, "XIN0 INT"}, {46, "XIN1 INT"}, {2, "ITC data INT"}, {12, "Intercom Timer INT"}};
    for (const auto &[irq, name] : lines) {
        SCOPED_TRACE(irq);
        EXPECT_TRUE(line(irq).requested);
        EXPECT_EQ(line(irq).name, name);
        EXPECT_EQ(line(irq).flags, static_cast<unsigned long>(SA_INTERRUPT));
        EXPECT_EQ(line(irq).dev_id, nullptr);
        EXPECT_TRUE(line(irq).enabled);
    }
    // Rising edges for the Wiegand lines, both edges for the intercom line.
    EXPECT_EQ(t().soc().gpio.trigger(17), 4u);
    EXPECT_EQ(t().soc().gpio.trigger(18), 4u);
    EXPECT_EQ(t().soc().gpio.trigger(2), 6u);
    ASSERT_NE(tasklet("itc_tasklet"), nullptr);
    ASSERT_NE(tasklet("wieg_in_tasklet"), nullptr);
    EXPECT_EQ(tasklet("itc_tasklet")->count, 0);
    EXPECT_EQ(tasklet("wieg_in_tasklet")->count, 0);
    // Timer 2 runs and its tick is taken.
    t().run_for(milliseconds(10));
    EXPECT_GT(line(12).count, 20u);

    ASSERT_EQ(t().unload(), 0);
    EXPECT_TRUE(t().kernel().loader().last_leaks().empty());
    for (const auto &[irq, name] : lines) EXPECT_FALSE(line(irq).requested) << irq;
    EXPECT_FALSE(t().soc().pwm.counting(2));
}

TEST_F(EdgeLinesLoadTest, LoadsAgainAfterAnUnload) {
    ASSERT_EQ(t().load(), 0);
    ASSERT_EQ(t().unload(), 0);
    ASSERT_EQ(t().load(), 0);
    EXPECT_EQ(module_global<unsigned short>("itc_timer_count") % 180, 0);
    EXPECT_EQ(tasklet("itc_tasklet")->count, 0);
    EXPECT_TRUE(line(45).requested);
}

// A failing group logs its line once, returns its result and leaves nothing
// behind (the loader's leak check runs on every failed load).
struct FailCase {
    const char *name;
    bool trigger;  // set_external_irq, else request_irq
    int irq;
    const char *log;
};

void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }

class FailingLoad : public EdgeLinesLoadTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FailingLoad, LogsOnceReturnsTheErrorAndUndoesItself) {
    const FailCase &c = GetParam();
    if (c.trigger)
        t().kernel().faults.set_external_irq[c.irq] = -EINVAL;
    else
        t().kernel().faults.request_irq[static_cast<unsigned>(c.irq)] = -EBUSY;
    const int result = t().load();
    EXPECT_EQ(result, c.trigger ? -EINVAL : -EBUSY);
    EXPECT_EQ(t().log_count(c.log), 1u);
    EXPECT_FALSE(t().loaded());
    EXPECT_TRUE(t().kernel().loader().last_leaks().empty());
    for (unsigned irq : {2u, 10u, 12u, 45u, 46u}) EXPECT_FALSE(line(irq).requested) << irq;
    EXPECT_EQ(t().kernel().vfs().node("tzkeypad"), nullptr);
    EXPECT_FALSE(t().soc().pwm.counting(2));
    if (c.trigger) {
        // The other trigger settings are still made.
        const std::tuple<int, unsigned, unsigned> triggers[] = {
            {45, 17, 4}, {46, 18, 4}, {2, 2, 6}};
        for (const auto &[irq, eint, code] : triggers) {
            if (irq != c.irq) {
                EXPECT_EQ(t().soc().gpio.trigger(eint), code) << irq;
            }
        }
    }
    // Nothing of it sticks: the next load works.
    t().kernel().faults = {};
    EXPECT_EQ(t().load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Load, FailingLoad,
    ::testing::Values(FailCase{"Trigger45", true, 45, "set_external_irq error\n"},
                      FailCase{"Trigger2", true, 2, "set_external_irq error\n"},
                      FailCase{"Request46", false, 46, "request_irq error\n"},
                      FailCase{"Request2", false, 2, "request_irq error\n"},
                      FailCase{"RequestTimer12", false, 12, "timer request_irq error\n"},
                      FailCase{"RequestTimer10", false, 10, "timer request_irq error\n"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
