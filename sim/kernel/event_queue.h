// Simulated time and the deterministic event queue.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace sim {

// Simulated time in nanoseconds since the terminal was powered on.
using Time = std::int64_t;

constexpr Time kNever = INT64_MAX;
constexpr Time nanoseconds(std::int64_t n) { return n; }
constexpr Time microseconds(std::int64_t n) { return n * 1000; }
constexpr Time milliseconds(std::int64_t n) { return n * 1000 * 1000; }
constexpr Time seconds(std::int64_t n) { return n * 1000 * 1000 * 1000; }

// Events run in the order (time, sequence of scheduling), so the same inputs
// give the same run. An event may schedule or cancel others, never advance time.
class EventQueue {
  public:
    using Callback = std::function<void()>;
    using Id = std::uint64_t;

    Time now() const { return now_; }
    Id schedule_at(Time at, Callback cb);
    Id schedule_in(Time delay, Callback cb) { return schedule_at(now_ + delay, std::move(cb)); }
    // False when the event already ran or was cancelled.
    bool cancel(Id id);
    bool pending(Id id) const { return index_.count(id) != 0; }
    Time next_time() const { return events_.empty() ? kNever : events_.begin()->first.first; }
    bool empty() const { return events_.empty(); }
    std::size_t size() const { return events_.size(); }
    // Runs the earliest event if it is due at or before `limit`; sets now to its time.
    bool run_next(Time limit = kNever);
    // Moves time forward without running anything; only to a time before the next event.
    void set_now(Time t);

  private:
    using Key = std::pair<Time, std::uint64_t>;
    std::map<Key, std::pair<Id, Callback>> events_;
    std::map<Id, Key> index_;
    Time now_ = 0;
    std::uint64_t seq_ = 0;
    Id next_id_ = 1;
};

}  // namespace sim
