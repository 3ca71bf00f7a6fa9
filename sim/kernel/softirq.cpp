// Tasklets: the scheduled queue, the softirq that runs it on the outermost
// interrupt's return, and 2.4's tasklet_kill.
#include "kernel/kernel.h"

#include <cstdint>
#include <cstring>

namespace sim {

namespace {
std::uint32_t word_at(const void *t, std::size_t offset) {
    std::uint32_t v;
    std::memcpy(&v, static_cast<const std::uint8_t *>(t) + offset, 4);
    return v;
}
}  // namespace

unsigned long Kernel::tasklet_state(const QueuedTasklet &q) {
    if (q.face == nullptr) return static_cast<const tasklet_struct *>(q.t)->state;
    return word_at(q.t, q.face->state_offset);
}

void Kernel::set_tasklet_state(const QueuedTasklet &q, unsigned long state) {
    if (q.face == nullptr) {
        static_cast<tasklet_struct *>(q.t)->state = state;
        return;
    }
    const auto v = static_cast<std::uint32_t>(state);
    std::memcpy(static_cast<std::uint8_t *>(q.t) + q.face->state_offset, &v, 4);
}

int Kernel::tasklet_count(const QueuedTasklet &q) {
    if (q.face == nullptr) return static_cast<const tasklet_struct *>(q.t)->count;
    return static_cast<std::int32_t>(word_at(q.t, q.face->count_offset));
}

void Kernel::run_tasklets() {
    if (tasklets_.empty()) return;
    in_softirq_ = true;
    bool ran = true;
    while (ran && !tasklets_.empty()) {
        ran = false;
        std::deque<QueuedTasklet> list;
        list.swap(tasklets_);
        for (const QueuedTasklet &q : list) {
            if (tasklet_count(q) != 0) {  // disabled: stays scheduled
                tasklets_.push_back(q);
                continue;
            }
            set_tasklet_state(q, tasklet_state(q) & ~(1UL << TASKLET_STATE_SCHED));
            ran = true;
            if (q.face == nullptr) {
                auto *t = static_cast<tasklet_struct *>(q.t);
                t->func(t->data);
            } else {
                q.face->run(q.t, q.face->context);
            }
            if (masked_) {
                error("a tasklet returned with local interrupts masked");
                masked_ = false;
            }
        }
    }
    in_softirq_ = false;
}

void Kernel::tasklet_schedule(void *t, const TaskletFace *face) {
    if (!tasklet_queued(t)) tasklets_.push_back({t, face});
}

bool Kernel::tasklet_queued(const void *t) const {
    for (const QueuedTasklet &q : tasklets_)
        if (q.t == t) return true;
    return false;
}

void Kernel::tasklet_kill(void *t, const TaskletFace *face) {
    preempt();
    if (irq_depth_ > 0 || in_softirq_ || current_ == idle_ || Context::running() == nullptr) {
        // 2.4 says "Attempt to kill tasklet from interrupt" and may then
        // schedule there.
        error("tasklet_kill in interrupt context (it can yield)");
        return;
    }
    if (masked_) error("tasklet_kill with local interrupts masked (it can yield)");
    const unsigned long sched = 1UL << TASKLET_STATE_SCHED;
    const QueuedTasklet q{t, face};
    // 2.4 yields until the softirq has run the tasklet and cleared its bit;
    // the softirq keeps a disabled one queued, bit set, for good.
    while ((tasklet_state(q) & sched) != 0) {
        if (tasklet_count(q) != 0) {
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

void Kernel::tasklet_drop(const void *t) {
    for (auto it = tasklets_.begin(); it != tasklets_.end(); ++it) {
        if (it->t != t) continue;
        const QueuedTasklet q = *it;
        tasklets_.erase(it);
        set_tasklet_state(q, tasklet_state(q) & ~(1UL << TASKLET_STATE_SCHED));
        return;
    }
}

}  // namespace sim
