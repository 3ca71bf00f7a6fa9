// The kernel model's core: construction and teardown, and time.
// The services are in files of their own: sched.cpp (tasks, the scheduler,
// kernel threads), irq.cpp, softirq.cpp, wait.cpp, signal.cpp, uaccess.cpp,
// printk.cpp; their C-linkage entry points in exports.cpp.
#include "kernel/kernel.h"

#include <cstdio>
#include <cstring>

#include "kernel/module_loader.h"
#include "kernel/vfs.h"
#include "soc/s3c2410.h"

extern "C" volatile unsigned long jiffies;

namespace sim {

Kernel *Kernel::instance_ = nullptr;

Kernel::Kernel(EventQueue &events, S3c2410 &soc, Diagnostics &diagnostics,
               unsigned long jiffies_start)
    : events_(events),
      soc_(soc),
      diagnostics_(diagnostics),
      srcpnd_(soc.intc.source_pending_word()),
      eintpend_(soc.gpio.eint_pending_word()),
      irqs_(64),
      jiffies_(&::jiffies) {
    if (instance_ != nullptr) {
        std::fprintf(stderr, "only one kernel model may exist at a time\n");
        std::abort();
    }
    instance_ = this;
    diagnostics_.set_echo([this](const Diagnostic &d) { log_error(d); });
    *jiffies_ = jiffies_start;
    vfs_ = std::make_unique<Vfs>(*this);
    loader_ = std::make_unique<ModuleLoader>(*this);
    auto idle = std::make_unique<Task>();
    idle->kind = TaskKind::Idle;
    idle->ts.pid = 0;
    idle->ts.addr_limit = ~0UL;
    idle->ts.kernel_private = idle.get();
    std::strncpy(idle->ts.comm, "swapper", sizeof idle->ts.comm - 1);
    idle_ = current_ = idle.get();
    tasks_.push_back(std::move(idle));
    make_idle_context();
    // The kernel's own tick (timer 4 on the SoC): one interrupt per jiffy.
    events_.schedule(jiffy_ev_, kJiffy);
}

void Kernel::make_idle_context() {
    // Interrupts taken while no process runs are served on a context of
    // their own, so that a run's end inside a handler stops it there too.
    idle_->exited = false;
    idle_->killed = false;
    idle_->ctx = std::make_unique<Context>([this] {
        if (setjmp(idle_->exit_jb) == 0) {
            for (;;) {
                service_interrupts();
                idle_->ctx->yield();
                if (idle_->killed) break;
            }
        }
        idle_->exited = true;
    });
}

void Kernel::reboot() {
    reboot_pending_ = false;
    const Time stop_at = stop_at_;  // the run in progress goes on to its end
    kill_all_tasks();
    stop_at_ = stop_at;
    // The tasks stay (their processes may still be asked about them), ended.
    for (auto &t : tasks_) {
        t->exited = true;
        t->on_runqueue = false;
    }
    // The module's object goes with its files: nothing of it is called again.
    vfs_ = std::make_unique<Vfs>(*this);
    loader_ = std::make_unique<ModuleLoader>(*this);
    irqs_.assign(64, IrqLine{});
    enabled_ = in_service_ = 0;
    tasklets_.clear();
    injected_.clear();
    injected_due_ = false;
    irq_depth_ = 0;
    in_softirq_ = false;
    masked_ = false;
    ticks_pending_ = 0;
    jiffy_timers_.clear();
    known_queues_.clear();
    last_queue_ = nullptr;
    paused_ = nullptr;
    current_ = idle_;
    make_idle_context();
    halted_ = false;
    log_.push_back({now(), "[board reset] the kernel started again, no module loaded\n", true});
    if (echo_log) std::fprintf(stderr, "[board reset] the kernel started again\n");
}

Kernel::~Kernel() {
    kill_all_tasks();
    loader_.reset();
    vfs_.reset();
    diagnostics_.set_echo({});
    instance_ = nullptr;
}

void Kernel::no_kernel() {
    std::fprintf(stderr, "kernel service called with no kernel model running\n");
    std::abort();
}

// ---- time ----------------------------------------------------------------------

void Kernel::udelay(unsigned long usecs) {
    // Interrupts arrive all through the loop; their handlers' time does not
    // stretch it (a simplification: the terminal's loop counts cycles).
    preempt(microseconds(static_cast<std::int64_t>(usecs)));
}

volatile unsigned long &Kernel::jiffies_ref() { return *jiffies_; }

}  // namespace sim
