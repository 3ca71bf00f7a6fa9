#include "event_queue.h"

namespace sim {

EventQueue::~EventQueue() {
    // Kept events may outlive the queue: they are simply no longer pending.
    for (Timer *t : heap_) t->pos_ = Timer::kIdle;
    heap_.clear();
    if (hot_ != nullptr) hot_->pos_ = Timer::kIdle;
    hot_ = nullptr;
    root_ = next_ = kNever;
}

EventQueue::Id EventQueue::schedule_at(Time at, Callback cb) {
    std::uint32_t index;
    if (!free_.empty()) {
        index = free_.back();
        free_.pop_back();
    } else {
        index = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back(this, index);
    }
    Slot &s = slots_[index];
    s.cb = std::move(cb);
    schedule(s.timer, at);
    return (static_cast<Id>(s.gen) << 32) | index;
}

void EventQueue::Slot::fire(void *queue, unsigned index) {
    auto &q = *static_cast<EventQueue *>(queue);
    Slot &s = q.slots_[index];
    Callback cb = std::move(s.cb);
    s.cb = nullptr;
    ++s.gen;
    q.free_.push_back(index);
    cb();
}

bool EventQueue::pending(Id id) const {
    const auto index = static_cast<std::uint32_t>(id & 0xFFFFFFFFu);
    const auto gen = static_cast<std::uint32_t>(id >> 32);
    return index < slots_.size() && slots_[index].gen == gen && slots_[index].timer.pending();
}

bool EventQueue::cancel(Id id) {
    if (!pending(id)) return false;
    const auto index = static_cast<std::uint32_t>(id & 0xFFFFFFFFu);
    Slot &s = slots_[index];
    cancel(s.timer);
    s.cb = nullptr;
    ++s.gen;
    free_.push_back(index);
    return true;
}

}  // namespace sim
