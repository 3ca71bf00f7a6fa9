// The kernel model: one CPU, a non-preemptive 2.4-style kernel, simulated time.
//
// Process contexts (the module loader, kernel threads, user processes) are
// stackful contexts; a process runs until it sleeps, and then runs the
// scheduler's loop itself until another context is needed (sched.cpp,
// block()). Interrupts are taken at preemption points, which are the calls
// into the platform layer: if local interrupts are unmasked and an enabled
// line requests, its handler runs there, masked. Tasklets run when the
// outermost interrupt returns with interrupts unmasked, or at the next
// preemption point after they are enabled. When nothing can run, time jumps
// to the next hardware event.
//
// Hardware keeps its own time while the CPU busy-waits or accesses
// registers: a run that ends inside such a wait stops the process there
// (paused, still on the CPU), so that what the caller does before the next
// run happens at the run's end exactly; the next run resumes that process
// before anything else.
#pragma once

#include <bitset>
#include <csetjmp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "kernel/context.h"
#include "time/event_queue.h"
#include "kernel/task.h"
#include "platform/kernel.h"
#include "kernel_faults.h"
#include "log_line.h"
#include "soc/irq_lines.h"

namespace sim {

class S3c2410;
class Vfs;
class ModuleLoader;

struct IrqLine {
    irq_handler_t handler = nullptr;
    void *dev_id = nullptr;
    std::string name;
    unsigned long flags = 0;
    bool requested = false;
    bool enabled = false;
    std::uint64_t count = 0;  // handler runs
};

// A tasklet whose tasklet_struct has another layout than the host's (the
// object's on the emulated CPU): where its state and count words are (32
// bits each, little-endian, in host memory), and how its function is run
// with its data, once the model has cleared its scheduled bit.
struct TaskletFace {
    std::size_t state_offset;
    std::size_t count_offset;
    void (*run)(void *tasklet, void *context);
    void *context;
};

// The run queue: a FIFO of the runnable tasks (each on it at most once) in
// a ring that grows when full, so that a wake-up moves and allocates nothing.
class RunQueue {
  public:
    bool empty() const { return size_ == 0; }
    Task *front() const { return ring_[head_]; }
    void pop_front() {
        head_ = (head_ + 1) & (ring_.size() - 1);
        --size_;
    }
    void push_back(Task *t) {
        if (size_ == ring_.size()) grow();
        ring_[(head_ + size_) & (ring_.size() - 1)] = t;
        ++size_;
    }
    void clear() { head_ = size_ = 0; }

  private:
    void grow() {
        std::vector<Task *> bigger(2 * ring_.size());
        for (std::size_t i = 0; i < size_; ++i) bigger[i] = ring_[(head_ + i) & (ring_.size() - 1)];
        ring_.swap(bigger);
        head_ = 0;
    }
    std::vector<Task *> ring_ = std::vector<Task *>(8);  // a power of two long
    std::size_t head_ = 0, size_ = 0;
};

class Kernel {
  public:
    static constexpr const char *kVersion = "2.4.18-rmk7-pxa1";
    static constexpr std::uint32_t kTaskSize = 0xC0000000u;  // user addresses lie below
    static constexpr Time kJiffy = milliseconds(10);         // HZ = 100

    // Its errors, and those of the VFS and the loader, go to `diagnostics`,
    // and each is written into the log as it is reported.
    Kernel(EventQueue &events, S3c2410 &soc, Diagnostics &diagnostics,
           unsigned long jiffies_start = 0);
    ~Kernel();
    Kernel(const Kernel &) = delete;
    Kernel &operator=(const Kernel &) = delete;

    // The kernel behind the C-linkage entry points.
    static Kernel &get() {
        if (instance_ == nullptr) no_kernel();
        return *instance_;
    }
    static Kernel *instance() { return instance_; }

    EventQueue &events() { return events_; }
    Time now() const { return events_.now(); }
    S3c2410 &soc() { return soc_; }
    Vfs &vfs() { return *vfs_; }
    ModuleLoader &loader() { return *loader_; }

    // ---- running the simulation (from the scheduler's stack only; sched.cpp) ----
    // Runs until done() holds (never, if it is empty) or simulated time
    // reaches the deadline.
    bool run_until(const std::function<bool()> &done, Time deadline);
    void run_for(Time duration) { run_until({}, now() + duration); }
    // Ends every process context that is still suspended (teardown).
    void kill_all_tasks();
    // The board was reset: from here no process, interrupt handler or tasklet
    // runs again (the code running at that instant goes on to its next sleep
    // or return, since a C++ call cannot be cut short); hardware events go on.
    void halt(const std::string &why);
    bool halted() const { return halted_; }
    // A board reset restarts the kernel: the next run, on the scheduler's
    // stack, calls on_reboot, which calls reboot(): every task is ended, the
    // module's memory, lines, tasklets, nodes and files are gone, and the
    // kernel runs again with no module loaded.
    void request_reboot() { reboot_pending_ = true; }
    void reboot();
    std::function<void()> on_reboot;

    // ---- tasks (sched.cpp) ----
    Task &spawn(TaskKind kind, const std::string &name, int uid, std::function<void()> body);
    Task &current_task() { return *current_; }
    Task *find_task(int pid);
    // Tasks that have not exited; at most task_limit (0: no bound) may live
    // at once, as the kernel's task memory allows (fork's EAGAIN beyond).
    std::size_t live_tasks() const;
    std::size_t task_limit = 0;
    const std::vector<std::unique_ptr<Task>> &tasks() const { return tasks_; }
    void wake_up_process(Task &t);
    // Ends a suspended task through its exit path the next time it is scheduled.
    void kill_task(Task &t);
    bool in_interrupt() const { return irq_depth_ > 0; }
    bool in_softirq() const { return in_softirq_; }

    // ---- services behind the platform layer (their entry points: exports.cpp) ----
    // Preemption points, local masking, interrupt lines (irq.cpp).
    // A preemption point, then `cost` of busy-waiting during which
    // interrupts are taken as they arrive (udelay).
    void preempt(Time cost = 0) {
        const Time target = events_.now() + cost;
        if (!advance_quickly(target)) preempt_slow(target, true);
    }
    // A register access: its cost passes with the hardware's events at their
    // own times but no interrupt taken (one instruction), then the
    // preemption point at which the access itself happens.
    void access_time(Time cost) {
        const Time target = events_.now() + cost;
        if (!advance_quickly(target)) preempt_slow(target, false);
    }
    // The common case of access_time alone: false (and nothing done) when
    // events or interrupts are due within the access.
    bool access_time_quickly(Time cost) { return advance_quickly(events_.now() + cost); }
    unsigned long irq_save();
    void irq_restore(unsigned long flags);
    void irq_disable();
    void irq_enable();
    bool irqs_masked() const { return masked_; }
    int request_irq(unsigned irq, irq_handler_t handler, unsigned long flags, const char *name,
                    void *dev_id);
    void free_irq(unsigned irq, void *dev_id);
    void disable_irq(unsigned irq);
    void enable_irq(unsigned irq);
    const IrqLine &irq_line(unsigned irq) const { return irqs_.at(irq); }
    int set_external_irq(int irq, int trigger, int pullup);

    // Wait queues, sleeping, completions (wait.cpp).
    void add_wait_queue(wait_queue_head_t *q, wait_queue_t *w, bool exclusive);
    void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *w);
    void wake_up(wait_queue_head_t *q, unsigned mode, int nr_exclusive);
    long sleep_on_timeout(wait_queue_head_t *q, long timeout);
    long schedule_timeout(long timeout);
    void schedule();

    // Tasklets (softirq.cpp). The model acts on a tasklet's own state and
    // count words wherever the module keeps them: a host tasklet_struct, or
    // (given its face) the object's on the emulated CPU, seen in host memory.
    void tasklet_schedule(tasklet_struct *t) { tasklet_schedule(t, nullptr); }
    void tasklet_schedule(void *t, const TaskletFace *face);
    // As 2.4's: yields while the tasklet is scheduled, so it returns once
    // the tasklet has run; on one that is disabled it never returns.
    void tasklet_kill(tasklet_struct *t) { tasklet_kill(t, nullptr); }
    void tasklet_kill(void *t, const TaskletFace *face);
    // Takes a scheduled tasklet off the queue unrun (the loader's reclaim).
    void tasklet_drop(const void *t);
    std::vector<const void *> scheduled_tasklets() const {
        std::vector<const void *> out;
        for (const QueuedTasklet &q : tasklets_) out.push_back(q.t);
        return out;
    }

    // Kernel threads (sched.cpp), completions (wait.cpp), signals (signal.cpp).
    int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
    void daemonize();
    void reparent_to_init();
    void complete(completion *c);
    void wait_for_completion(completion *c);
    [[noreturn]] void do_exit(long code);
    int kill_proc(int pid, int sig, int priv);
    // A signal to a user process, from the terminal.
    void send_signal(Task &t, int sig);

    // User memory (uaccess.cpp).
    unsigned long copy_to_user(void *to, const void *from, unsigned long n);
    unsigned long copy_from_user(void *to, const void *from, unsigned long n);
    int get_user(void *value, const void *uaddr, unsigned size);
    // Terminal-side access to user memory (no faults: for set-up and checks).
    UserRegion *region_of(Task &t, std::uint32_t addr);

    // The log (printk.cpp), time (kernel.cpp).
    void printk(const std::string &text);
    void udelay(unsigned long usecs);
    volatile unsigned long &jiffies_ref();
    std::uint64_t jiffies64() const { return jiffies64_; }

    // Runs fn as an interrupt handler at `at` (masked, at the next preemption
    // point), for tests that play a producer in interrupt context.
    void inject_interrupt(Time at, std::function<void()> fn);

    // ---- the ISA-level CPU ----
    // Set while the emulated CPU executes module code: interrupts are then
    // taken by the CPU at its instruction boundaries, not at the kernel's
    // preemption points, and nothing may sleep.
    void set_in_emulator(bool on) { in_emulator_ = on; }
    bool in_emulator() const { return in_emulator_; }
    // The local mask, as the emulated CPSR's I bit holds it.
    void set_irqs_masked(bool masked) { masked_ = masked; }
    // Whether unmasked interrupts would find work now.
    bool interrupt_pending() const { return !halted_ && interrupt_work(); }

    // ---- observation ----
    const std::vector<LogLine> &log() const { return log_; }
    // An error of the kernel model ("kernel"): it fails the test that caused it.
    void error(const std::string &what);
    // Every wait queue head the kernel has seen an entry on.
    bool queue_has_entries(const wait_queue_head_t *q) const;
    std::vector<const wait_queue_head_t *> known_queues() const { return known_queues_; }
    void forget_queues_in(const std::function<bool(const void *)> &inside);
    std::uint64_t switches() const { return switches_; }

    // A record of the services whose order matters at load and unload
    // ("request_irq 44 0", "disable_irq 44", "kill_proc 3 15", "exit 3", ...), when on.
    struct TraceEntry {
        Time time;
        std::string what;
    };
    void set_tracing(bool on) { tracing_ = on; }
    const std::vector<TraceEntry> &trace() const { return trace_; }
    void trace(const std::string &what) {
        if (tracing_) trace_.push_back({now(), what});
    }

    KernelFaults faults;
    Time register_access_cost = nanoseconds(100);
    // Echo the kernel log to stderr as it is written.
    bool echo_log = false;

  private:
    [[noreturn]] static void no_kernel();
    void log_error(const Diagnostic &d);
    // Adds a queue to the known ones (every sleep and wake).
    void note_queue(const wait_queue_head_t *q);
    // The common case inline: nothing due up to the target, no run's end
    // before it, and nothing an interrupt return would do (masked, or no
    // work of that kind).
    bool advance_quickly(Time target) {
        if (events_.next_time() > target && target <= stop_at_ &&
            (masked_ || halted_ || !interrupt_work_maybe())) {
            if (target > events_.now()) events_.set_now(target);
            return true;
        }
        return false;
    }
    void preempt_slow(Time target, bool interruptible);
    // Whether the code running is on a context (a process's, or the idle
    // one's interrupts), which a run's end can pause: not the run loop,
    // wherever it runs.
    bool pausable() const { return Context::running() != nullptr && !in_place_; }
    // How long a handler taken while no process runs may take at most
    // (they take microseconds); one taken earlier before a run's end runs
    // on the scheduler's stack, where it could not be stopped.
    static constexpr Time kHandlerReach = milliseconds(1);
    // From a process context: back to the run's caller, the process still on
    // the CPU; the next run resumes it first.
    void pause();
    // The running task is on the CPU: a wake-up does not queue it.
    bool on_cpu(const Task &t) const { return &t == current_ || &t == paused_; }
    // Lets the other runnable tasks run; the caller stays runnable.
    void yield();
    // What a task that can never go on does: it stays off the CPU for good
    // (until the terminal ends it at teardown).
    [[noreturn]] void hang();
    bool tasklet_queued(const void *t) const;
    struct QueuedTasklet {
        void *t;
        const TaskletFace *face;  // null: a host tasklet_struct
    };
    static unsigned long tasklet_state(const QueuedTasklet &q);
    static void set_tasklet_state(const QueuedTasklet &q, unsigned long state);
    static int tasklet_count(const QueuedTasklet &q);
    // The line service_interrupts would take next, or -1. Inline, from the
    // SoC's two pending registers: every preemption point asks.
    int soc_pending_irq() const {
        return lowest_pending_irq(*srcpnd_, *eintpend_, enabled_ & ~in_service_);
    }
    // Whether service_interrupts would take a line of the SoC: a yes or no,
    // without finding which (every unmasked preemption point asks).
    bool soc_irq_waiting() const {
        const std::uint64_t enabled = enabled_ & ~in_service_;
        return ((*srcpnd_ & ~0x30u & static_cast<std::uint32_t>(enabled)) |
                (*eintpend_ & 0xFFFFF0u & static_cast<std::uint32_t>(enabled >> 28))) != 0;
    }
    // What service_interrupts would find to do with interrupts unmasked.
    bool interrupt_work() const { return soc_irq_waiting() || kernel_work(); }
    bool kernel_work() const {
        return irq_depth_ == 0 &&
               (ticks_pending_ > 0 || injected_due_ || (!in_softirq_ && !tasklets_.empty()));
    }
    // interrupt_work or more: a line whose handler runs (unmasked) counts
    // too. Every unmasked register access asks; a yes sends it the slow way,
    // which finds the same.
    bool interrupt_work_maybe() const {
        return ((*srcpnd_ & take_main_) | (*eintpend_ & take_ext_)) != 0 || kernel_work();
    }
    void enabled_changed() {
        take_main_ = static_cast<std::uint32_t>(enabled_) & ~0x30u;
        take_ext_ = static_cast<std::uint32_t>(enabled_ >> 28) & 0xFFFFF0u;
    }
    // Whether service_interrupts, called now from the scheduler, would do
    // anything beyond looking.
    bool service_has_work() const {
        return ticks_pending_ > 0 || soc_pending_irq() >= 0 || !tasklets_.empty();
    }
    int request_irq_line(unsigned irq, irq_handler_t handler, unsigned long flags, const char *name,
                         void *dev_id);
    // Copies n bytes between user memory at addr and kernel memory; returns
    // the bytes not copied (from the first one that faults).
    unsigned long copy_user(std::uintptr_t addr, std::uint8_t *kernel, unsigned long n,
                            bool to_user);
    // The run loop, from the scheduler's stack (run_until) or in place on
    // a sleeper's (block): one set of steps, run from `at` until a step needs
    // what only the scheduler's stack can do. `self` is the sleeper, whose
    // turn then goes on with no switch.
    struct Run;
    enum class LoopAt : unsigned char { Top, AfterLookService };
    enum class LoopExit : unsigned char { Return, Switch, Idle, Self, Rethrow, Reboot };
    void loop_steps(Run &r, const Task *self, LoopAt at);
    // service_idle's work where the loop runs; false when it needs the idle
    // context (only the scheduler's stack can switch to it).
    bool serve_idle_here();
    void switch_to(Task &t);
    void block();
    void service_interrupts();
    // A tick or an injected handler, as service_interrupts takes them.
    void kernel_interrupt();
    void run_tasklets();
    // The kernel's tick (timer 4): a kept event, rescheduled each jiffy.
    static void fire_jiffy(void *self, unsigned);
    void task_main(Task &t);
    void make_idle_context();

    static Kernel *instance_;
    EventQueue &events_;
    S3c2410 &soc_;
    Diagnostics &diagnostics_;
    const std::uint32_t *srcpnd_;    // the SoC's SRCPND
    const std::uint32_t *eintpend_;  // and EINTPEND
    std::unique_ptr<Vfs> vfs_;
    std::unique_ptr<ModuleLoader> loader_;
    std::vector<std::unique_ptr<Task>> tasks_;
    Task *idle_ = nullptr;
    Task *current_ = nullptr;
    RunQueue runqueue_;
    int next_pid_ = 1;

    bool masked_ = false;
    bool halted_ = false;
    bool reboot_pending_ = false;
    Time stop_at_ = kNever;   // the end of the run in progress
    Task *paused_ = nullptr;  // the process a run's end stopped mid-wait
    Run *run_ = nullptr;      // the run in progress, for a sleeper's loop in place
    // A sleeper runs the run loop on its own stack: what runs there runs as
    // on the scheduler's (no process on the CPU, nothing it can pause).
    bool in_place_ = false;
    bool in_emulator_ = false;
    int irq_depth_ = 0;
    bool in_softirq_ = false;
    std::vector<IrqLine> irqs_;
    std::uint64_t enabled_ = 0;     // bit n: IRQ n requested and enabled
    std::uint64_t in_service_ = 0;  // bit n: IRQ n's handler is running
    // The enabled lines' bits of SRCPND (but the cascades) and of EINTPEND.
    std::uint32_t take_main_ = 0, take_ext_ = 0;
    std::deque<QueuedTasklet> tasklets_;
    std::deque<std::pair<Time, std::function<void()>>> injected_;
    bool injected_due_ = false;

    volatile unsigned long *jiffies_;
    std::uint64_t jiffies64_ = 0;
    int ticks_pending_ = 0;
    Timer jiffy_ev_{&fire_jiffy, this};
    struct JiffyTimer {
        std::uint64_t expire;
        Task *task;
    };
    std::vector<JiffyTimer> jiffy_timers_;  // in arming order; a few at most

    std::vector<const wait_queue_head_t *> known_queues_;  // sorted
    const wait_queue_head_t *last_queue_ = nullptr;        // the last one noted
    std::vector<LogLine> log_;
    bool tracing_ = false;
    std::vector<TraceEntry> trace_;
    std::uint64_t switches_ = 0;
};

}  // namespace sim
