#include "event_queue.h"

#include <cassert>

namespace sim {

EventQueue::Id EventQueue::schedule_at(Time at, Callback cb) {
    if (at < now_) at = now_;
    const Id id = next_id_++;
    const Key key{at, seq_++};
    events_.emplace(key, std::make_pair(id, std::move(cb)));
    index_.emplace(id, key);
    return id;
}

bool EventQueue::cancel(Id id) {
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    events_.erase(it->second);
    index_.erase(it);
    return true;
}

bool EventQueue::run_next(Time limit) {
    if (events_.empty()) return false;
    auto it = events_.begin();
    if (it->first.first > limit) return false;
    now_ = it->first.first;
    Callback cb = std::move(it->second.second);
    index_.erase(it->second.first);
    events_.erase(it);
    cb();
    return true;
}

void EventQueue::set_now(Time t) {
    assert(t >= now_);
    assert(t <= next_time());
    now_ = t;
}

}  // namespace sim
