// The bounded expander access under faults: an expander that does not
// answer, a bus whose clock is held, and loads that fail half way.
#include <algorithm>

#include "support/event_reader.h"
#include "support/fixture.h"
#include "support/i2c_record.h"

namespace {

using namespace tz2test;

constexpr const char *kNotResponding = "Keypad expander not responding\n";
constexpr const char *kResponding = "Keypad expander responding\n";
constexpr std::uint32_t kEintpend = 0xF60000A8u;

bool is_iic(const sim::BusAccess &a) { return a.addr >= 0xF4000000u && a.addr < 0xF4000010u; }

struct Pass {
    sim::Time start;  // the thread's first controller access
    sim::Time end;    // its write of EINTPEND, just before IRQ 44 is unmasked
};

// Passes seen in the register access record: each runs from its first I2C
// controller access to the EINTPEND write that ends it.
std::vector<Pass> passes(const std::vector<sim::BusAccess> &record) {
    std::vector<Pass> out;
    bool in_pass = false;
    sim::Time start = 0;
    for (const auto &a : record) {
        if (is_iic(a) && !in_pass) {
            in_pass = true;
            start = a.time;
        } else if (a.write && a.addr == kEintpend && a.value == (1u << 16) && in_pass) {
            in_pass = false;
            out.push_back({start, a.time});
        }
    }
    return out;
}

sim::Time longest(const std::vector<Pass> &ps) {
    sim::Time m = 0;
    for (const Pass &p : ps) m = std::max(m, p.end - p.start);
    return m;
}

class FaultTest : public ReaderTest {};

TEST_F(FaultTest, ExpanderAbsentFromLoadLogsOnceKeepsThePassesShortAndRecovers) {
    t().board().expander.set_absent(true);
    const sim::Time t0 = t().now();
    ASSERT_EQ(t().load(), 0);
    EXPECT_LT(t().now() - t0, milliseconds(10))
        << "the load's first write gives up after four attempts";
    EXPECT_EQ(t().log_count(kNotResponding), 1u);
    t().soc().bus.set_recording(true);
    reader().run_for(seconds(6));
    const auto ps = passes(t().soc().bus.record());
    ASSERT_GE(ps.size(), 5u) << "the thread keeps running";
    EXPECT_LT(longest(ps), milliseconds(20));
    RecordProperty("absent_pass_ns", std::to_string(longest(ps)));
    EXPECT_EQ(t().log_count(kNotResponding), 1u) << "one line, not one per failure";
    EXPECT_TRUE(t().kernel().irq_line(44).enabled);
    EXPECT_EQ(reader().text(), "");

    // It answers again (still in its power-on state: nothing armed it, so
    // the press is found by the next timeout pass).
    t().board().expander.set_absent(false);
    t().board().keys.press('5');
    ASSERT_TRUE(reader().wait_for(1, milliseconds(1200)));
    EXPECT_EQ(reader().text(), "5");
    EXPECT_EQ(t().log_count(kResponding), 1u);
    t().board().keys.release('5');
    reader().run_for(milliseconds(200));
    const sim::Time pressed = t().now();
    t().board().keys.press('9');
    ASSERT_TRUE(reader().wait_for(1, milliseconds(100)));
    EXPECT_EQ(reader().text(), "59");
    EXPECT_LT(reader().events().back().time - pressed, milliseconds(25))
        << "armed again: woken by the press";
    EXPECT_EQ(t().log_count(kNotResponding), 1u);
    EXPECT_EQ(t().log_count(kResponding), 1u);
}

// A pass that gives up is tried again after 2 jiffies, for some 30 passes (a
// short outage costs no key); an expander still gone after that is tried at
// the 1 s timeout, cheaper than an idle keypad that answers (113 a second).
TEST_F(FaultTest, AbsentExpanderIsRetriedQuicklyForASecondThenOnceASecond) {
    t().board().expander.set_absent(true);
    ASSERT_EQ(t().load(), 0);
    t().run_for(milliseconds(1100));  // the first pass comes with the timeout
    const std::uint64_t c0 = bus().transfers();
    t().run_for(milliseconds(500));
    const std::uint64_t first = bus().transfers() - c0;
    RecordProperty("absent_first_500ms_transfers", std::to_string(first));
    EXPECT_GT(first, 400u) << "quick retries at first";
    t().run_for(seconds(2));
    const std::uint64_t c1 = bus().transfers();
    t().run_for(seconds(10));
    const std::uint64_t per_second = (bus().transfers() - c1) / 10;
    RecordProperty("absent_transfers_per_second", std::to_string(per_second));
    EXPECT_LE(per_second, 50u);
    EXPECT_GE(per_second, 20u) << "still tried";
    EXPECT_EQ(t().log_count(kNotResponding), 1u);
    // Back: found by the next timeout pass.
    t().board().expander.set_absent(false);
    t().board().keys.press('5');
    ASSERT_TRUE(reader().wait_for(1, milliseconds(1200)));
    EXPECT_EQ(reader().text(), "5");
}

// An expander that comes back for 50 ms between outages answers in every
// gap, though no pass may get through whole: it is not gone, and a press
// soon after it is back for good wants no 1 s timeout pass.
TEST_F(FaultTest, ExpanderFlickeringForASecondIsStillRetriedQuickly) {
    ASSERT_EQ(t().load(), 0);
    reader().run_for(milliseconds(300));
    for (int i = 0; i < 8; ++i) {
        t().board().expander.set_absent(true);
        reader().run_for(milliseconds(221));
        t().board().expander.set_absent(false);
        reader().run_for(milliseconds(50));
    }
    reader().run_for(milliseconds(60));
    t().board().keys.press('R');
    ASSERT_TRUE(reader().wait_for(1, milliseconds(200)));
    EXPECT_EQ(reader().text(), "R");
}

TEST_F(FaultTest, ExpanderVanishingWhileRunningLogsOnceAndUnloadStillCompletes) {
    ASSERT_EQ(t().load(), 0);
    t().run_for(milliseconds(1));
    reader().run_for(milliseconds(100));
    t().board().expander.set_absent(true);
    t().board().keys.press('K');  // /INT still works: passes run and fail
    reader().run_for(seconds(4));
    EXPECT_EQ(reader().text(), "");
    EXPECT_EQ(t().log_count(kNotResponding), 1u);
    end_reader();
    const sim::Time t0 = t().now();
    ASSERT_EQ(t().unload(), 0);
    EXPECT_LT(t().now() - t0, milliseconds(50));
    EXPECT_EQ(t().log_count(kNotResponding), 1u);
}

TEST_F(FaultTest, HeldClockKeepsEachPassBoundedAndTheKeysComeBackWithTheBus) {
    ASSERT_EQ(t().load(), 0);
    t().run_for(milliseconds(1));
    reader().run_for(milliseconds(100));
    t().soc().bus.set_recording(true);
    bus().hold_clock(true);
    t().board().keys.press('2');  // wakes the thread into the stuck bus
    reader().run_for(seconds(12));
    const auto ps = passes(t().soc().bus.record());
    ASSERT_GE(ps.size(), 3u) << "the thread keeps running";
    // A verified write fails after 4 attempts of 15 waits of two one-jiffy
    // sleeps; a pass fails its first scan write and its first re-arm write.
    EXPECT_LT(longest(ps), milliseconds(2 * 4 * 15 * 20 + 50));
    EXPECT_GT(longest(ps), milliseconds(2 * 4 * 15 * 10));
    RecordProperty("stuck_pass_ns", std::to_string(longest(ps)));
    EXPECT_EQ(t().log_count(kNotResponding), 1u);
    EXPECT_EQ(reader().text(), "");

    bus().hold_clock(false);
    ASSERT_TRUE(reader().wait_for(1, seconds(4)));
    EXPECT_EQ(reader().text(), "2");
    EXPECT_EQ(t().log_count(kResponding), 1u);
    t().board().keys.release('2');
    reader().run_for(milliseconds(300));
    t().board().keys.press('L');
    ASSERT_TRUE(reader().wait_for(1, milliseconds(100)));
    EXPECT_EQ(reader().text(), "2L");
    EXPECT_EQ(t().log_count(kNotResponding), 1u);
}

TEST_F(FaultTest, UnloadCompletesWhileTheClockIsHeld) {
    ASSERT_EQ(t().load(), 0);
    t().run_for(milliseconds(300));
    bus().hold_clock(true);
    const sim::Time t0 = t().now();
    ASSERT_EQ(t().unload(), 0);
    // The last pass (its first scan write and first re-arm write fail) and the
    // final write of port 0.
    EXPECT_LT(t().now() - t0, seconds(4));
    EXPECT_FALSE(t().kernel().irq_line(44).requested);
    EXPECT_FALSE(t().kernel().irq_line(27).requested);
    EXPECT_EQ(t().log_count(kNotResponding), 1u);
}

struct LoadFault {
    const char *name;
    std::function<void(sim::KernelFaults &)> inject;
    int result;
    const char *line;  // logged once, or nullptr
};
void PrintTo(const LoadFault &f, std::ostream *os) { *os << f.name; }

class LoadFaultTest : public FaultTest, public ::testing::WithParamInterface<LoadFault> {};

TEST_P(LoadFaultTest, FailedLoadUndoesTheKeypadAndTheBus) {
    GetParam().inject(t().kernel().faults);
    const sim::Time t0 = t().now();
    EXPECT_EQ(t().load(), GetParam().result);
    // The undo's exit request comes before the thread's first sleep, or
    // during it: either way its last pass follows at once.
    EXPECT_LT(t().now() - t0, milliseconds(100));
    EXPECT_FALSE(t().loaded());
    EXPECT_TRUE(t().kernel().loader().last_leaks().empty());
    if (GetParam().line != nullptr) {
        EXPECT_EQ(t().log_count(GetParam().line), 1u);
    }
    for (unsigned irq : {27u, 44u}) EXPECT_FALSE(t().kernel().irq_line(irq).requested) << irq;
    for (const auto &task : t().kernel().tasks())
        if (task->kind == sim::TaskKind::KernelThread) {
            EXPECT_TRUE(task->exited) << task->ts.comm;
        }
    EXPECT_EQ(t().board().expander.reg(2), 0xF0) << "left as an unload leaves it";
    EXPECT_EQ(t().kernel().vfs().node("tzkeypad"), nullptr);
    // And a load after it works.
    t().kernel().faults = {};
    ASSERT_EQ(t().load(), 0);
    EXPECT_EQ(t().board().expander.reg(2), 0x11);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LoadFaultTest,
    ::testing::Values(
        LoadFault{"ThreadStart", [](sim::KernelFaults &f) { f.kernel_thread = -ENOMEM; }, -ENOMEM,
                  nullptr},
        LoadFault{"Trigger", [](sim::KernelFaults &f) { f.set_external_irq[44] = -EINVAL; },
                  -EINVAL, "set_external_irq error\n"},
        LoadFault{"KeypadIrq", [](sim::KernelFaults &f) { f.request_irq[44] = -EBUSY; }, -EBUSY,
                  "request_irq error\n"},
        LoadFault{"Node", [](sim::KernelFaults &f) { f.register_chrdev = -EBUSY; }, -EBUSY,
                  nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
