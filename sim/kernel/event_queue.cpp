#include "event_queue.h"

#include <algorithm>
#include <cassert>

namespace sim {

EventQueue::Id EventQueue::schedule_at(Time at, Callback cb) {
    if (at < now_) at = now_;
    std::uint32_t slot;
    if (!free_.empty()) {
        slot = free_.back();
        free_.pop_back();
    } else {
        slot = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
    }
    Slot &s = slots_[slot];
    s.cb = std::move(cb);
    s.live = true;
    ++live_;
    if (next_ >= 0 && at < next_) next_ = at;
    heap_.push_back({at, seq_++, slot, s.gen});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
    return (static_cast<Id>(s.gen) << 32) | slot;
}

bool EventQueue::pending(Id id) const {
    const auto slot = static_cast<std::uint32_t>(id & 0xFFFFFFFFu);
    const auto gen = static_cast<std::uint32_t>(id >> 32);
    return slot < slots_.size() && slots_[slot].live && slots_[slot].gen == gen;
}

void EventQueue::release(std::uint32_t slot) {
    Slot &s = slots_[slot];
    s.cb = nullptr;
    s.live = false;
    next_ = -1;
    ++s.gen;
    --live_;
    free_.push_back(slot);
}

bool EventQueue::cancel(Id id) {
    if (!pending(id)) return false;
    release(static_cast<std::uint32_t>(id & 0xFFFFFFFFu));
    return true;
}

void EventQueue::drop_dead() const {
    while (!heap_.empty() && !entry_live(heap_.front())) {
        std::pop_heap(heap_.begin(), heap_.end(), Later{});
        heap_.pop_back();
    }
}

Time EventQueue::find_next() const {
    drop_dead();
    next_ = heap_.empty() ? kNever : heap_.front().time;
    return next_;
}

bool EventQueue::run_next(Time limit) {
    drop_dead();
    if (heap_.empty() || heap_.front().time > limit) return false;
    const Entry e = heap_.front();
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    heap_.pop_back();
    now_ = e.time;
    Callback cb = std::move(slots_[e.slot].cb);
    release(e.slot);
    cb();
    return true;
}

}  // namespace sim
