// Interrupts: the preemption points where hardware events run and
// requesting lines are taken, local masking, the interrupt lines the module
// requests, and the kernel's own tick.
#include "kernel/kernel.h"

#include <algorithm>

#include "soc/s3c2410.h"

namespace sim {

void Kernel::fire_jiffy(void *self, unsigned) {
    auto &k = *static_cast<Kernel *>(self);
    ++k.ticks_pending_;
    k.events_.schedule(k.jiffy_ev_, k.now() + kJiffy);
}

void Kernel::preempt_slow(Time target, bool interruptible) {
    for (;;) {
        // Up to the run's end, if this is a process that can stop there.
        const Time limit = pausable() ? std::min(target, stop_at_) : target;
        while (events_.next_time() <= limit) {
            events_.run_next();
            if (interruptible) service_interrupts();
        }
        if (limit > now()) events_.set_now(limit);
        if (limit >= target) break;
        pause();
        // What the caller of the run did meanwhile (a line set, a source
        // latched) is taken at once by a busy wait.
        if (interruptible) service_interrupts();
    }
    service_interrupts();
}

void Kernel::inject_interrupt(Time at, std::function<void()> fn) {
    events_.schedule_at(at, [this, fn = std::move(fn)]() mutable {
        injected_.push_back({now(), std::move(fn)});
        injected_due_ = true;
    });
}

// The kernel's own interrupt work at the outermost level: a pending tick
// first, else the oldest injected handler.
void Kernel::kernel_interrupt() {
    ++irq_depth_;
    masked_ = true;
    if (ticks_pending_ > 0) {
        --ticks_pending_;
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
    } else {
        auto item = std::move(injected_.front());
        injected_.pop_front();
        injected_due_ = !injected_.empty();
        item.second();
    }
    masked_ = false;
    --irq_depth_;
}

void Kernel::service_interrupts() {
    if (masked_ || halted_ || in_emulator_) return;
    for (;;) {
        if (irq_depth_ == 0 && (ticks_pending_ > 0 || injected_due_)) [[unlikely]] {
            kernel_interrupt();
            continue;
        }
        const int irq = soc_pending_irq();
        if (irq < 0) break;
        // Straight through for a line of the SoC: acknowledge, count, run masked.
        soc_.ack_irq(irq);
        IrqLine &line = irqs_[static_cast<std::size_t>(irq)];
        ++line.count;
        ++irq_depth_;
        const std::uint64_t bit = std::uint64_t{1} << irq;
        in_service_ |= bit;
        masked_ = true;  // fast handlers run masked
        line.handler(irq, line.dev_id, nullptr);
        masked_ = false;
        in_service_ &= ~bit;
        --irq_depth_;
    }
    if (!tasklets_.empty() && irq_depth_ == 0 && !in_softirq_ && !masked_) [[unlikely]]
        run_tasklets();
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
    enabled_changed();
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
    enabled_changed();
}

void Kernel::disable_irq(unsigned irq) {
    preempt();
    if (irq >= irqs_.size()) return;
    if (tracing_) trace("disable_irq " + std::to_string(irq));
    irqs_[irq].enabled = false;
    enabled_ &= ~(std::uint64_t{1} << irq);
    enabled_changed();
}

void Kernel::enable_irq(unsigned irq) {
    if (irq < irqs_.size()) {
        irqs_[irq].enabled = true;
        if (irqs_[irq].requested) enabled_ |= std::uint64_t{1} << irq;
        enabled_changed();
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

}  // namespace sim
