// Simulated time and the deterministic event queue.
#pragma once

#include <cassert>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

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
    using Id = std::uint64_t;  // never 0

    Time now() const { return now_; }
    Id schedule_at(Time at, Callback cb);
    Id schedule_in(Time delay, Callback cb) { return schedule_at(now_ + delay, std::move(cb)); }
    // False when the event already ran or was cancelled.
    bool cancel(Id id);
    bool pending(Id id) const;
    Time next_time() const {
        // Inline and kept: every register access of the module asks. Only
        // running or cancelling an event can make it later.
        return next_ >= 0 ? next_ : find_next();
    }
    bool empty() const { return live_ == 0; }
    std::size_t size() const { return live_; }
    // Runs the earliest event if it is due at or before `limit`; sets now to its time.
    bool run_next(Time limit = kNever);
    // Moves time forward without running anything; only to a time before the next event.
    void set_now(Time t) {
        assert(t >= now_);
        assert(t <= next_time());
        now_ = t;
    }

  private:
    struct Entry {
        Time time;
        std::uint64_t seq;
        std::uint32_t slot;
        std::uint32_t gen;
    };
    struct Slot {
        Callback cb;
        std::uint32_t gen = 1;
        bool live = false;
    };
    // A function object, so the heap operations inline the comparison.
    struct Later {
        bool operator()(const Entry &a, const Entry &b) const {
            return a.time != b.time ? a.time > b.time : a.seq > b.seq;
        }
    };
    bool entry_live(const Entry &e) const {
        return slots_[e.slot].live && slots_[e.slot].gen == e.gen;
    }
    void drop_dead() const;
    Time find_next() const;
    void release(std::uint32_t slot);

    mutable std::vector<Entry> heap_;  // min-heap by (time, seq); cancelled entries dropped lazily
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_;
    std::size_t live_ = 0;
    Time now_ = 0;
    mutable Time next_ = kNever;  // the earliest live event's time; -1: not known
    std::uint64_t seq_ = 0;
};

}  // namespace sim
