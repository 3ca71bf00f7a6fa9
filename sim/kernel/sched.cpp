// Tasks and the scheduler: one CPU, a FIFO run queue, the run loop that
// moves time to the next hardware event when nothing can run, the board
// reset that stops it, and kernel threads with their exit.
#include "kernel/kernel.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include "soc/s3c2410.h"

namespace sim {

Task &Kernel::spawn(TaskKind kind, const std::string &name, int uid, std::function<void()> body) {
    auto t = std::make_unique<Task>();
    Task &task = *t;
    task.kind = kind;
    task.uid = uid;
    task.gid = uid;  // a user's own group
    task.ts.pid = next_pid_++;
    task.ts.state = TASK_RUNNING;
    task.ts.addr_limit = kind == TaskKind::User ? kTaskSize : ~0UL;
    task.ts.kernel_private = &task;
    std::strncpy(task.ts.comm, name.c_str(), sizeof task.ts.comm - 1);
    task.parent = current_->ts.pid;
    task.body = std::move(body);
    task.ctx = std::make_unique<Context>([this, &task] { task_main(task); });
    tasks_.push_back(std::move(t));
    task.on_runqueue = true;
    runqueue_.push_back(&task);
    return task;
}

void Kernel::task_main(Task &t) {
    if (setjmp(t.exit_jb) == 0) {
        if (!t.killed) t.body();
    }
    t.exited = true;
    t.ts.state = TASK_RUNNING;
    if (tracing_) trace("exit " + std::to_string(t.ts.pid));
}

Task *Kernel::find_task(int pid) {
    for (auto &t : tasks_)
        if (t->ts.pid == pid && !t->exited) return t.get();
    return nullptr;
}

std::size_t Kernel::live_tasks() const {
    std::size_t n = 0;
    for (const auto &t : tasks_) n += t->exited ? 0 : 1;
    return n;
}

void Kernel::wake_up_process(Task &t) {
    if (t.exited) return;
    t.ts.state = TASK_RUNNING;
    // The running task is not queued: it goes on, and queues itself if it
    // calls schedule() while still runnable.
    if (!t.on_runqueue && !on_cpu(t)) {
        t.on_runqueue = true;
        runqueue_.push_back(&t);
    }
}

void Kernel::kill_task(Task &t) {
    if (t.exited) return;
    t.killed = true;
    if (!t.on_runqueue && !on_cpu(t)) {
        t.on_runqueue = true;
        runqueue_.push_back(&t);
    }
}

// What the run loop needs wherever it runs, and what a sleeper's loop in
// place hands back to the scheduler's stack.
struct Kernel::Run {
    const std::function<bool()> &done;
    Time deadline;
    // Whether a source may have latched outside any event: on entry, and
    // after a process ran. After an event the interrupts it raised are
    // served at once (serve_idle_here), which leaves nothing for this look.
    bool look = true;
    bool handed_back = false;
    LoopExit exit = LoopExit::Return;
    bool result = false;            // Return
    Task *next = nullptr;           // Switch
    LoopAt at = LoopAt::Top;        // Idle: where the loop goes on after it
    std::exception_ptr error{};     // Rethrow: what the loop in place threw
};

void Kernel::switch_to(Task &t) {
    current_ = &t;
    masked_ = t.saved_masked;
    if (&t != idle_) ++switches_;
    t.ctx->resume();
    // A sleeper that ran the loop in place has already left the CPU as
    // below, and left the run the step it stopped at.
    if (run_->handed_back) return;
    t.saved_masked = masked_;
    current_ = idle_;
    masked_ = false;
    if (t.ctx->finished()) t.ctx.reset();
}

void Kernel::block() {
    Task &t = *current_;
    if (t.kind == TaskKind::Idle || Context::running() == nullptr) {
        error("a process-context service slept on the scheduler's stack (interrupt context?)");
        return;
    }
    if (masked_) error(std::string("task '") + t.ts.comm + "' slept with local interrupts masked");
    if (in_emulator_) {
        error("a service called inside the emulated CPU's hook tried to sleep");
        return;
    }
    Run *const r = run_;
    if (r == nullptr) {
        // No run to go on with (teardown): straight back to the scheduler.
        t.ctx->yield();
        if (t.killed) std::longjmp(t.exit_jb, 1);
        return;
    }
    // The sleeper runs the scheduler's loop itself, from where the scheduler
    // would take it up after this switch, and goes on with no switch when
    // the loop picks it; only a step that needs the scheduler's stack (another
    // context, the run's end) hands the loop back to it. The two switches a
    // sleep would cost, and the returns through frames the predictor never
    // saw after them, are then saved.
    t.saved_masked = masked_;
    current_ = idle_;
    masked_ = false;
    r->look = true;
    in_place_ = true;
    try {
        loop_steps(*r, &t, LoopAt::Top);
    } catch (...) {
        // Not through the module's frames: thrown again on the scheduler's stack.
        r->error = std::current_exception();
        r->exit = LoopExit::Rethrow;
    }
    in_place_ = false;
    if (r->exit == LoopExit::Self) {
        current_ = &t;
        masked_ = t.saved_masked;
        ++switches_;
    } else {
        r->handed_back = true;
        t.ctx->yield();
    }
    if (t.killed) std::longjmp(t.exit_jb, 1);
}

void Kernel::pause() {
    Task &t = *current_;
    paused_ = &t;
    t.ctx->yield();
    if (t.killed) std::longjmp(t.exit_jb, 1);
}

void Kernel::yield() {
    Task &t = *current_;
    t.ts.state = TASK_RUNNING;
    if (!t.on_runqueue) {
        t.on_runqueue = true;
        runqueue_.push_back(&t);
    }
    block();
}

void Kernel::hang() {
    Task &t = *current_;
    for (;;) {
        t.ts.state = TASK_UNINTERRUPTIBLE;
        masked_ = false;
        block();
    }
}

void Kernel::schedule() {
    preempt();
    Task &t = *current_;
    if (t.ts.state == TASK_INTERRUPTIBLE && t.ts.sigpending) t.ts.state = TASK_RUNNING;
    if (t.ts.state == TASK_RUNNING && !t.on_runqueue) {
        t.on_runqueue = true;
        runqueue_.push_back(&t);
    }
    block();
}

bool Kernel::run_until(const std::function<bool()> &done, Time deadline) {
    if (Context::running() != nullptr) {
        error(in_place_ ? "run_until called inside a run" : "run_until called from a process context");
        return false;
    }
    // A process busy past the deadline stops there (see pause()). A run of
    // no length is the caller's "let what I set going take its course": a
    // process busy-waiting then goes on to its next sleep.
    Run r{.done = done, .deadline = deadline};
    struct Guard {
        Kernel &k;
        Time saved_stop;
        Run *saved_run;
        ~Guard() {
            k.stop_at_ = saved_stop;
            k.run_ = saved_run;
        }
    } guard{*this, stop_at_, run_};
    stop_at_ = deadline > now() ? deadline : kNever;
    run_ = &r;
    LoopAt at = LoopAt::Top;
    for (;;) {
        loop_steps(r, nullptr, at);
        // A step that needs this stack; a sleeper that ran the loop in place
        // after the switch leaves the next such step.
        for (;;) {
            if (r.exit == LoopExit::Return) return r.result;
            if (r.exit == LoopExit::Rethrow) std::rethrow_exception(std::exchange(r.error, nullptr));
            if (r.exit == LoopExit::Reboot) {
                on_reboot();
                r.look = true;
                at = LoopAt::Top;
                break;
            }
            if (r.exit == LoopExit::Idle) {
                switch_to(*idle_);  // the idle context never sleeps
                at = r.at;
                break;
            }
            switch_to(*r.next);
            if (!r.handed_back) {
                r.look = true;
                at = LoopAt::Top;
                break;
            }
            r.handed_back = false;
        }
    }
}

void Kernel::loop_steps(Run &r, const Task *self, LoopAt at) {
    const std::function<bool()> &done = r.done;
    if (at == LoopAt::AfterLookService) goto after_look_service;
    for (;;) {
        if (reboot_pending_ && on_reboot) {
            // Carried out on the scheduler's stack, where no task's code is
            // running (a sleeper running this loop in place hands it back).
            r.exit = LoopExit::Reboot;
            return;
        }
        if (done) {
            if (done()) {
                r.exit = LoopExit::Return;
                r.result = true;
                return;
            }
            r.look = true;  // the caller's predicate may have applied a stimulus
        }
        if (paused_ != nullptr) {
            // The CPU is still in the paused process: nothing else runs
            // before it goes on.
            if (now() >= r.deadline && stop_at_ != kNever) {
                r.exit = LoopExit::Return;
                r.result = done && done();
                return;
            }
            r.exit = LoopExit::Switch;
            r.next = std::exchange(paused_, nullptr);
            return;
        }
        if (!runqueue_.empty() && !halted_) {
            Task *t = runqueue_.front();
            runqueue_.pop_front();
            t->on_runqueue = false;
            if (t->exited || !t->ctx) continue;
            r.exit = t == self ? LoopExit::Self : LoopExit::Switch;
            r.next = t;
            return;
        }
        // A source latched from outside any event (a stimulus the terminal
        // applied between runs) is taken now, not at the next event. (A line
        // that nothing services keeps its source pending for good: the
        // interrupts are looked at only when they could do something.)
        if (r.look && !halted_ && ((soc_.maybe_pending() && service_has_work()) || injected_due_)) {
            if (!serve_idle_here()) {
                r.exit = LoopExit::Idle;
                r.at = LoopAt::AfterLookService;
                return;
            }
        after_look_service:
            // Halted, nothing runs: time must still move on to the deadline.
            if ((!runqueue_.empty() && !halted_) || (done && done())) continue;
        }
        r.look = false;
        if (events_.next_time() > r.deadline) {
            if (r.deadline > now() && r.deadline != kNever) events_.set_now(r.deadline);
            r.exit = LoopExit::Return;
            r.result = done && done();
            return;
        }
        events_.run_next();
        if (!serve_idle_here()) {
            r.exit = LoopExit::Idle;
            r.at = LoopAt::Top;
            return;
        }
    }
}

bool Kernel::serve_idle_here() {
    if (halted_) return true;
    // The idle context costs two switches: taken only when the run's end is
    // near enough for a handler to reach it, and while it exists (not at
    // teardown), and only for work. Otherwise the handlers run here
    // (service_interrupts finding nothing does nothing).
    if (stop_at_ - now() >= kHandlerReach || !idle_->ctx) [[likely]] {
        service_interrupts();
        return true;
    }
    return !(service_has_work() || injected_due_);
}

void Kernel::kill_all_tasks() {
    // A suspended context is never destroyed: each is resumed once more and
    // leaves through its exit path.
    paused_ = nullptr;
    stop_at_ = kNever;
    for (auto &t : tasks_) {
        if (!t->ctx || t->exited || !t->ctx->started()) continue;
        t->killed = true;
        current_ = t.get();
        t->ctx->resume();
        current_ = idle_;
        masked_ = false;
        t->ctx.reset();
    }
    for (auto &t : tasks_)
        if (t->ctx && !t->ctx->started()) t->ctx.reset();
    runqueue_.clear();
}

void Kernel::halt(const std::string &why) {
    if (halted_) return;
    halted_ = true;
    log_.push_back({now(), "[board reset] " + why + "\n", true});
    if (echo_log) std::fprintf(stderr, "[board reset] %s\n", why.c_str());
}

// ---- kernel threads ------------------------------------------------------------

int Kernel::kernel_thread(int (*fn)(void *), void *arg, unsigned long flags) {
    (void)flags;
    preempt();
    if (faults.kernel_thread < 0) return faults.kernel_thread;
    Task &t = spawn(TaskKind::KernelThread, current_->ts.comm, 0, nullptr);
    t.thread_fn = fn;
    t.thread_arg = arg;
    t.body = [this, &t] { do_exit(t.thread_fn(t.thread_arg)); };
    return t.ts.pid;
}

void Kernel::daemonize() {
    preempt();
    current_->daemonized = true;
}

void Kernel::reparent_to_init() {
    preempt();
    current_->reparented = true;
    current_->parent = 1;
}

void Kernel::do_exit(long code) {
    Task &t = *current_;
    if (t.kind == TaskKind::Idle || Context::running() == nullptr) {
        error("do_exit outside a process context");
        std::abort();
    }
    t.exit_code = code;
    std::longjmp(t.exit_jb, 1);
}

}  // namespace sim
