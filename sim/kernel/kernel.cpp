#include "kernel/kernel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kernel/module_loader.h"
#include "kernel/vfs.h"
#include "soc/s3c2410.h"

extern "C" volatile unsigned long jiffies;

namespace sim {

Kernel *Kernel::instance_ = nullptr;

namespace {

bool list_empty(const list_head *h) { return h->next == h; }

void list_add(list_head *n, list_head *head) {  // at the head
    n->next = head->next;
    n->prev = head;
    head->next->prev = n;
    head->next = n;
}

void list_add_tail(list_head *n, list_head *head) {
    n->prev = head->prev;
    n->next = head;
    head->prev->next = n;
    head->prev = n;
}

void list_del(list_head *n) {
    n->prev->next = n->next;
    n->next->prev = n->prev;
    n->next = n->prev = nullptr;
}

wait_queue_t *entry_of(list_head *l) {
    return reinterpret_cast<wait_queue_t *>(reinterpret_cast<char *>(l) -
                                            offsetof(wait_queue_t, task_list));
}

Task *task_of(task_struct *ts) { return static_cast<Task *>(ts->kernel_private); }

}  // namespace

Kernel::Kernel(EventQueue &events, S3c2410 &soc, unsigned long jiffies_start)
    : events_(events),
      soc_(soc),
      srcpnd_(soc.intc.source_pending_word()),
      eintpend_(soc.gpio.eint_pending_word()),
      irqs_(64),
      jiffies_(&::jiffies) {
    if (instance_ != nullptr) {
        std::fprintf(stderr, "only one kernel model may exist at a time\n");
        std::abort();
    }
    instance_ = this;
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
    // The kernel's own tick (timer 4 on the SoC): one interrupt per jiffy.
    events_.schedule_at(kJiffy, [this] { jiffy_tick(); });
}

Kernel::~Kernel() {
    kill_all_tasks();
    loader_.reset();
    vfs_.reset();
    instance_ = nullptr;
}

void Kernel::no_kernel() {
    std::fprintf(stderr, "kernel service called with no kernel model running\n");
    std::abort();
}

void Kernel::error(const std::string &what) {
    errors_.push_back(what);
    log_.push_back({now(), "[model error] " + what + "\n"});
    if (echo_log) std::fprintf(stderr, "[model error] %s\n", what.c_str());
}

// ---- the tick -----------------------------------------------------------------

void Kernel::jiffy_tick() {
    ++ticks_pending_;
    events_.schedule_in(kJiffy, [this] { jiffy_tick(); });
}

// ---- tasks and scheduling ------------------------------------------------------

Task &Kernel::spawn(TaskKind kind, const std::string &name, int uid, std::function<void()> body) {
    auto t = std::make_unique<Task>();
    Task &task = *t;
    task.kind = kind;
    task.uid = uid;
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

void Kernel::wake_up_process(Task &t) {
    if (t.exited) return;
    t.ts.state = TASK_RUNNING;
    // The running task is not queued: it goes on, and queues itself if it
    // calls schedule() while still runnable.
    if (!t.on_runqueue && &t != current_) {
        t.on_runqueue = true;
        runqueue_.push_back(&t);
    }
}

void Kernel::kill_task(Task &t) {
    if (t.exited) return;
    t.killed = true;
    if (!t.on_runqueue && &t != current_) {
        t.on_runqueue = true;
        runqueue_.push_back(&t);
    }
}

void Kernel::switch_to(Task &t) {
    current_ = &t;
    masked_ = t.saved_masked;
    ++switches_;
    t.ctx->resume();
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
    t.ctx->yield();
    if (t.killed) std::longjmp(t.exit_jb, 1);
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
        error("run_until called from a process context");
        return false;
    }
    for (;;) {
        if (done && done()) return true;
        if (!runqueue_.empty() && !halted_) {
            Task *t = runqueue_.front();
            runqueue_.pop_front();
            t->on_runqueue = false;
            if (t->exited || !t->ctx) continue;
            switch_to(*t);
            continue;
        }
        // A source latched from outside any event (a stimulus the terminal
        // applied between runs) is taken now, not at the next event. (A line
        // that nothing services keeps its source pending for good: the
        // interrupts are looked at only when they could do something.)
        if (!halted_ && ((soc_.maybe_pending() && service_has_work()) || injected_due_)) {
            service_interrupts();
            // Halted, nothing runs: time must still move on to the deadline.
            if ((!runqueue_.empty() && !halted_) || (done && done())) continue;
        }
        const Time next = events_.next_time();
        if (next > deadline) {
            if (deadline > now() && deadline != kNever) events_.set_now(deadline);
            return done && done();
        }
        events_.run_next();
        service_interrupts();
    }
}

void Kernel::kill_all_tasks() {
    // A suspended context is never destroyed: each is resumed once more and
    // leaves through its exit path.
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
    log_.push_back({now(), "[board reset] " + why + "\n"});
    if (echo_log) std::fprintf(stderr, "[board reset] %s\n", why.c_str());
}

// ---- preemption points, interrupts, tasklets ----------------------------------

void Kernel::preempt_slow(Time target) {
    while (events_.next_time() <= target) {
        events_.run_next();
        service_interrupts();
    }
    if (target > now()) events_.set_now(target);
    service_interrupts();
}

void Kernel::inject_interrupt(Time at, std::function<void()> fn) {
    events_.schedule_at(at, [this, fn = std::move(fn)]() mutable {
        injected_.push_back({now(), std::move(fn)});
        injected_due_ = true;
    });
}

void Kernel::service_interrupts() {
    if (masked_ || halted_ || in_emulator_) return;
    for (;;) {
        if (ticks_pending_ > 0 && irq_depth_ == 0) {
            --ticks_pending_;
            ++irq_depth_;
            masked_ = true;
            *jiffies_ = *jiffies_ + 1;
            ++jiffies64_;
            for (;;) {
                // The earliest expiry first, then the first armed.
                auto first = jiffy_timers_.end();
                for (auto it = jiffy_timers_.begin(); it != jiffy_timers_.end(); ++it)
                    if (first == jiffy_timers_.end() || it->expire < first->expire) first = it;
                if (first == jiffy_timers_.end() || first->expire > jiffies64_) break;
                Task *t = first->task;
                jiffy_timers_.erase(first);
                t->timer_armed = false;
                wake_up_process(*t);
            }
            masked_ = false;
            --irq_depth_;
            continue;
        }
        if (injected_due_ && irq_depth_ == 0) {
            auto item = std::move(injected_.front());
            injected_.pop_front();
            injected_due_ = !injected_.empty();
            ++irq_depth_;
            masked_ = true;
            item.second();
            masked_ = false;
            --irq_depth_;
            continue;
        }
        const int irq = soc_pending_irq();
        if (irq < 0) break;
        soc_.ack_irq(irq);
        IrqLine &line = irqs_[static_cast<std::size_t>(irq)];
        ++line.count;
        ++irq_depth_;
        in_service_ |= std::uint64_t{1} << irq;
        masked_ = true;  // fast handlers run masked
        line.handler(irq, line.dev_id, nullptr);
        masked_ = false;
        in_service_ &= ~(std::uint64_t{1} << irq);
        --irq_depth_;
    }
    if (irq_depth_ == 0 && !in_softirq_ && !masked_ && !tasklets_.empty()) run_tasklets();
}

void Kernel::run_tasklets() {
    if (tasklets_.empty()) return;
    in_softirq_ = true;
    bool ran = true;
    while (ran && !tasklets_.empty()) {
        ran = false;
        std::deque<tasklet_struct *> list;
        list.swap(tasklets_);
        for (tasklet_struct *t : list) {
            if (t->count != 0) {  // disabled: stays scheduled
                tasklets_.push_back(t);
                continue;
            }
            t->state &= ~(1UL << TASKLET_STATE_SCHED);
            ran = true;
            t->func(t->data);
            if (masked_) {
                error("a tasklet returned with local interrupts masked");
                masked_ = false;
            }
        }
    }
    in_softirq_ = false;
}

unsigned long Kernel::irq_save() {
    preempt();
    const unsigned long was = masked_ ? 1 : 0;
    masked_ = true;
    return was;
}

void Kernel::irq_restore(unsigned long flags) {
    masked_ = flags != 0;
    preempt();
}

void Kernel::irq_disable() {
    preempt();
    masked_ = true;
}

void Kernel::irq_enable() {
    masked_ = false;
    preempt();
}

int Kernel::request_irq(unsigned irq, irq_handler_t handler, unsigned long flags, const char *name,
                        void *dev_id) {
    preempt();
    const int r = request_irq_line(irq, handler, flags, name, dev_id);
    if (tracing_) trace("request_irq " + std::to_string(irq) + " " + std::to_string(r));
    return r;
}

int Kernel::request_irq_line(unsigned irq, irq_handler_t handler, unsigned long flags,
                             const char *name, void *dev_id) {
    if (auto f = faults.request_irq.find(irq); f != faults.request_irq.end() && f->second != 0)
        return f->second;
    if (irq >= irqs_.size() || handler == nullptr) return -EINVAL;
    IrqLine &line = irqs_[irq];
    if (line.requested) return -EBUSY;
    line = IrqLine{handler, dev_id, name ? name : "", flags, true, true, 0};
    enabled_ |= std::uint64_t{1} << irq;
    preempt();
    return 0;
}

void Kernel::free_irq(unsigned irq, void *dev_id) {
    preempt();
    if (irq >= irqs_.size() || !irqs_[irq].requested) {
        error("free_irq of an interrupt line that is not requested: " + std::to_string(irq));
        return;
    }
    if (irqs_[irq].dev_id != dev_id)
        error("free_irq with another device id: " + std::to_string(irq));
    if (tracing_) trace("free_irq " + std::to_string(irq));
    irqs_[irq] = IrqLine{};
    enabled_ &= ~(std::uint64_t{1} << irq);
}

void Kernel::disable_irq(unsigned irq) {
    preempt();
    if (irq >= irqs_.size()) return;
    if (tracing_) trace("disable_irq " + std::to_string(irq));
    irqs_[irq].enabled = false;
    enabled_ &= ~(std::uint64_t{1} << irq);
}

void Kernel::enable_irq(unsigned irq) {
    if (irq < irqs_.size()) {
        irqs_[irq].enabled = true;
        if (irqs_[irq].requested) enabled_ |= std::uint64_t{1} << irq;
    }
    preempt();
}

int Kernel::set_external_irq(int irq, int trigger, int pullup) {
    (void)pullup;  // the board kernel ignores it
    preempt();
    if (tracing_) trace("set_external_irq " + std::to_string(irq) + " " + std::to_string(trigger));
    if (auto f = faults.set_external_irq.find(irq);
        f != faults.set_external_irq.end() && f->second != 0)
        return f->second;
    unsigned eint;
    if (irq >= 0 && irq <= 3)
        eint = static_cast<unsigned>(irq);
    else if (irq >= 32 && irq <= 51)
        eint = static_cast<unsigned>(irq - 28);
    else
        return -EINVAL;
    soc_.gpio.set_trigger(eint, static_cast<unsigned>(trigger));
    preempt();
    return 0;
}

// ---- wait queues and sleeping ----------------------------------------------------

void Kernel::add_wait_queue(wait_queue_head_t *q, wait_queue_t *w, bool exclusive) {
    preempt();
    note_queue(q);
    if (exclusive) {
        w->flags |= WQ_FLAG_EXCLUSIVE;
        list_add_tail(&w->task_list, &q->task_list);
    } else {
        w->flags &= ~static_cast<unsigned>(WQ_FLAG_EXCLUSIVE);
        list_add(&w->task_list, &q->task_list);
    }
}

void Kernel::remove_wait_queue(wait_queue_head_t *q, wait_queue_t *w) {
    (void)q;
    preempt();
    if (w->task_list.next != nullptr) list_del(&w->task_list);
}

void Kernel::wake_up(wait_queue_head_t *q, unsigned mode, int nr_exclusive) {
    note_queue(q);
    for (list_head *l = q->task_list.next, *next = l->next; l != &q->task_list;
         l = next, next = l->next) {
        wait_queue_t *w = entry_of(l);
        Task *t = task_of(w->task);
        if ((static_cast<unsigned long>(w->task->state) & mode) != 0) {
            wake_up_process(*t);
            if ((w->flags & WQ_FLAG_EXCLUSIVE) && --nr_exclusive == 0) break;
        }
    }
    preempt();
}

long Kernel::schedule_timeout(long timeout) {
    Task &t = *current_;
    const std::uint64_t expire = jiffies64_ + static_cast<std::uint64_t>(timeout < 0 ? 0 : timeout);
    jiffy_timers_.push_back({expire, &t});
    t.timer_armed = true;
    schedule();
    if (t.timer_armed) {
        for (auto it = jiffy_timers_.begin(); it != jiffy_timers_.end(); ++it)
            if (it->task == &t) {
                jiffy_timers_.erase(it);
                break;
            }
        t.timer_armed = false;
    }
    const long left = static_cast<long>(expire - jiffies64_);
    return left < 0 ? 0 : left;
}

long Kernel::sleep_on_timeout(wait_queue_head_t *q, long timeout) {
    wait_queue_t w = wait_entry_for(&current_->ts);
    current_->ts.state = TASK_UNINTERRUPTIBLE;
    add_wait_queue(q, &w, false);
    const long left = schedule_timeout(timeout);
    remove_wait_queue(q, &w);
    return left;
}

void Kernel::note_queue(const wait_queue_head_t *q) {
    if (q == last_queue_) return;  // the same queue, sleep after sleep
    last_queue_ = q;
    // Sorted, so the set stays in address order; a queue is seen on every
    // sleep and wake, a new one rarely.
    const auto it = std::lower_bound(known_queues_.begin(), known_queues_.end(), q);
    if (it == known_queues_.end() || *it != q) known_queues_.insert(it, q);
}

bool Kernel::queue_has_entries(const wait_queue_head_t *q) const {
    return !list_empty(&q->task_list);
}

void Kernel::forget_queues_in(const std::function<bool(const void *)> &inside) {
    std::erase_if(known_queues_, [&](const wait_queue_head_t *q) { return inside(q); });
    last_queue_ = nullptr;
}

// ---- tasklets -------------------------------------------------------------------------

void Kernel::tasklet_schedule(tasklet_struct *t) {
    for (tasklet_struct *q : tasklets_)
        if (q == t) return;
    tasklets_.push_back(t);
}

void Kernel::tasklet_kill(tasklet_struct *t) {
    preempt();
    for (auto it = tasklets_.begin(); it != tasklets_.end(); ++it)
        if (*it == t) {
            tasklets_.erase(it);
            break;
        }
    t->state &= ~(1UL << TASKLET_STATE_SCHED);
}

// ---- threads, completions, signals ----------------------------------------------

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

void Kernel::complete(completion *c) {
    c->done++;
    wake_up(&c->wait, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 1);
}

void Kernel::wait_for_completion(completion *c) {
    preempt();
    if (c->done == 0) {
        wait_queue_t w = wait_entry_for(&current_->ts);
        add_wait_queue(&c->wait, &w, true);
        for (;;) {
            current_->ts.state = TASK_UNINTERRUPTIBLE;
            if (c->done != 0) break;
            schedule();
        }
        current_->ts.state = TASK_RUNNING;
        remove_wait_queue(&c->wait, &w);
    }
    c->done--;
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

int Kernel::kill_proc(int pid, int sig, int priv) {
    (void)priv;
    preempt();
    Task *t = find_task(pid);
    if (tracing_) trace("kill_proc " + std::to_string(pid) + " " + std::to_string(sig));
    if (t == nullptr) return -3;  // ESRCH
    send_signal(*t, sig);
    return 0;
}

void Kernel::send_signal(Task &t, int sig) {
    if (sig <= 0 || sig > 64) return;
    const unsigned idx = static_cast<unsigned>(sig - 1);
    t.ts.pending.sig[idx / 32] |= 1UL << (idx % 32);
    recalc_sigpending(&t.ts);
    if (t.ts.sigpending && t.ts.state == TASK_INTERRUPTIBLE) wake_up_process(t);
}

// ---- user memory ------------------------------------------------------------------------

UserRegion *Kernel::region_of(Task &t, std::uint32_t addr) {
    for (UserRegion &r : t.memory)
        if (addr >= r.base && addr - r.base < r.size) return &r;
    return nullptr;
}

unsigned long Kernel::copy_user(std::uintptr_t addr, std::uint8_t *kernel, unsigned long n,
                                bool to_user) {
    preempt();
    unsigned long done = 0;
    while (done < n) {
        UserRegion *r =
            addr > 0xFFFFFFFFu ? nullptr : region_of(*current_, static_cast<std::uint32_t>(addr));
        if (r == nullptr || !(to_user ? r->writable : r->readable)) break;
        const unsigned long off = static_cast<unsigned long>(addr - r->base);
        const unsigned long chunk = std::min<unsigned long>(n - done, r->size - off);
        if (to_user)
            std::memcpy(r->bytes.data() + off, kernel + done, chunk);
        else
            std::memcpy(kernel + done, r->bytes.data() + off, chunk);
        done += chunk;
        addr += chunk;
    }
    return n - done;
}

unsigned long Kernel::copy_to_user(void *to, const void *from, unsigned long n) {
    return copy_user(reinterpret_cast<std::uintptr_t>(to),
                     const_cast<std::uint8_t *>(static_cast<const std::uint8_t *>(from)), n, true);
}

unsigned long Kernel::copy_from_user(void *to, const void *from, unsigned long n) {
    auto *dst = static_cast<std::uint8_t *>(to);
    const unsigned long left = copy_user(reinterpret_cast<std::uintptr_t>(from), dst, n, false);
    // What could not be fetched reads as zeros, as the kernel's copy leaves it.
    if (left != 0) std::memset(dst + (n - left), 0, left);
    return left;
}

int Kernel::get_user(void *value, const void *uaddr, unsigned size) {
    std::uint8_t buf[4] = {0, 0, 0, 0};
    if (copy_from_user(buf, uaddr, size) != 0) return -EFAULT;
    std::memcpy(value, buf, size);
    return 0;
}

// ---- log and time ---------------------------------------------------------------------------

void Kernel::printk(const std::string &text) {
    preempt();
    log_.push_back({now(), text});
    if (echo_log)
        std::fprintf(stderr, "[%12.6f] %s", static_cast<double>(now()) / 1e9, text.c_str());
}

void Kernel::udelay(unsigned long usecs) {
    preempt(microseconds(static_cast<std::int64_t>(usecs)));
}

volatile unsigned long &Kernel::jiffies_ref() { return *jiffies_; }

void Kernel::lcd_call(const char *entry, int first, int second) {
    preempt();
    lcd_calls_.push_back({now(), entry, first, second});
}

}  // namespace sim
