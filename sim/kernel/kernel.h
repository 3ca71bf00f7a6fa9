// The kernel model: one CPU, a non-preemptive 2.4-style kernel, simulated time.
//
// Process contexts (the module loader, kernel threads, user processes) are
// stackful contexts; a process runs until it sleeps. Interrupts are taken at
// preemption points, which are the calls into the platform layer: if local
// interrupts are unmasked and an enabled line requests, its handler runs
// there, masked. Tasklets run when the outermost interrupt returns with
// interrupts unmasked, or at the next preemption point after they are enabled.
// When nothing can run, time jumps to the next hardware event.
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

#include "kernel/context.h"
#include "kernel/event_queue.h"
#include "platform/kernel.h"
#include "soc/irq_lines.h"

namespace sim {

class S3c2410;
class Vfs;
class ModuleLoader;

struct LogLine {
    Time time;
    std::string text;
};

enum class TaskKind { Idle, Loader, KernelThread, User };

// A piece of a user process's address space.
struct UserRegion {
    std::uint32_t base;
    std::uint32_t size;
    bool readable;
    bool writable;
    std::vector<std::uint8_t> bytes;
};

struct Task {
    task_struct ts{};
    TaskKind kind = TaskKind::Idle;
    int uid = 0;
    std::unique_ptr<Context> ctx;
    std::function<void()> body;
    int (*thread_fn)(void *) = nullptr;
    void *thread_arg = nullptr;
    int parent = 0;
    bool on_runqueue = false;
    bool exited = false;
    bool killed = false;  // ended by the terminal at teardown
    bool daemonized = false;
    bool reparented = false;
    bool saved_masked = false;
    long exit_code = 0;
    std::jmp_buf exit_jb{};
    std::vector<UserRegion> memory;
    // A schedule_timeout entry is armed (the tick clears the flag when it
    // expires the entry).
    bool timer_armed = false;
};

struct IrqLine {
    irq_handler_t handler = nullptr;
    void *dev_id = nullptr;
    std::string name;
    unsigned long flags = 0;
    bool requested = false;
    bool enabled = false;
    std::uint64_t count = 0;  // handler runs
};

// Calls of the board's LCD panel driver, as the module made them.
struct LcdCall {
    Time time;
    std::string entry;  // "open", "close", "write", "waitvsync"
    int first = 0;
    int second = 0;
};

// Faults a test can inject into kernel services.
struct KernelFaults {
    std::map<unsigned, int> request_irq;  // irq -> result
    std::map<int, int> set_external_irq;  // irq -> result
    int register_chrdev = 0;              // result of devfs_register_chrdev
    int kernel_thread = 0;                // negative result of kernel_thread
};

class Kernel {
  public:
    static constexpr const char *kVersion = "2.4.18-rmk7-pxa1";
    static constexpr std::uint32_t kTaskSize = 0xC0000000u;  // user addresses lie below
    static constexpr Time kJiffy = milliseconds(10);         // HZ = 100

    Kernel(EventQueue &events, S3c2410 &soc, unsigned long jiffies_start = 0);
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

    // ---- running the simulation (from the scheduler's stack only) ----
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

    // ---- tasks ----
    Task &spawn(TaskKind kind, const std::string &name, int uid, std::function<void()> body);
    Task &current_task() { return *current_; }
    Task *find_task(int pid);
    const std::vector<std::unique_ptr<Task>> &tasks() const { return tasks_; }
    void wake_up_process(Task &t);
    // Ends a suspended task through its exit path the next time it is scheduled.
    void kill_task(Task &t);
    bool in_interrupt() const { return irq_depth_ > 0; }
    bool in_softirq() const { return in_softirq_; }

    // ---- services behind the platform layer ----
    void preempt(Time cost = 0) {
        // The common case inline: nothing due within the cost, and nothing
        // an interrupt return would do (masked, or no work of that kind).
        const Time target = events_.now() + cost;
        if (events_.next_time() > target && (masked_ || halted_ || !interrupt_work())) {
            if (target > events_.now()) events_.set_now(target);
            return;
        }
        preempt_slow(target);
    }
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

    void add_wait_queue(wait_queue_head_t *q, wait_queue_t *w, bool exclusive);
    void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *w);
    void wake_up(wait_queue_head_t *q, unsigned mode, int nr_exclusive);
    long sleep_on_timeout(wait_queue_head_t *q, long timeout);
    long schedule_timeout(long timeout);
    void schedule();

    void tasklet_schedule(tasklet_struct *t);
    void tasklet_kill(tasklet_struct *t);
    std::vector<tasklet_struct *> scheduled_tasklets() const {
        return {tasklets_.begin(), tasklets_.end()};
    }

    int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
    void daemonize();
    void reparent_to_init();
    void complete(completion *c);
    void wait_for_completion(completion *c);
    [[noreturn]] void do_exit(long code);
    int kill_proc(int pid, int sig, int priv);
    // A signal to a user process, from the terminal.
    void send_signal(Task &t, int sig);

    unsigned long copy_to_user(void *to, const void *from, unsigned long n);
    unsigned long copy_from_user(void *to, const void *from, unsigned long n);
    int get_user(void *value, const void *uaddr, unsigned size);
    // Terminal-side access to user memory (no faults: for set-up and checks).
    UserRegion *region_of(Task &t, std::uint32_t addr);

    void printk(const std::string &text);
    void udelay(unsigned long usecs);
    volatile unsigned long &jiffies_ref();
    std::uint64_t jiffies64() const { return jiffies64_; }

    void lcd_call(const char *entry, int first = 0, int second = 0);
    const std::vector<LcdCall> &lcd_calls() const { return lcd_calls_; }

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
    // Errors that fail the test that caused them (model misuse, bad accesses).
    const std::vector<std::string> &errors() const { return errors_; }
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
    // Adds a queue to the known ones (every sleep and wake).
    void note_queue(const wait_queue_head_t *q);
    void preempt_slow(Time target);
    // The line service_interrupts would take next, or -1. Inline, from the
    // SoC's two pending registers: every preemption point asks.
    int soc_pending_irq() const {
        return lowest_pending_irq(*srcpnd_, *eintpend_, enabled_ & ~in_service_);
    }
    // What service_interrupts would find to do with interrupts unmasked.
    bool interrupt_work() const {
        if (irq_depth_ == 0 &&
            (ticks_pending_ > 0 || injected_due_ || (!in_softirq_ && !tasklets_.empty())))
            return true;
        return soc_pending_irq() >= 0;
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
    void switch_to(Task &t);
    void block();
    void service_interrupts();
    void run_tasklets();
    void jiffy_tick();
    void task_main(Task &t);

    static Kernel *instance_;
    EventQueue &events_;
    S3c2410 &soc_;
    const std::uint32_t *srcpnd_;    // the SoC's SRCPND
    const std::uint32_t *eintpend_;  // and EINTPEND
    std::unique_ptr<Vfs> vfs_;
    std::unique_ptr<ModuleLoader> loader_;
    std::vector<std::unique_ptr<Task>> tasks_;
    Task *idle_ = nullptr;
    Task *current_ = nullptr;
    std::deque<Task *> runqueue_;
    int next_pid_ = 1;

    bool masked_ = false;
    bool halted_ = false;
    bool in_emulator_ = false;
    int irq_depth_ = 0;
    bool in_softirq_ = false;
    std::vector<IrqLine> irqs_;
    std::uint64_t enabled_ = 0;     // bit n: IRQ n requested and enabled
    std::uint64_t in_service_ = 0;  // bit n: IRQ n's handler is running
    std::deque<tasklet_struct *> tasklets_;
    std::deque<std::pair<Time, std::function<void()>>> injected_;
    bool injected_due_ = false;

    volatile unsigned long *jiffies_;
    std::uint64_t jiffies64_ = 0;
    int ticks_pending_ = 0;
    struct JiffyTimer {
        std::uint64_t expire;
        Task *task;
    };
    std::vector<JiffyTimer> jiffy_timers_;  // in arming order; a few at most

    std::vector<const wait_queue_head_t *> known_queues_;  // sorted
    const wait_queue_head_t *last_queue_ = nullptr;        // the last one noted
    std::vector<LogLine> log_;
    std::vector<std::string> errors_;
    std::vector<LcdCall> lcd_calls_;
    bool tracing_ = false;
    std::vector<TraceEntry> trace_;
    std::uint64_t switches_ = 0;
};

}  // namespace sim
