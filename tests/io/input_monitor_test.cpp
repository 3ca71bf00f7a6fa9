// The I/O tick's input monitor, seen by a reader of the node while the board
// switches change: hook, digital inputs, tamper and bracket tamper.
#include "io/io_fixture.h"

namespace {

using namespace tz2test;
using sim::Time;

// Events are gathered only while run() is executing, so a test changes a switch, runs for a while
// and then looks at the text so far.
class InputMonitorTest : public IoTest {
  protected:
    sim::Board &board() { return t().board(); }
    // Whole timer-0 periods between two event times.
    static long ticks_between(const Event &a, const Event &b) {
        // Adding half a period rounds to the nearest whole tick, so a small delay in delivery does
        // not matter: 1010.04 ms still gives 101.
        return static_cast<long>((b.time - a.time + kTick / 2) / kTick);
    }
};

TEST_F(InputMonitorTest, QuietBoardGivesNoEvents) {
    run(milliseconds(500));
    EXPECT_EQ(event_text(), "");
    // 500 ms hold about 50 periods; one fewer is accepted, as the run need not start on a period
    // boundary. The check proves that the monitor ran and had nothing to say.
    EXPECT_GE(ticks(), 49u);
}

TEST_F(InputMonitorTest, HookHeldLowGivesOneHAndItsReleaseOneh) {
    run(milliseconds(50));
    board().hook.set_level(0);
    run(milliseconds(500));
    EXPECT_EQ(event_text(), "H");
    board().hook.set_level(1);
    run(milliseconds(500));
    EXPECT_EQ(event_text(), "Hh");
}

TEST_F(InputMonitorTest, ChangesBetweenTwoTicksComeOutOnePerTickInDutyOrder) {
    // Starting 5 ms into a period puts all four changes between the same two ticks.
    run_to_next_period(milliseconds(5));
    const Time next_tick = last_reload() + kTick;
    // The switches change in the reverse of the expected order, so "HXYT" must come from the
    // monitor's own sequence and not from the order of arrival.
    board().tamper.set_level(1);
    board().xin1.set_level(1);
    board().xin0.set_level(1);
    board().hook.set_level(0);
    run(milliseconds(100));
    ASSERT_EQ(event_text(), "HXYT");
    for (std::size_t i = 1; i < events.size(); ++i)
        EXPECT_EQ(ticks_between(events[i - 1], events[i]), 1) << i;
    EXPECT_GE(events[0].time, next_tick);  // the first tick after the change
    EXPECT_LT(events[0].time - next_tick, microseconds(100));
}

TEST_F(InputMonitorTest, DigitalInputsReportBothWays) {
    board().xin0.set_level(1);
    run(milliseconds(50));
    board().xin0.set_level(0);
    // Both lines change at once here; "x" comes before "Y" because the monitor looks at xin0
    // first.
    board().xin1.set_level(1);
    run(milliseconds(50));
    board().xin1.set_level(0);
    run(milliseconds(50));
    EXPECT_EQ(event_text(), "XxYy");
}

TEST_F(InputMonitorTest, DiffModeReportsTamperOnlyOnChange) {
    board().tamper.set_level(1);
    // Nearly three times the poll mode's repeat interval, so a repeat in this mode would show.
    run(seconds(3));
    EXPECT_EQ(event_text(), "T");
    board().tamper.set_level(0);
    run(seconds(3));
    EXPECT_EQ(event_text(), "Tt");
}

TEST_F(InputMonitorTest, PollModeRepeatsAfterMoreThan100JiffiesNeverAtExactly100) {
    ASSERT_EQ(write("t"), 1);
    board().tamper.set_level(1);
    // The change is reported within a tick and the repeats follow about 1.01, 2.02, 3.03 and 4.04
    // s later, so 4.1 s hold five events. The interval is 101 ticks because exactly 100 is not yet
    // enough.
    run(seconds(4) + milliseconds(100));
    const auto t_events = events_of('T');
    ASSERT_EQ(t_events.size(), 5u);  // the change, then every 101 ticks
    for (std::size_t i = 1; i < t_events.size(); ++i)
        EXPECT_EQ(ticks_between(t_events[i - 1], t_events[i]), 101);
    EXPECT_EQ(event_text(), "TTTTT");
    // Held inactive, "t" repeats the same way.
    board().tamper.set_level(0);
    run(seconds(3) + milliseconds(100));
    const auto idle = events_of('t');
    ASSERT_EQ(idle.size(), 4u);  // the change and three repeats
    for (std::size_t i = 1; i < idle.size(); ++i)
        EXPECT_EQ(ticks_between(idle[i - 1], idle[i]), 101);
}

TEST_F(InputMonitorTest, OpenRestartsTheRepeatInterval) {
    ASSERT_EQ(write("t"), 1);
    run(seconds(3));
    auto idle = events_of('t');
    ASSERT_GE(idle.size(), 2u);
    // Half-way to the next repeat another process opens the node.
    run(idle.back().time + milliseconds(500) - t().now());
    sim::Process &other = t().spawn(0, "other");
    const Time opened = t().now();
    const int fd = other.open();
    ASSERT_GE(fd, 0);
    // The number of events so far is also the index of the first one to come after the open.
    const std::size_t before = events_of('t').size();
    run(seconds(2));
    idle = events_of('t');
    ASSERT_GT(idle.size(), before);
    const Time gap = idle[before].time - opened;
    // Without the restart the next repeat would come about 510 ms after the open, as 500 of its
    // 1010 ms had already passed.
    EXPECT_GT(gap, milliseconds(1000));
    EXPECT_LE(gap, milliseconds(1020));
    // The fixture's own clean-up closes only the writer's and reader's descriptors.
    other.close(fd);
}

TEST_F(InputMonitorTest, SwitchingToPollModeLateReportsTheStateAtTheNextTick) {
    board().tamper.set_level(1);
    // Longer than the repeat interval, so the last report is already old enough when poll mode
    // starts, and a repeat is due at once.
    run(seconds(2));
    ASSERT_EQ(event_text(), "T");
    ASSERT_EQ(write("t"), 1);
    // When the write was made: at 2 s the keypad thread's timeout pass holds
    // the CPU in its I2C wait for a few microseconds.
    const Time written = t().now();
    run(milliseconds(15));
    ASSERT_EQ(event_text(), "TT");
    EXPECT_LE(events.back().time - written, kTick);
}

TEST_F(InputMonitorTest, BracketTamperCountsOnlyWhileEnabledAndTheMainSwitchWins) {
    // The bracket switch is active when low, the main tamper switch when high.
    board().bracket_tamper.set_level(0);
    run(milliseconds(50));
    EXPECT_EQ(event_text(), "T");
    ASSERT_EQ(write("z"), 1);
    EXPECT_EQ(t().log_count("Bracket Tamper disabled\n"), 1u);
    run(milliseconds(50));
    EXPECT_EQ(event_text(), "Tt");
    ASSERT_EQ(write("Z"), 1);
    run(milliseconds(50));
    EXPECT_EQ(event_text(), "TtT");
    // With the main switch open, the bracket and its setting do not matter.
    board().tamper.set_level(1);
    ASSERT_EQ(write("z"), 1);
    board().bracket_tamper.set_level(1);
    run(milliseconds(50));
    ASSERT_EQ(write("Z"), 1);
    run(milliseconds(50));
    EXPECT_EQ(event_text(), "TtT");
    // The bracket went back to 1 above, so closing the main switch leaves nothing active and "t"
    // follows.
    board().tamper.set_level(0);
    run(milliseconds(50));
    EXPECT_EQ(event_text(), "TtTt");
}

TEST_F(InputMonitorTest, NoDigitalInputEventsWhileWiegandInputIsOn) {
    ASSERT_EQ(write("E"), 1);
    run(milliseconds(20));
    board().xin0.set_level(1);
    board().xin1.set_level(1);
    run(milliseconds(200));
    // Puts xin1 back to its stored state, so that only xin0 differs once Wiegand input is turned
    // off: "X" is expected and no "Y".
    board().xin1.set_level(0);
    run(milliseconds(200));
    // The rising edges are Wiegand input now (a frame), not input events.
    const std::string seen = event_text();
    EXPECT_EQ(seen.find_first_of("XxYy"), std::string::npos) << seen;
    // Turned off again, a line that differs from its stored state is reported.
    ASSERT_EQ(write("e"), 1);
    run(milliseconds(50));
    EXPECT_EQ(event_text().substr(seen.size()), "X");
}

// ---- the state at load ----

class InputsAtLoadTest : public InputMonitorTest {
  protected:
    // boot() calls this ahead of the module's load, so the driver finds the switches already
    // moved.
    void before_load() override {
        t().board().hook.set_level(0);
        t().board().xin0.set_level(1);
        t().board().xin1.set_level(1);
        t().board().bracket_tamper.set_level(0);
    }
};

TEST_F(InputsAtLoadTest, InputsThatDifferAtLoadAreReportedOnePerTick) {
    run(milliseconds(100));
    // These inputs are compared with their idle states, not with what they were at load. The "T"
    // comes from the bracket switch; a main switch that is open at load gives no event, as the
    // next test shows.
    ASSERT_EQ(event_text(), "HXYT");
    for (std::size_t i = 1; i < events.size(); ++i)
        EXPECT_EQ(ticks_between(events[i - 1], events[i]), 1);
}

class TamperOpenAtLoadTest : public InputMonitorTest {
  protected:
    void before_load() override { t().board().tamper.set_level(1); }
};

TEST_F(TamperOpenAtLoadTest, TamperAlreadyActiveAtLoadIsNotReported) {
    EXPECT_EQ(var<int>("tamper_status"), 1);
    run(milliseconds(500));
    EXPECT_EQ(event_text(), "");
    // The open state was stored at load without an event, so closing the switch is the first
    // change to report.
    t().board().tamper.set_level(0);
    run(milliseconds(50));
    EXPECT_EQ(event_text(), "t");
}

// ---- jiffies that wrap ----

class JiffiesWrapTest : public InputMonitorTest,
                        public ::testing::WithParamInterface<unsigned long> {
  protected:
    sim::Terminal::Options options() override {
        auto o = InputMonitorTest::options();
        // Everything else stays as the base fixture sets it; only the counter's starting point
        // moves.
        o.jiffies_start = GetParam();
        return o;
    }
};

TEST_P(JiffiesWrapTest, PollRepeatsKeepTheirIntervalAcrossTheWrap) {
    ASSERT_EQ(write("t"), 1);
    t().board().tamper.set_level(1);
    run(seconds(4) + milliseconds(100));
    const auto t_events = events_of('T');
    ASSERT_EQ(t_events.size(), 5u);
    for (std::size_t i = 1; i < t_events.size(); ++i)
        EXPECT_EQ(ticks_between(t_events[i - 1], t_events[i]), 101);
    // The counter starts about 150 short of the wrap and advances some 410 in 4.1 s, so its low 32
    // bits end near 260. The wrap falls between the first and second repeat.
    EXPECT_LT(static_cast<unsigned int>(t().kernel().jiffies_ref()), 400u);  // it did wrap
}

INSTANTIATE_TEST_SUITE_P(Start, JiffiesWrapTest,
                         ::testing::Values(0xFFFFFFFFul - 150, static_cast<unsigned long>(-150L)),
                         [](const auto &info) {
                             return info.index == 0 ? "near_2_32" : "near_ulong_max";
                         });

}  // namespace
