// Wait queues and sleeping: 2.4's list-based queues with exclusive and
// non-exclusive entries, timeouts on the jiffy timer list, completions.
#include "kernel/kernel.h"

#include <algorithm>
#include <cstddef>

namespace sim {

namespace {

bool list_empty(const list_head *h) { return h->next == h; }

void list_add(list_head *n, list_head *head) {  // at the head
    n->next = head->next;
    n->prev = head;
    // The old first entry has to be relinked while head->next still points to it.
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
    // Null links mark an entry as on no queue; remove_wait_queue() tests for that, so removing
    // twice does no harm.
    n->next = n->prev = nullptr;
}

// The list node is embedded in the entry, so stepping back by its offset gives the entry itself.
wait_queue_t *entry_of(list_head *l) {
    return reinterpret_cast<wait_queue_t *>(reinterpret_cast<char *>(l) -
                                            offsetof(wait_queue_t, task_list));
}

Task *task_of(task_struct *ts) { return static_cast<Task *>(ts->kernel_private); }

}  // namespace

void Kernel::add_wait_queue(wait_queue_head_t *q, wait_queue_t *w, bool exclusive) {
    preempt();
    note_queue(q);
    // Exclusive waiters go to the tail and the others to the head, so wake_up() meets every
    // non-exclusive one before an exclusive wake can end its walk.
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
    // The following entry is read before this one's task is woken, so the walk does not need this
    // entry's links afterwards.
    for (list_head *l = q->task_list.next, *next = l->next; l != &q->task_list;
         l = next, next = l->next) {
        wait_queue_t *w = entry_of(l);
        Task *t = task_of(w->task);
        if ((static_cast<unsigned long>(w->task->state) & mode) != 0) {
            wake_up_process(*t);
            // Just the exclusive tasks actually woken count. With nr_exclusive 1 the walk ends at
            // the first; with 0 the count goes to -1 and onward, so all matching tasks are woken.
            if ((w->flags & WQ_FLAG_EXCLUSIVE) && --nr_exclusive == 0) break;
        }
    }
    preempt();
}

long Kernel::schedule_timeout(long timeout) {
    Task &t = *current_;
    // The caller sets the task's state beforehand. A negative timeout counts as 0.
    const std::uint64_t expire = jiffies64_ + static_cast<std::uint64_t>(timeout < 0 ? 0 : timeout);
    jiffy_timers_.push_back({expire, &t});
    t.timer_armed = true;
    schedule();
    // A flag still set means something other than the timer ended the sleep. The entry must go, or
    // it would expire later against a task that has left this sleep.
    if (t.timer_armed) {
        for (auto it = jiffy_timers_.begin(); it != jiffy_timers_.end(); ++it)
            if (it->task == &t) {
                jiffy_timers_.erase(it);
                break;
            }
        t.timer_armed = false;
    }
    // With expire at 150, a wake at jiffy 120 leaves 30; one at 152 gives -2, returned as 0.
    const long left = static_cast<long>(expire - jiffies64_);
    return left < 0 ? 0 : left;
}

long Kernel::sleep_on_timeout(wait_queue_head_t *q, long timeout) {
    wait_queue_t w = wait_entry_for(&current_->ts);
    // The state is set before the entry is queued, so a wake_up() arriving before schedule() finds
    // a state that matches its mode. The entry lives on this stack and must be off the queue
    // before the return.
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
    // The shortcut has to be dropped too: a new queue at the same address would otherwise be taken
    // for known and not be recorded again.
    last_queue_ = nullptr;
}

void Kernel::complete(completion *c) {
    // The count rises before the wake, so the woken task finds it nonzero. It also stays when
    // nobody waits: two calls let two later waits through at once.
    c->done++;
    wake_up(&c->wait, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 1);
}

void Kernel::wait_for_completion(completion *c) {
    preempt();
    if (c->done == 0) {
        wait_queue_t w = wait_entry_for(&current_->ts);
        add_wait_queue(&c->wait, &w, true);
        for (;;) {
            // The state is set before the test. The other way round, a complete() between test and
            // schedule() would find a running task, skip it, and the wake would be lost.
            current_->ts.state = TASK_UNINTERRUPTIBLE;
            if (c->done != 0) break;
            schedule();
        }
        // The loop ends with the state still set to sleep, so it is put back before the task goes
        // on.
        current_->ts.state = TASK_RUNNING;
        remove_wait_queue(&c->wait, &w);
    }
    c->done--;
}

}  // namespace sim
