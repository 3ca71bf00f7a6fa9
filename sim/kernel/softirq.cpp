// Tasklets: the scheduled queue, the softirq that runs it on the outermost
// interrupt's return, and 2.4's tasklet_kill.
#include "kernel/kernel.h"

#include <algorithm>

namespace sim {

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

void Kernel::tasklet_schedule(tasklet_struct *t) {
    for (tasklet_struct *q : tasklets_)
        if (q == t) return;
    tasklets_.push_back(t);
}

bool Kernel::tasklet_queued(const tasklet_struct *t) const {
    return std::find(tasklets_.begin(), tasklets_.end(), t) != tasklets_.end();
}

void Kernel::tasklet_kill(tasklet_struct *t) {
    preempt();
    if (irq_depth_ > 0 || in_softirq_ || current_ == idle_ || Context::running() == nullptr) {
        // 2.4 says "Attempt to kill tasklet from interrupt" and may then
        // schedule there.
        error("tasklet_kill in interrupt context (it can yield)");
        return;
    }
    if (masked_) error("tasklet_kill with local interrupts masked (it can yield)");
    const unsigned long sched = 1UL << TASKLET_STATE_SCHED;
    // 2.4 yields until the softirq has run the tasklet and cleared its bit;
    // the softirq keeps a disabled one queued, bit set, for good.
    while ((t->state & sched) != 0) {
        if (t->count != 0) {
            error("tasklet_kill on a disabled tasklet that is scheduled never returns");
            hang();
        }
        if (!tasklet_queued(t)) {
            error("tasklet_kill on a tasklet marked scheduled but queued nowhere never returns");
            hang();
        }
        masked_ = false;  // 2.4's schedule() comes back with interrupts on
        yield();
        preempt();
    }
}

void Kernel::tasklet_drop(tasklet_struct *t) {
    if (auto it = std::find(tasklets_.begin(), tasklets_.end(), t); it != tasklets_.end())
        tasklets_.erase(it);
    t->state &= ~(1UL << TASKLET_STATE_SCHED);
}

}  // namespace sim
