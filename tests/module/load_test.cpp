// The module's load and unload: the state a load leaves, every way a load
// can fail, and the unload's order.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/fixture.h"

namespace {

using namespace tz2test;

constexpr std::uint32_t kPwm = sim::S3c2410::kPwmBase;

class LoadTest : public TerminalTest {
  protected:
    std::uint32_t reg(std::uint32_t addr) { return t().soc().bus.read(addr); }
    int tamper_status() { return module_global<int>("tamper_status"); }
    const sim::Task *key_thread() {
        for (auto &task : t().kernel().tasks())
            if (task->kind == sim::TaskKind::KernelThread && !task->exited) return task.get();
        return nullptr;
    }
    std::size_t trace_index(const std::string &what) {
        const auto &tr = t().kernel().trace();
        for (std::size_t i = 0; i < tr.size(); ++i)
            if (tr[i].what == what) return i;
        return tr.size();
    }
};

TEST_F(LoadTest, SuccessfulLoadLeavesTheTimersTheExpanderAndTheHandlersSetUp) {
    ASSERT_EQ(t().load(), 0);
    EXPECT_EQ(reg(kPwm + 0x04) & 0xFFFu, 0x233u);  // TCFG1
    EXPECT_EQ(reg(kPwm + 0x0C), 31249u);           // TCNTB0
    EXPECT_EQ(reg(kPwm + 0x18), 31249u);           // TCNTB1
    EXPECT_EQ(reg(kPwm + 0x24), 180u);             // TCNTB2
    EXPECT_EQ(reg(kPwm + 0x10), 31249u);           // TCMPB0 and TCMPB1: idle lines
    EXPECT_EQ(reg(kPwm + 0x1C), 31249u);
    EXPECT_EQ(reg(kPwm + 0x28), 0u);
    const std::uint32_t tcon = reg(kPwm + 0x08);
    for (unsigned bit : {0, 2, 3, 8, 10, 11, 12, 15})
        EXPECT_TRUE(tcon & (1u << bit)) << "TCON bit " << bit;
    for (unsigned bit : {1, 9, 13}) EXPECT_FALSE(tcon & (1u << bit)) << "TCON bit " << bit;

    EXPECT_EQ(t().board().expander.reg(6), 0x00);
    EXPECT_EQ(t().board().expander.reg(7), 0xFF);
    EXPECT_EQ(t().board().expander.reg(2), 0x11);

    const std::map<unsigned, std::string> handlers = {
        {27, "I2C INT"},     {44, "Keypad INT"},   {45, "XIN0 INT"},           {46, "XIN1 INT"},
        {2, "ITC data INT"}, {10, "IO Timer INT"}, {12, "Intercom Timer INT"},
    };
    for (auto &[irq, name] : handlers) {
        EXPECT_TRUE(t().kernel().irq_line(irq).requested) << irq;
        EXPECT_EQ(t().kernel().irq_line(irq).name, name);
    }
    t().run_for(milliseconds(1));  // the thread first runs once the loader is done
    const sim::Task *thread = key_thread();
    ASSERT_NE(thread, nullptr);
    EXPECT_STREQ(thread->ts.comm, "Tarvolinex Key");
    EXPECT_NE(t().kernel().vfs().node("tzkeypad"), nullptr);
    // The timers run: the I/O tick comes every 10 ms, the intercom tick every 181 counts.
    const auto io = t().kernel().irq_line(10).count, itc = t().kernel().irq_line(12).count;
    t().run_for(milliseconds(100));
    EXPECT_EQ(t().kernel().irq_line(10).count - io, 10u);
    EXPECT_NEAR(static_cast<double>(t().kernel().irq_line(12).count - itc), 100e-3 / 463.36e-6,
                1.0);
}

// The tamper line's level at load, sampled ten times: six highs make it active.
class TamperAtLoad : public LoadTest, public ::testing::WithParamInterface<int> {};

TEST_P(TamperAtLoad, StatusFollowsTheMajorityOfTenSamples) {
    const int highs = GetParam();
    // A dry run gives the times of the load's ten back-to-back GPFDAT reads
    // (the runs are deterministic); the real run puts GPF3's rise between
    // two of them, so that exactly `highs` samples see it high.
    t().soc().bus.set_recording(true);
    ASSERT_EQ(t().load(), 0);
    std::vector<sim::Time> reads;
    for (const sim::BusAccess &a : t().soc().bus.record())
        if (!a.write && a.addr == 0xF6000054u) reads.push_back(a.time);
    ASSERT_EQ(t().unload(), 0);
    std::size_t start = reads.size();
    for (std::size_t i = 0; i + 9 < reads.size() && start == reads.size(); ++i)
        if (reads[i + 9] - reads[i] == nanoseconds(900)) start = i;
    ASSERT_LT(start, reads.size());

    term.reset();
    term = std::make_unique<sim::Terminal>();
    if (highs == 10)
        t().board().tamper.set_level(1);
    else if (highs > 0)
        t().board().tamper.set_level_at(
            reads[start + static_cast<std::size_t>(10 - highs)] - nanoseconds(50), 1);
    ASSERT_EQ(t().load(), 0);
    EXPECT_EQ(tamper_status(), highs >= 6 ? 1 : 0) << highs << " high samples";
}

INSTANTIATE_TEST_SUITE_P(Highs, TamperAtLoad, ::testing::Values(0, 5, 6, 10));

// ---- every way a load can fail ----------------------------------------------------

struct FailurePoint {
    const char *name;
    void (*inject)(sim::Kernel &);
    int result;
    const char *log;  // the one line the load logs, or nullptr
};

const FailurePoint kFailures[] = {
    {"trigger_44", [](sim::Kernel &k) { k.faults.set_external_irq[44] = -EINVAL; }, -EINVAL,
     "set_external_irq error\n"},
    {"trigger_45", [](sim::Kernel &k) { k.faults.set_external_irq[45] = -EINVAL; }, -EINVAL,
     "set_external_irq error\n"},
    {"trigger_46", [](sim::Kernel &k) { k.faults.set_external_irq[46] = -EIO; }, -EIO,
     "set_external_irq error\n"},
    {"trigger_2", [](sim::Kernel &k) { k.faults.set_external_irq[2] = -EINVAL; }, -EINVAL,
     "set_external_irq error\n"},
    {"irq_44", [](sim::Kernel &k) { k.faults.request_irq[44] = -EBUSY; }, -EBUSY,
     "request_irq error\n"},
    {"irq_45", [](sim::Kernel &k) { k.faults.request_irq[45] = -EBUSY; }, -EBUSY,
     "request_irq error\n"},
    {"irq_46", [](sim::Kernel &k) { k.faults.request_irq[46] = -ENOMEM; }, -ENOMEM,
     "request_irq error\n"},
    {"irq_2", [](sim::Kernel &k) { k.faults.request_irq[2] = -EBUSY; }, -EBUSY,
     "request_irq error\n"},
    {"irq_10", [](sim::Kernel &k) { k.faults.request_irq[10] = -EBUSY; }, -EBUSY,
     "timer request_irq error\n"},
    {"irq_12", [](sim::Kernel &k) { k.faults.request_irq[12] = -ENOMEM; }, -ENOMEM,
     "timer request_irq error\n"},
    // Two different errors in one group: the first failing call's, not their OR (-6).
    {"irqs_45_and_2",
     [](sim::Kernel &k) {
         k.faults.request_irq[45] = -EBUSY;
         k.faults.request_irq[2] = -EINVAL;
     },
     -EBUSY, "request_irq error\n"},
    {"triggers_44_and_46",
     [](sim::Kernel &k) {
         k.faults.set_external_irq[44] = -EIO;
         k.faults.set_external_irq[46] = -EINVAL;
     },
     -EIO, "set_external_irq error\n"},
    {"chrdev", [](sim::Kernel &k) { k.faults.register_chrdev = -EBUSY; }, -EBUSY, nullptr},
    {"thread", [](sim::Kernel &k) { k.faults.kernel_thread = -EAGAIN; }, -EAGAIN, nullptr},
};

class LoadFailure : public LoadTest, public ::testing::WithParamInterface<FailurePoint> {};

void PrintTo(const FailurePoint &f, std::ostream *os) { *os << f.name; }

TEST_P(LoadFailure, ReturnsTheFirstErrorLogsOneLineAndLeavesNothingBehind) {
    const FailurePoint &f = GetParam();
    t().kernel().set_tracing(true);
    f.inject(t().kernel());
    // Looked up every millisecond of the load, as an open would: a module
    // whose load fails never has a node to open.
    struct Sampling {
        bool on = true;
        int with_node = 0;
    };
    auto sampling = std::make_shared<Sampling>();
    for (int ms = 1; ms <= 2000; ++ms)
        t().events().schedule_in(milliseconds(ms), [this, sampling] {
            if (sampling->on && t().kernel().vfs().node("tzkeypad") != nullptr)
                ++sampling->with_node;
        });
    EXPECT_EQ(t().load(), f.result);
    sampling->on = false;
    EXPECT_EQ(sampling->with_node, 0);
    EXPECT_FALSE(t().loaded());
    EXPECT_TRUE(t().kernel().loader().last_leaks().empty());
    for (const char *line :
         {"set_external_irq error\n", "request_irq error\n", "timer request_irq error\n"})
        EXPECT_EQ(t().log_count(line), f.log != nullptr && std::string(f.log) == line ? 1u : 0u)
            << line;
    // Every line is free again, the node is gone, the timers do not run.
    for (unsigned irq : {2u, 10u, 12u, 27u, 44u, 45u, 46u})
        EXPECT_FALSE(t().kernel().irq_line(irq).requested) << irq;
    EXPECT_EQ(t().kernel().vfs().node("tzkeypad"), nullptr);
    EXPECT_TRUE(t().kernel().vfs().chrdevs().empty());
    EXPECT_EQ(t().soc().bus.read(kPwm + 0x08) & 0x1101u, 0u);
    EXPECT_EQ(key_thread(), nullptr);

    // The other calls of the failing group were still made.
    const std::string group = f.log == nullptr ? "" : f.log;
    auto made = [&](const std::string &prefix) {
        return trace_index(prefix) < t().kernel().trace().size();
    };
    if (group == "set_external_irq error\n") {
        for (const char *c : {"set_external_irq 44 0", "set_external_irq 45 4",
                              "set_external_irq 46 4", "set_external_irq 2 6"})
            EXPECT_TRUE(made(c)) << c;
    }
    if (group == "request_irq error\n") {
        for (unsigned irq : {44u, 45u, 46u, 2u}) {
            const auto &tr = t().kernel().trace();
            EXPECT_TRUE(std::any_of(tr.begin(), tr.end(), [&](const sim::Kernel::TraceEntry &e) {
                return e.what.rfind("request_irq " + std::to_string(irq) + " ", 0) == 0;
            })) << irq;
        }
    }
    if (group == "timer request_irq error\n") {
        for (unsigned irq : {10u, 12u}) {
            const auto &tr = t().kernel().trace();
            EXPECT_TRUE(std::any_of(tr.begin(), tr.end(), [&](const sim::Kernel::TraceEntry &e) {
                return e.what.rfind("request_irq " + std::to_string(irq) + " ", 0) == 0;
            })) << irq;
        }
    }

    // A normal load works afterwards.
    t().kernel().faults = {};
    EXPECT_EQ(t().load(), 0);
    EXPECT_TRUE(t().loaded());
}

INSTANTIATE_TEST_SUITE_P(Points, LoadFailure, ::testing::ValuesIn(kFailures),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LoadTest, FailedI2cInterruptRequestIsIgnoredAndNotFreed) {
    t().kernel().faults.request_irq[27] = -EBUSY;
    EXPECT_EQ(t().load(), 0);
    EXPECT_FALSE(t().kernel().irq_line(27).requested);
    // The expander still works at one jiffy per byte phase.
    EXPECT_EQ(t().board().expander.reg(2), 0x11);
    EXPECT_EQ(t().unload(), 0);  // no free_irq of the line it never got (a model error otherwise)
}

TEST_F(LoadTest, ExpanderNotAnsweringAtLoadIsLoggedOnceAndTheRestWorks) {
    t().board().expander.set_absent(true);
    EXPECT_EQ(t().load(), 0);
    EXPECT_EQ(t().log_count("Keypad expander not responding\n"), 1u);
    sim::Process &p = t().spawn(0);
    const int fd = p.open();
    ASSERT_GE(fd, 0);
    t().board().tamper.set_level(1);
    auto r = p.read(fd, 1, milliseconds(50));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->data, "T");
    t().run_for(seconds(3));
    EXPECT_EQ(t().log_count("Keypad expander not responding\n"), 1u);
    p.close(fd);
}

// ---- unload -----------------------------------------------------------------------

TEST_F(LoadTest, UnloadStopsTheThreadBeforeAnyInterruptIsDisabled) {
    ASSERT_EQ(t().load(), 0);
    t().run_for(milliseconds(50));
    const int pid = module_global<int>("key_thread_pid");
    t().kernel().set_tracing(true);
    ASSERT_EQ(t().unload(), 0);
    const std::size_t kill = trace_index("kill_proc " + std::to_string(pid) + " 15");
    const std::size_t exit = trace_index("exit " + std::to_string(pid));
    const std::size_t first_disable = [&] {
        const auto &tr = t().kernel().trace();
        for (std::size_t i = 0; i < tr.size(); ++i)
            if (tr[i].what.rfind("disable_irq", 0) == 0 && tr[i].what != "disable_irq 44") return i;
        return tr.size();
    }();
    // The keypad pass itself masks and unmasks IRQ 44; the unload's own
    // disables come after the thread's exit.
    ASSERT_LT(kill, exit);
    ASSERT_LT(exit, first_disable);
    std::vector<std::string> frees;
    for (const auto &e : t().kernel().trace())
        if (e.what.rfind("free_irq", 0) == 0) frees.push_back(e.what);
    EXPECT_EQ(frees,
              (std::vector<std::string>{"free_irq 44", "free_irq 45", "free_irq 46", "free_irq 10",
                                        "free_irq 12", "free_irq 2", "free_irq 27"}));
    EXPECT_EQ(t().kernel().vfs().node("tzkeypad"), nullptr);
    EXPECT_EQ(t().board().expander.reg(2), 0xF0);
}

TEST_F(LoadTest, UnloadLeavesEveryOutputAsItWasAndTheWatchdogArmed) {
    ASSERT_EQ(t().load(), 0);
    sim::Process &p = t().spawn(0);
    const int fd = p.open();
    EXPECT_EQ(p.write(fd, "RCKjq@W&"), 8);
    p.close(fd);
    t().run_for(milliseconds(20));
    std::map<std::pair<unsigned, unsigned>, int> before;
    for (unsigned port = 1; port < 8; ++port)
        for (unsigned bit = 0; bit < 16; ++bit)
            if (t().soc().gpio.function({port, bit}) == 1)
                before[{port, bit}] = t().soc().gpio.level({port, bit});
    ASSERT_EQ(t().unload(), 0);
    for (auto &[pin, level] : before)
        EXPECT_EQ(t().soc().gpio.level({pin.first, pin.second}), level)
            << sim::pin_name({pin.first, pin.second});
    EXPECT_TRUE(t().resets().empty());
    t().run_for(seconds(3) + milliseconds(10));
    EXPECT_EQ(t().resets().size(), 1u);  // armed by "&" before the unload
}

TEST_F(LoadTest, UnloadWithTheNodeOpenIsRefused) {
    ASSERT_EQ(t().load(), 0);
    sim::Process &p = t().spawn(0);
    const int fd = p.open();
    EXPECT_EQ(t().unload(), -EBUSY);
    EXPECT_TRUE(t().loaded());
    EXPECT_NE(t().kernel().vfs().node("tzkeypad"), nullptr);
    p.close(fd);
}

}  // namespace

namespace {

using namespace tz2test;

// Between the unload's disabling of the Wiegand tasklet and the freeing of
// the edge handlers lies the keypad thread's last pass: an edge there
// schedules the disabled tasklet, which must not outlive the module.
TEST_F(LoadTest, EdgeDuringTheUnloadLeavesNoTaskletScheduled) {
    ASSERT_EQ(t().load(), 0);
    sim::Process &p = t().spawn(0);
    const int fd = p.open();
    ASSERT_EQ(p.write(fd, "E"), 1);
    p.close(fd);
    // Plugging the reader in raises both lines: let that edge's frame end first.
    t().board().wiegand_reader();
    t().run_for(milliseconds(200));
    // The thread's last pass takes tens of milliseconds: edges every 2 ms
    // from the moment the unload starts fall into it.
    t().board().wiegand_reader().send("10101010101010101010", t().now() + microseconds(100));
    std::size_t scheduled_during_unload = 0;
    for (int i = 1; i <= 20; ++i)
        t().events().schedule_in(milliseconds(i), [&] {
            scheduled_during_unload =
                std::max(scheduled_during_unload, t().kernel().scheduled_tasklets().size());
        });
    ASSERT_EQ(t().unload(), 0);
    EXPECT_GE(scheduled_during_unload, 1u);  // the window was really hit
    EXPECT_TRUE(t().kernel().scheduled_tasklets().empty());
    EXPECT_TRUE(t().kernel().loader().last_leaks().empty());
}

// A test that names a global the module does not have fails with the name
// instead of dereferencing nothing.
TEST_F(LoadTest, AGlobalTheModuleLacksFailsTheLookUpWithItsName) {
    ASSERT_EQ(t().load(), 0);
    EXPECT_EQ(module_global<int>("tamper_status"), tamper_status());
    try {
        module_global<int>("no_such_global");
        ADD_FAILURE() << "the look-up of a missing global returned";
    } catch (const std::runtime_error &e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("no_such_global"));
    }
}

}  // namespace
