// The emulated ARMv4T CPU against the kernel model: registers through the
// register bus, kernel calls as traps, sleeping contexts, interrupts at
// instruction boundaries. The code it runs is a small object of its own, built
// and linked as the module is.
#include <set>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cpu/cpu_rig.h"
#include "platform/regs.h"

namespace {

using cpu_test::Rig;
using sim::ArmCpu;
using sim::nanoseconds;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr unsigned kLine = regs::IRQ_TIMER2;
constexpr sim::Time kInstruction = nanoseconds(5);  // 200 MHz

class ArmCpuTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (!expect_errors) {
            EXPECT_THAT(rig->term.errors(), IsEmpty());
        }
    }
    std::unique_ptr<Rig> rig = std::make_unique<Rig>();
    bool expect_errors = false;
};

TEST_F(ArmCpuTest, RegisterAccessesLandOnTheRegisterBus) {
    auto &bus = rig->term.soc().bus;
    bus.set_recording(true);
    const sim::Time start = rig->term.now();
    EXPECT_EQ(rig->call("probe_write_read", {static_cast<std::uint32_t>(regs::TCMPB0), 0x1234}),
              0x1234u);
    EXPECT_EQ(rig->term.soc().pwm.stored(regs::TCMPB0 - regs::PWM_BASE), 0x1234u);
    ASSERT_EQ(bus.record().size(), 2u);
    EXPECT_TRUE(bus.record()[0].write);
    EXPECT_FALSE(bus.record()[1].write);
    EXPECT_EQ(bus.record()[1].value, 0x1234u);
    // Each access costs the bus's access time on top of the instructions.
    EXPECT_GE(bus.record()[0].time, start + rig->term.kernel().register_access_cost);
    EXPECT_GE(bus.record()[1].time - bus.record()[0].time, rig->term.kernel().register_access_cost);

    // An unmodelled register is the bus's error, as for the host module.
    rig->call("probe_write_read", {static_cast<std::uint32_t>(regs::PWM_BASE + 0x400), 1});
    expect_errors = true;
    ASSERT_FALSE(rig->term.errors().empty());
}

TEST_F(ArmCpuTest, KernelCallsReturnTheModelsValues) {
    // kill_proc: no such process, then a real one (its signal left pending).
    EXPECT_EQ(static_cast<int>(rig->call("probe_kill", {999, 15})), -3);
    sim::Process &p = rig->term.spawn();
    EXPECT_EQ(rig->call("probe_kill", {static_cast<std::uint32_t>(p.pid()), 15}), 0u);
    EXPECT_NE(p.task().ts.sigpending, 0);

    // request_irq: the line, then the same line again.
    EXPECT_EQ(rig->call("probe_request", {kLine}), 0u);
    EXPECT_EQ(static_cast<int>(rig->call("probe_request", {kLine})), -EBUSY);
    EXPECT_TRUE(rig->term.kernel().irq_line(kLine).requested);
    rig->call("probe_free", {kLine});
    EXPECT_FALSE(rig->term.kernel().irq_line(kLine).requested);

    // The board kernel's trigger setting and LCD entry points.
    EXPECT_EQ(static_cast<int>(rig->call("probe_external", {99, 4})), -EINVAL);
    EXPECT_EQ(rig->call("probe_external", {regs::IRQ_EINT16, 4}), 0u);
    rig->call("probe_lcd", {0x12, 0x34});
    ASSERT_FALSE(rig->term.lcd_calls().empty());
    const sim::LcdCall &lcd = rig->term.lcd_calls().back();
    EXPECT_EQ(lcd.entry, "write");
    EXPECT_EQ(lcd.first, 0x12);
    EXPECT_EQ(lcd.second, 0x34);

    // strncpy pads what follows the string with zeros.
    rig->cpu.write_memory(rig->at("probe_name"), "XXXXXXXX", 8);
    rig->call("probe_strncpy");
    char name[8];
    rig->cpu.read_memory(rig->at("probe_name"), name, 8);
    EXPECT_EQ(std::string(name, 8), std::string("tz2\0\0\0\0\0", 8));

    // printk with a string argument, and a call with arguments on the stack.
    const std::uint32_t s = ArmCpu::kKernelRam + 0x300000;
    rig->cpu.write_memory(s, "card", 5);
    rig->call("probe_printk", {static_cast<std::uint32_t>(-42), 0xbeef, s});
    rig->call("probe_six", {1, 2, 3, 4, 5, 6});
    EXPECT_THAT(rig->term.log_text(), HasSubstr("<6>probe: -42 beef card z%\n"));
    EXPECT_THAT(rig->term.log_text(), HasSubstr("1 2 3 4 5 6\n"));
}

// The module lies out of a branch's reach of the kernel, as on the
// terminal: a call of an export executes the export's PLT entry (its
// `ldr pc`), which takes it to the export's stub.
TEST_F(ArmCpuTest, KernelCallsGoThroughTheirPltEntries) {
    const sim::LinkedSection *plt = rig->obj.section(".plt");
    ASSERT_NE(plt, nullptr);
    std::vector<std::uint32_t> in_plt;
    rig->cpu.on_instruction = [&](std::uint32_t pc) {
        if (pc - plt->address < plt->size) in_plt.push_back(pc);
    };
    EXPECT_EQ(static_cast<int>(rig->call("probe_kill", {999, 15})), -3);
    rig->cpu.on_instruction = nullptr;
    ASSERT_EQ(in_plt.size(), 1u);
    EXPECT_EQ(rig->cpu.read_u32(in_plt[0]), sim::ArmPltEntry::kLoadPc);
    EXPECT_EQ(rig->cpu.read_u32(in_plt[0] + 4), rig->cpu.export_address("kill_proc"));
    EXPECT_EQ(rig->cpu.trap_count("kill_proc"), 1u);
}

TEST_F(ArmCpuTest, JiffiesReadFromEmulatedMemoryAreCurrent) {
    rig->term.run_for(sim::milliseconds(55));
    const std::uint32_t j = rig->call("probe_jiffies");
    EXPECT_EQ(j, static_cast<std::uint32_t>(rig->term.kernel().jiffies_ref()));
    EXPECT_EQ(j, 5u);
}

TEST_F(ArmCpuTest, SleepingCallLeavesTheEmulatorAndResumesWhereItSlept) {
    sim::Kernel &k = rig->term.kernel();
    std::uint32_t slept = 0, woke = 0, current_a = 0, current_b = 0;
    bool a_done = false;
    sim::Task &a = k.spawn(sim::TaskKind::KernelThread, "a", 0, [&] {
        current_a = rig->cpu.call(rig->at("probe_current"));
        slept = rig->cpu.call(rig->at("probe_sleep"), {5});
        a_done = true;
    });
    rig->term.run_for(sim::milliseconds(1));
    EXPECT_FALSE(a_done);
    EXPECT_EQ(a.ts.state, TASK_INTERRUPTIBLE);
    // `current` from the stack pointer is the task's structure at its union's base.
    EXPECT_EQ(current_a, rig->cpu.task_address(a));
    EXPECT_EQ(current_a % ArmCpu::kTaskUnion, 0u);
    EXPECT_EQ(rig->var("sleeper"), current_a);
    // A kernel thread may copy anywhere: KERNEL_DS, which 2.4 ARM writes as 0.
    EXPECT_EQ(rig->cpu.read_u32(current_a + sim::ArmTaskLayout::addr_limit), 0u);

    sim::Task &b = k.spawn(sim::TaskKind::KernelThread, "b", 0, [&] {
        current_b = rig->cpu.call(rig->at("probe_current"));
        woke = rig->cpu.call(rig->at("probe_wake"));
    });
    EXPECT_TRUE(rig->term.run_until([&] { return a_done; }, sim::milliseconds(10)));
    EXPECT_EQ(woke, 0u);
    EXPECT_NE(current_b, current_a);
    EXPECT_EQ(current_b, rig->cpu.task_address(b));
    // 5 * 3 + (5 + 7), kept in registers over the sleep, plus the state
    // (running) read back from the task structure.
    EXPECT_EQ(slept, 27u);
    EXPECT_EQ(rig->cpu.trap_count("schedule"), 1u);
}

// Calls asleep in several tasks at once, woken in either order, with or
// without a call of another task run before each wake: every one comes back
// with its own registers (4n + 7 for probe_sleep(n)).
TEST_F(ArmCpuTest, SleepingCallsOfSeveralTasksEachResumeWithTheirOwnRegisters) {
    sim::Kernel &k = rig->term.kernel();
    for (const bool first_asleep_first : {true, false})
        for (const bool call_between : {false, true}) {
            SCOPED_TRACE(std::string(first_asleep_first ? "in the order they slept" : "last asleep first") +
                         (call_between ? ", a call before each wake" : ""));
            constexpr std::uint32_t kN[] = {5, 11, 20};
            sim::Task *tasks[3] = {};
            std::uint32_t slept[3] = {};
            for (int i = 0; i < 3; ++i) {
                tasks[i] = &k.spawn(sim::TaskKind::KernelThread, "s", 0, [this, i, &slept, &kN] {
                    slept[i] = rig->cpu.call(rig->at("probe_sleep"), {kN[i]});
                });
                rig->term.run_for(sim::milliseconds(1));
                ASSERT_EQ(tasks[i]->ts.state, TASK_INTERRUPTIBLE);
            }
            for (int j = 0; j < 3; ++j) {
                const int i = first_asleep_first ? j : 2 - j;
                if (call_between) rig->call("probe_current");
                k.wake_up_process(*tasks[i]);
                rig->term.run_for(sim::milliseconds(1));
                EXPECT_EQ(slept[i], 4 * kN[i] + 7) << "task " << i;
            }
        }
}

// More short-lived tasks than there are unions (each call below runs in a
// task of its own that then exits): the unions of exited tasks are taken
// back, while a task asleep in the object keeps its own, stack and all.
TEST_F(ArmCpuTest, UnionsOfExitedTasksAreTakenBackAndALiveTasksKept) {
    sim::Kernel &k = rig->term.kernel();
    std::uint32_t slept = 0, current_a = 0;
    bool a_done = false;
    k.spawn(sim::TaskKind::KernelThread, "a", 0, [&] {
        current_a = rig->cpu.call(rig->at("probe_current"));
        slept = rig->cpu.call(rig->at("probe_sleep"), {5});
        a_done = true;
    });
    rig->term.run_for(sim::milliseconds(1));
    const std::uint32_t unions = ArmCpu::kKernelRamSize / ArmCpu::kTaskUnion;
    std::set<std::uint32_t> seen;
    for (std::uint32_t i = 0; i < unions + 100; ++i) {
        const std::uint32_t current = rig->call("probe_current");
        ASSERT_NE(current, current_a) << "call " << i;
        seen.insert(current);
    }
    EXPECT_LT(seen.size(), unions);
    EXPECT_EQ(rig->call("probe_wake"), 0u);
    EXPECT_TRUE(rig->term.run_until([&] { return a_done; }, sim::milliseconds(10)));
    EXPECT_EQ(slept, 27u);
}

TEST_F(ArmCpuTest, ExclusiveWakeOnTheObjectsQueueWakesTheFirstWaiterOnly) {
    sim::Kernel &k = rig->term.kernel();
    for (std::uint32_t tag : {1u, 2u})
        k.spawn(sim::TaskKind::KernelThread, "w", 0,
                [this, tag] { rig->cpu.call(rig->at("probe_wait_exclusive"), {tag}); });
    rig->term.run_for(sim::milliseconds(1));
    EXPECT_EQ(rig->var("wake_order"), 0u);
    rig->call("probe_wake_one");
    rig->term.run_for(sim::milliseconds(1));
    EXPECT_EQ(rig->var("wake_order"), 1u);
    rig->call("probe_wake_one");
    rig->term.run_for(sim::milliseconds(1));
    EXPECT_EQ(rig->var("wake_order"), 12u);
    // Both entries are off the queue again: its list points at itself.
    const std::uint32_t list = rig->at("probe_queue") + 4;
    EXPECT_EQ(rig->cpu.read_u32(list), list);
    EXPECT_EQ(rig->cpu.read_u32(list + 4), list);
}

TEST_F(ArmCpuTest, SleepOnTimeoutReturnsTheJiffiesLeft) {
    // Not woken: the whole timeout passes.
    const sim::Time start = rig->term.now();
    EXPECT_EQ(rig->call("probe_sleep_on", {5}), 0u);
    EXPECT_GE(rig->term.now() - start, sim::milliseconds(40));
    // Woken after about two jiffies: what is left of ten.
    std::uint32_t left = 99;
    rig->term.kernel().spawn(sim::TaskKind::KernelThread, "s", 0, [&] {
        left = rig->cpu.call(rig->at("probe_sleep_on"), {10});
    });
    rig->term.run_for(sim::milliseconds(25));
    rig->call("probe_wake_one");
    rig->term.run_for(sim::milliseconds(1));
    EXPECT_GE(left, 7u);
    EXPECT_LE(left, 8u);
}

TEST_F(ArmCpuTest, KernelThreadRunsTheObjectsFunctionAndCompletesOnExit) {
    const int pid = static_cast<int>(rig->call("probe_start_thread"));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(rig->var("thread_arg"), 5u);
    EXPECT_EQ(rig->var("probe_done"), 0u);  // completed once, waited for once
    const sim::Task *thread = nullptr;
    for (const auto &t : rig->term.kernel().tasks())
        if (t->ts.pid == pid) thread = t.get();
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(thread->exited);
    EXPECT_EQ(thread->exit_code, 3);
}

TEST_F(ArmCpuTest, UserCopiesMoveBytesBetweenTheProcessAndTheObject) {
    sim::Process &p = rig->term.spawn();
    p.poke(sim::Process::kBuffer, "hello");
    const auto copy = [&](std::uint32_t uaddr) {
        auto call = p.start_program([&, uaddr](sim::Call &c) {
            c.result = static_cast<long>(rig->cpu.call(rig->at("probe_copy"), {uaddr, 5}));
        });
        EXPECT_TRUE(p.wait(call, sim::milliseconds(10)));
        return call->result;
    };
    EXPECT_EQ(copy(sim::Process::kBuffer), 0);
    EXPECT_EQ(p.peek(sim::Process::kBuffer, 5), "Hello");
    // Nothing mapped there: neither copy moves a byte.
    EXPECT_EQ(copy(0x00900000), 10);
}

TEST_F(ArmCpuTest, InterruptsComeDuringAUdelay) {
    ASSERT_EQ(rig->call("probe_request", {kLine}), 0u);
    std::uint64_t handled_by_10us = 99;
    const sim::Time start = rig->term.now();
    rig->call("probe_udelay", {20}, [&] {
        rig->request_in(sim::microseconds(5), kLine);
        rig->term.events().schedule_in(sim::microseconds(10), [&] {
            handled_by_10us = rig->term.kernel().irq_line(kLine).count;
        });
    });
    EXPECT_EQ(handled_by_10us, 1u);
    EXPECT_GE(rig->term.now() - start, sim::microseconds(20));
    rig->call("probe_free", {kLine});
}

// After how many instructions of probe_spin the line requests, and the count
// its handler sees: one instruction to set up, then five an iteration whose
// third stores the count.
struct Boundary {
    unsigned instructions;
    unsigned seen;
};

class InterruptBoundary : public ArmCpuTest, public ::testing::WithParamInterface<Boundary> {};

TEST_P(InterruptBoundary, IsTakenAtTheFirstBoundaryAfterTheLineRequests) {
    ASSERT_EQ(rig->call("probe_request", {kLine}), 0u);
    const Boundary b = GetParam();
    rig->call("probe_spin", {100}, [&] { rig->request_in(b.instructions * kInstruction, kLine); });
    EXPECT_EQ(rig->var("irq_hits"), 1u);
    EXPECT_EQ(rig->var("irq_last"), kLine);
    EXPECT_EQ(rig->var("seen_counter"), b.seen);
    EXPECT_EQ(rig->var("probe_counter"), 100u);  // the interrupted code went on
    rig->call("probe_free", {kLine});
}

INSTANTIATE_TEST_SUITE_P(Instructions, InterruptBoundary,
                         ::testing::Values(Boundary{1, 0}, Boundary{3, 0}, Boundary{4, 1},
                                           Boundary{53, 10}, Boundary{54, 11}));

// A handler's wake-up tests the kernel's view of the task: what the
// interrupted code stored (a sleeper's state) is taken into it at the
// entry, and is still the code's own after the return.
TEST_F(ArmCpuTest, AStateStoredBeforeAnInterruptIsKeptAcrossIt) {
    ASSERT_EQ(rig->call("probe_request", {kLine}), 0u);
    const std::uint32_t seen = rig->call("probe_state_across_spin", {100}, [&] {
        rig->request_in(50 * kInstruction, kLine);
    });
    EXPECT_EQ(rig->var("irq_hits"), 1u);
    EXPECT_EQ(seen, static_cast<std::uint32_t>(TASK_INTERRUPTIBLE));
    rig->call("probe_free", {kLine});
}

TEST_F(ArmCpuTest, MaskedInterruptWaitsForTheIBitToClear) {
    ASSERT_EQ(rig->call("probe_request", {kLine}), 0u);
    // Requested ten instructions into twenty masked iterations: taken right
    // after the instruction that clears the I bit, before the open loop counts.
    rig->call("probe_masked_spin", {20, 20}, [&] { rig->request_in(10 * kInstruction, kLine); });
    EXPECT_EQ(rig->var("irq_hits"), 1u);
    EXPECT_EQ(rig->var("seen_counter"), 20u);
    EXPECT_EQ(rig->var("probe_counter"), 40u);
    rig->call("probe_free", {kLine});
}

TEST_F(ArmCpuTest, TaskletOfAHandlerRunsAtTheInterruptsExitUnmasked) {
    ASSERT_EQ(rig->call("probe_request", {kLine}), 0u);
    rig->cpu.write_u32(rig->at("schedule_tasklet"), 1);
    rig->call("probe_spin", {100}, [&] { rig->request_in(54 * kInstruction, kLine); });
    EXPECT_EQ(rig->var("tasklet_runs"), 1u);
    EXPECT_EQ(rig->var("tasklet_data"), 7u);
    // Before the interrupted code went on, with the I bit clear, its
    // scheduled bit cleared in the object's own structure.
    EXPECT_EQ(rig->var("tasklet_seen_counter"), 11u);
    EXPECT_EQ(rig->var("tasklet_cpsr") & 0x80u, 0u);
    EXPECT_EQ(rig->cpu.read_u32(rig->at("probe_tasklet") + 4), 0u);
    rig->call("probe_free", {kLine});
}

TEST_F(ArmCpuTest, DisabledTaskletWaitsUntilTheObjectEnablesIt) {
    ASSERT_EQ(rig->call("probe_request", {kLine}), 0u);
    rig->cpu.write_u32(rig->at("schedule_tasklet"), 1);
    rig->call("probe_tasklet_count", {1});
    rig->request_in(sim::microseconds(10), kLine);
    rig->term.run_for(sim::microseconds(20));
    EXPECT_EQ(rig->var("irq_hits"), 1u);
    EXPECT_EQ(rig->var("tasklet_runs"), 0u);
    rig->call("probe_tasklet_count", {0});
    rig->term.run_for(sim::microseconds(1));
    EXPECT_EQ(rig->var("tasklet_runs"), 1u);
    rig->call("probe_free", {kLine});
}

// Each call starts in SVC mode with FIQs masked and the kernel's interrupt
// mask, whatever the call before it started or returned with (one that
// returns masked leaves the kernel masked, as its local_irq_disable would).
TEST_F(ArmCpuTest, EachCallStartsWithTheKernelsInterruptMask) {
    struct Step {
        bool masked;  // the kernel's mask before the call
        const char *fn;
        bool masked_after;
    };
    const Step steps[] = {{false, "probe_cpsr", false},          {true, "probe_cpsr", true},
                          {true, "probe_cpsr", true},            {false, "probe_return_masked", true},
                          {false, "probe_cpsr", false},          {true, "probe_return_masked", true},
                          {false, "probe_cpsr", false}};
    rig->term.run_in_kernel(
        [&] {
            sim::Kernel &k = rig->term.kernel();
            for (const Step &s : steps) {
                if (s.masked)
                    k.irq_disable();
                else
                    k.irq_enable();
                const std::uint32_t cpsr = rig->cpu.call(rig->at(s.fn));
                EXPECT_EQ(cpsr & 0xFFu, 0x13u | 0x40u | (s.masked ? 0x80u : 0u)) << s.fn;
                EXPECT_EQ(k.irqs_masked(), s.masked_after) << s.fn;
            }
            k.irq_enable();
        },
        sim::seconds(1));
}

TEST_F(ArmCpuTest, InterruptWithNoModuleCodeRunningRunsItsHandlerFromIdle) {
    ASSERT_EQ(rig->call("probe_request", {kLine}), 0u);
    rig->request_in(sim::microseconds(10), kLine);
    rig->term.run_for(sim::microseconds(20));
    EXPECT_EQ(rig->var("irq_hits"), 1u);
    EXPECT_EQ(rig->term.kernel().irq_line(kLine).count, 1u);
    rig->call("probe_free", {kLine});
}

// One run: a spin long enough to cross a jiffy tick, the line requesting
// inside it. Everything it observes, for comparison.
struct RunRecord {
    std::uint64_t instructions;
    sim::Time end;
    std::uint32_t seen, jiffies_before, jiffies_after;
    bool operator==(const RunRecord &) const = default;
};

RunRecord run_once(unsigned request_after) {
    Rig rig;
    RunRecord r{};
    EXPECT_EQ(rig.call("probe_request", {kLine}), 0u);
    r.jiffies_before = rig.call("probe_jiffies");
    rig.call("probe_spin", {500000}, [&] { rig.request_in(request_after * kInstruction, kLine); });
    r.jiffies_after = rig.call("probe_jiffies");
    r.seen = rig.var("seen_counter");
    r.instructions = rig.cpu.instructions();
    r.end = rig.term.now();
    rig.call("probe_free", {kLine});
    EXPECT_THAT(rig.term.errors(), IsEmpty());
    return r;
}

TEST(ArmCpuDeterminism, SameInputsGiveTheSameInstructionLevelRun) {
    const RunRecord first = run_once(123458);
    EXPECT_EQ(first, run_once(123458));
    // The jiffy tick came inside the emulated code and the export followed it.
    EXPECT_EQ(first.jiffies_after, first.jiffies_before + 1);
    // One instruction later, the handler sees the store of the next count.
    EXPECT_EQ(run_once(123459).seen, first.seen + 1);
}

}  // namespace
