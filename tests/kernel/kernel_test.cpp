// The kernel model's services that the module relies on.
#include <functional>
#include <string>
#include <vector>

#include "platform/regs.h"
#include "support/fixture.h"

namespace {

using namespace tz2test;
using sim::PinId;

// Drives the simulated kernel through a terminal and checks its interrupts, tasklets, wait queues,
// run queue, timeouts, register accesses and user copies against simulated time. A typical test
// installs a handler or spawns tasks, schedules an edge or a wake, lets time pass with run_for or
// run_in_kernel, then reads what the handler or task left behind. Handlers are plain functions, so
// they report through globals: SetUp clears the handler counters, while the tasklet tests reset
// their own state. Nothing spawned makes progress until the test lets simulated time run.
const PinId kGpf2{5, 2};  // EINT2, IRQ 2

int g_handler_runs = 0;
std::vector<sim::Time> g_handler_times;
// Records the simulated time of each run as well as the count, so a test can tell an interrupt
// taken at its edge from one taken late.
void count_handler(int, void *, pt_regs *) {
    ++g_handler_runs;
    g_handler_times.push_back(sim::Kernel::get().now());
}

class KernelTest : public TerminalTest {
  protected:
    void SetUp() override {
        TerminalTest::SetUp();
        // These globals outlive the fixture object, so counts from an earlier test in the same
        // process would otherwise leak into this one.
        g_handler_runs = 0;
        g_handler_times.clear();
    }
    // An interrupt on IRQ 2 at `at`: an edge on GPF2, triggered on both edges.
    void edge_at(sim::Time at) {
        t().events().schedule_at(at, [this] {
            // The level is read when the event fires, not when it is scheduled, so the drive is a
            // real change even if the pin moved in between.
            const int lv = t().soc().gpio.level(kGpf2);
            t().soc().gpio.drive(kGpf2, lv ? 0 : 1);
        });
    }
    // Has to run before the edge a test wants to see; the handler belongs to IRQ 2 until free_irq2
    // gives it back.
    void install_irq2() {
        ASSERT_TRUE(t().run_in_kernel([] {
            ASSERT_EQ(set_external_irq(2, 6, 0), 0);
            ASSERT_EQ(request_irq(2, count_handler, SA_INTERRUPT, "test", nullptr), 0);
        }));
    }
    void free_irq2() {
        t().run_in_kernel([] { free_irq(2, nullptr); });
    }
};

TEST_F(KernelTest, AHaltedKernelLetsTimeRunOnWithATaskRunnableAndAnInterruptLatched) {
    install_irq2();
    t().kernel().halt("test");
    t().spawn(0, "app");             // runnable, never to run
    t().soc().gpio.drive(kGpf2, 0);  // IRQ 2 latched, never to be taken
    const sim::Time before = t().now();
    t().run_for(milliseconds(10));
    EXPECT_EQ(t().now(), before + milliseconds(10));
    EXPECT_EQ(g_handler_runs, 0);
}

TEST_F(KernelTest, InterruptWaitsWhileMaskedAndRunsAtNextPreemptionPointAfterUnmask) {
    install_irq2();
    const sim::Time start = t().now();
    edge_at(start + microseconds(5));
    // Starts at -1 so that a body that never ran cannot pass for zero handler runs.
    int runs_while_masked = -1;
    sim::Time unmasked_at = 0;
    ASSERT_TRUE(t().run_in_kernel([&] {
        // The edge comes at 5 us and the wait lasts until at least 20 us, so the interrupt has to
        // stay pending for the rest of the wait and not be lost.
        unsigned long flags = local_irq_save();
        udelay(20);  // the edge arrives in here
        runs_while_masked = g_handler_runs;
        unmasked_at = sim::Kernel::get().now();
        local_irq_restore(flags);
    }));
    EXPECT_EQ(runs_while_masked, 0);
    ASSERT_EQ(g_handler_runs, 1);
    // Equal times mean the restore itself lets the pending interrupt in, with no simulated time
    // passing after the unmask.
    EXPECT_EQ(g_handler_times[0], unmasked_at);
    free_irq2();
}

TEST_F(KernelTest, UnmaskedInterruptIsTakenDuringABusyWait) {
    install_irq2();
    const sim::Time start = t().now();
    edge_at(start + microseconds(5));
    ASSERT_TRUE(t().run_in_kernel([] { udelay(20); }));
    ASSERT_EQ(g_handler_runs, 1);
    EXPECT_GE(g_handler_times[0], start + microseconds(5));
    // The wait runs to 20 us, so a handler time between 5 and 6 us shows that the interrupt broke
    // into the wait and did not follow it.
    EXPECT_LT(g_handler_times[0], start + microseconds(6));
    free_irq2();
}

TEST_F(KernelTest, SourceLatchedOutsideAnyEventIsTakenAtOnce) {
    install_irq2();
    t().run_for(microseconds(5));  // idle: nothing runnable, the next event is the tick
    const sim::Time at = t().now();
    // The pin changes between two runs, with no event to mark it. The next run has to look for
    // pending interrupts before it jumps ahead, or the handler would run only at some later event.
    t().soc().gpio.drive(kGpf2, t().soc().gpio.level(kGpf2) ? 0 : 1);
    t().run_for(microseconds(1));
    ASSERT_EQ(g_handler_runs, 1);
    EXPECT_EQ(g_handler_times[0], at);
    free_irq2();
}

TEST_F(KernelTest, DisabledLineIsNotTakenUntilEnabled) {
    install_irq2();
    edge_at(t().now() + microseconds(1));
    int runs_while_disabled = -1;
    ASSERT_TRUE(t().run_in_kernel([&] {
        // This masks the one line and leaves the CPU's interrupts on, unlike local_irq_save. The
        // edge at 1 us falls inside the 10 us wait and is kept until enable_irq.
        disable_irq(2);
        udelay(10);
        runs_while_disabled = g_handler_runs;
        enable_irq(2);
    }));
    EXPECT_EQ(runs_while_disabled, 0);
    EXPECT_EQ(g_handler_runs, 1);
    free_irq2();
}

// The third field is the disable count: at 0 the tasklet may run, above 0 it may be scheduled but
// not run. The second is the state, nonzero while a run is pending.
struct tasklet_struct g_tasklet = {nullptr, 0, 0, nullptr, 0};
int g_tasklet_runs = 0;
int g_tasklet_saw_depth = -1;
void tasklet_fn(unsigned long) {
    ++g_tasklet_runs;
    // Tells whether the tasklet ran nested in the handler (1) or after it had returned (0); -1
    // means it never ran.
    g_tasklet_saw_depth = sim::Kernel::get().in_interrupt() ? 1 : 0;
}
// The second call finds the tasklet already scheduled and adds nothing, so one interrupt leads to
// one tasklet run.
void scheduling_handler(int, void *, pt_regs *) {
    tasklet_schedule(&g_tasklet);
    tasklet_schedule(&g_tasklet);
    ++g_handler_runs;
}

TEST_F(KernelTest, TaskletScheduledTwiceRunsOnceAfterTheInterruptReturns) {
    g_tasklet = {nullptr, 0, 0, tasklet_fn, 0};
    g_tasklet_runs = 0;
    ASSERT_TRUE(t().run_in_kernel([] {
        set_external_irq(2, 6, 0);
        request_irq(2, scheduling_handler, SA_INTERRUPT, "test", nullptr);
    }));
    edge_at(t().now() + microseconds(1));
    t().run_for(milliseconds(1));
    EXPECT_EQ(g_handler_runs, 1);
    EXPECT_EQ(g_tasklet_runs, 1);
    EXPECT_EQ(g_tasklet_saw_depth, 0);
    // The scheduled mark must be gone after the run, or a later tasklet_schedule would take the
    // tasklet for pending and do nothing.
    EXPECT_EQ(g_tasklet.state, 0u);
    free_irq2();
}

TEST_F(KernelTest, DisabledTaskletRunsWhenEnabled) {
    // With a disable count of 1 the handler can still schedule it, but it stays pending until
    // tasklet_enable brings the count to 0.
    g_tasklet = {nullptr, 0, 1, tasklet_fn, 0};
    g_tasklet_runs = 0;
    ASSERT_TRUE(t().run_in_kernel([] {
        set_external_irq(2, 6, 0);
        request_irq(2, scheduling_handler, SA_INTERRUPT, "test", nullptr);
    }));
    edge_at(t().now() + microseconds(1));
    t().run_for(milliseconds(1));
    EXPECT_EQ(g_tasklet_runs, 0);
    EXPECT_NE(g_tasklet.state, 0u);
    int runs_after_enable = -1;
    ASSERT_TRUE(t().run_in_kernel([&] {
        tasklet_enable(&g_tasklet);
        // Read inside the same kernel call, so the pending tasklet must have run before
        // tasklet_enable returned, not at some later tick.
        runs_after_enable = g_tasklet_runs;
    }));
    EXPECT_EQ(runs_after_enable, 1);
    free_irq2();
}

DECLARE_WAIT_QUEUE_HEAD(g_queue);

TEST_F(KernelTest, WakeUpWakesEveryNonExclusiveWaiterAndOneExclusive) {
    std::vector<int> woken;
    // Builds a task body. The id and the exclusive flag are copied because the parameters are gone
    // by the time the task runs; the list is shared by reference and outlives the tasks' work.
    auto sleeper = [&](int id, bool exclusive) {
        return [&, id, exclusive] {
            // The entry lives on the task's own stack, so it has to come off the queue before the
            // body returns.
            wait_queue_t w = wait_entry_for(get_current());
            // The state is set before the entry is queued: a wake that came between queueing and
            // schedule() would make the task runnable again instead of being lost.
            get_current()->state = TASK_UNINTERRUPTIBLE;
            if (exclusive)
                add_wait_queue_exclusive(&g_queue, &w);
            else
                add_wait_queue(&g_queue, &w);
            schedule();
            remove_wait_queue(&g_queue, &w);
            woken.push_back(id);
        };
    };
    auto &k = t().kernel();
    k.spawn(sim::TaskKind::KernelThread, "a", 0, sleeper(1, false));
    k.spawn(sim::TaskKind::KernelThread, "b", 0, sleeper(2, false));
    k.spawn(sim::TaskKind::KernelThread, "c", 0, sleeper(3, true));
    k.spawn(sim::TaskKind::KernelThread, "d", 0, sleeper(4, true));
    t().run_for(milliseconds(1));
    ASSERT_TRUE(woken.empty());
    t().run_in_kernel([] { __wake_up(&g_queue, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 1); });
    t().run_for(milliseconds(1));
    // Non-exclusive waiters join at the head and exclusive ones at the tail, so the queue reads 2,
    // 1, 3, 4. The wake passes 2 and 1, then stops after one exclusive waiter, 3.
    EXPECT_EQ(woken, (std::vector<int>{2, 1, 3}));
    t().run_in_kernel([] { __wake_up(&g_queue, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 1); });
    t().run_for(milliseconds(1));
    // The first three have removed themselves, so this second wake reaches the remaining exclusive
    // waiter, 4.
    EXPECT_EQ(woken.size(), 4u);
}

// Runnable tasks take the CPU in the order they became runnable, however
// many there are: six tasks, the first of which starts fourteen more on its
// first run (the queue then wraps and grows), each giving the CPU up three
// times, still runnable: they run round after round in one order.
TEST_F(KernelTest, RunnableTasksRunInTheOrderTheyBecameRunnable) {
    constexpr int kFirst = 6, kTasks = 20, kRounds = 3;
    std::vector<int> order;
    auto &k = t().kernel();
    // A std::function held by reference lets a running task start further tasks through the same
    // code.
    std::function<void(int)> start = [&](int id) {
        k.spawn(sim::TaskKind::KernelThread, "t" + std::to_string(id), 0, [&, id] {
            for (int round = 0; round < kRounds; ++round) {
                order.push_back(id);
                // While task 0 runs, 1 to 5 are queued. It adds 6 to 19 behind them and only then
                // queues itself again, so the first round is 0 to 19 and the second begins with 0.
                if (id == 0 && round == 0)
                    for (int more = kFirst; more < kTasks; ++more) start(more);
                schedule();  // TASK_RUNNING: back on the queue's tail
            }
        });
    };
    for (int id = 0; id < kFirst; ++id) start(id);
    t().run_for(milliseconds(1));
    std::vector<int> want;
    for (int round = 0; round < kRounds; ++round)
        for (int id = 0; id < kTasks; ++id) want.push_back(id);
    EXPECT_EQ(order, want);
}

TEST_F(KernelTest, SleepOnTimeoutReturnsOnWakeOrAfterTheTimeout) {
    long left_timeout = -1, left_woken = -1;
    unsigned long slept_jiffies = 0;
    t().kernel().spawn(sim::TaskKind::KernelThread, "sleeper", 0, [&] {
        const unsigned long j0 = jiffies;
        // Nobody wakes the queue during this sleep, so it runs out: 0 jiffies left after 5.
        left_timeout = sleep_on_timeout(&g_queue, 5);
        slept_jiffies = jiffies - j0;
        left_woken = sleep_on_timeout(&g_queue, 100);
    });
    t().run_for(milliseconds(200));
    EXPECT_EQ(left_timeout, 0);
    EXPECT_EQ(slept_jiffies, 5u);
    EXPECT_EQ(left_woken, -1);  // still asleep
    t().run_in_kernel([] { __wake_up(&g_queue, TASK_UNINTERRUPTIBLE, 1); });
    t().run_for(milliseconds(1));
    // With 10 ms jiffies the second sleep starts near 50 ms and is woken near 200 ms. About 15 of
    // its 100 jiffies are used, which leaves roughly 85; the bounds allow for tick alignment.
    EXPECT_GT(left_woken, 70);
    EXPECT_LT(left_woken, 100);
}

TEST_F(KernelTest, SignalToAKernelThreadOnlySetsItsPendingFlag) {
    long left = -1;
    int pid = 0;
    t().kernel().spawn(sim::TaskKind::KernelThread, "kt", 0, [&] {
        pid = get_current()->pid;
        left = sleep_on_timeout(&g_queue, 10);
    });
    t().run_for(milliseconds(1));
    t().run_in_kernel([&] { EXPECT_EQ(kill_proc(pid, 15, 1), 0); });
    t().run_for(milliseconds(50));
    // About 51 ms have passed of a 10-jiffy, 100 ms sleep. The signal has set the flag but has not
    // cut the sleep short, which then ends by its timeout with 0 left.
    EXPECT_EQ(left, -1);
    EXPECT_EQ(t().kernel().find_task(pid)->ts.sigpending, 1);
    t().run_for(milliseconds(100));
    EXPECT_EQ(left, 0);
}

TEST_F(KernelTest, JiffiesCountTheKernelTickFromAnyStart) {
    sim::Terminal::Options o;
    o.jiffies_start = 0xFFFFFFF0UL;
    // Assigning straight from make_unique would build the second terminal while the first still
    // existed.
    term.reset();
    term = std::make_unique<sim::Terminal>(o);
    EXPECT_EQ(jiffies, 0xFFFFFFF0UL);
    t().run_for(milliseconds(200));
    // 200 ms are 20 ticks. The start is 16 below 2^32, so where unsigned long has 32 bits the
    // counter passes zero and ends at 4.
    EXPECT_EQ(jiffies, static_cast<unsigned long>(0xFFFFFFF0UL + 20));
}

TEST_F(KernelTest, UnmappedRegisterAccessIsAnError) {
    t().run_in_kernel([] { (void)readl(0xF0000000UL); });
    ASSERT_EQ(t().errors().size(), 1u);
    EXPECT_THAT(t().errors()[0], ::testing::HasSubstr("0xF0000000"));
    // Reported by the bus to the terminal's one sink, and shown in the log.
    EXPECT_EQ(t().diagnostics().errors()[0].model, "bus");
    EXPECT_EQ(t().log_count("[model error] " + t().errors()[0] + "\n"), 1u);
    term.reset();  // the error was the point
    term = std::make_unique<sim::Terminal>();
}

TEST_F(KernelTest, RegisterAccessesTakeTheirCost) {
    const sim::Time start = t().now();
    sim::Time after = 0;
    t().run_in_kernel([&] {
        for (int i = 0; i < 10; ++i) (void)readl(0xF6000054UL);
        after = sim::Kernel::get().now();
    });
    // Ten reads at 100 ns each; the loop itself takes no simulated time.
    EXPECT_EQ(after - start, nanoseconds(1000));
}

TEST_F(KernelTest, UserCopiesCheckTheAddressAndFault) {
    sim::Process &p = t().spawn(1000);
    p.map(0x20000, 16, true, false);  // read-only
    unsigned long to_ro = 0, to_ok = 0, to_kernel = 0, partial = 0;
    unsigned char byte = 0;
    int get_bad = 0;
    // The copies run in a user context that has the process's memory.
    struct Ctx {
        // Captured by value as a bundle of pointers, so the task writes its results straight into
        // the test's locals, which stay alive through the run below.
        unsigned long *a, *b, *c, *d;
        unsigned char *byte;
        int *get_bad;
    } ctx{&to_ro, &to_ok, &to_kernel, &partial, &byte, &get_bad};
    sim::Task &task = p.task();
    sim::Kernel &k = t().kernel();
    k.spawn(sim::TaskKind::User, "copier", 1000, [&, ctx] {
        task_struct *me = get_current();
        // User copies are checked against this limit, so the kernel address used below is refused.
        me->addr_limit = sim::Kernel::kTaskSize;
        // The copier is a separate task; sharing the process's memory makes the addresses mapped
        // there valid for it too.
        static_cast<sim::Task *>(me->kernel_private)->memory = task.memory;
        const char src[8] = "abcdefg";
        *ctx.a = copy_to_user(reinterpret_cast<void *>(0x20000UL), src, 4);
        *ctx.b = copy_to_user(reinterpret_cast<void *>(sim::Process::kBuffer), src, 8);
        *ctx.c = copy_to_user(reinterpret_cast<void *>(0xC0000000UL), src, 1);
        *ctx.d = copy_to_user(
            reinterpret_cast<void *>(sim::Process::kBuffer + sim::Process::kBufferSize - 3), src,
            8);
        *ctx.get_bad = get_user_u8(ctx.byte, reinterpret_cast<void *>(0x30000UL));
    });
    t().run_for(milliseconds(1));
    EXPECT_EQ(to_ro, 4u);
    EXPECT_EQ(to_ok, 0u);
    EXPECT_EQ(to_kernel, 1u);
    // copy_to_user returns the bytes it did not copy: only 3 of the 8 fit before the buffer's end,
    // so 5 remain.
    EXPECT_EQ(partial, 5u);
    EXPECT_EQ(get_bad, -EFAULT);
}

}  // namespace
