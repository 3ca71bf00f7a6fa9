// Simulated time and the deterministic event queue.
#pragma once

#include <cassert>
#include <cstdint>
#include <deque>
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

class EventQueue;

// An event its owner keeps and schedules again and again (a timer's reload,
// a bus phase): nothing is built, moved or looked up to schedule or run it.
// A frequent one (a timer reloading thousands of times a second) may be the
// queue's one hot event, kept beside its heap, where scheduling and running
// it is a store and a compare.
class Timer {
  public:
    using Fire = void (*)(void *owner, unsigned arg);
    enum class Rate { Normal, Frequent };
    Timer(Fire fire, void *owner, unsigned arg = 0, Rate rate = Rate::Normal)
        : fire_(fire), owner_(owner), arg_(arg), frequent_(rate == Rate::Frequent) {}
    Timer(const Timer &) = delete;
    Timer &operator=(const Timer &) = delete;
    ~Timer();
    bool pending() const { return pos_ != kIdle; }
    Time time() const { return time_; }

  private:
    friend class EventQueue;
    static constexpr std::uint32_t kIdle = UINT32_MAX;
    static constexpr std::uint32_t kBesideHeap = UINT32_MAX - 1;  // the queue's hot event
    Time time_ = 0;
    std::uint64_t seq_ = 0;
    std::uint32_t pos_ = kIdle;  // index in the queue's heap while pending, or kBesideHeap
    Fire fire_;
    void *owner_;
    unsigned arg_;
    bool frequent_;
    EventQueue *queue_ = nullptr;
};

// Events run in the order (time, sequence of scheduling), so the same inputs
// give the same run. An event may schedule or cancel others, never advance time.
class EventQueue {
  public:
    using Callback = std::function<void()>;
    using Id = std::uint64_t;  // never 0

    EventQueue() = default;
    EventQueue(const EventQueue &) = delete;
    EventQueue &operator=(const EventQueue &) = delete;
    ~EventQueue();

    Time now() const { return now_; }
    Id schedule_at(Time at, Callback cb);
    Id schedule_in(Time delay, Callback cb) { return schedule_at(now_ + delay, std::move(cb)); }
    // False when the event already ran or was cancelled.
    bool cancel(Id id);
    bool pending(Id id) const;

    // A kept event: scheduling one that is pending moves it (it then counts
    // as scheduled now, behind others already due at the same time).
    [[gnu::always_inline]] void schedule(Timer &t, Time at) {
        if (t.pending()) take_out(t);
        if (at < now_) at = now_;
        t.time_ = at;
        t.seq_ = seq_++;
        t.queue_ = this;
        if (t.frequent_ && hot_ == nullptr) {
            hot_ = &t;
            t.pos_ = Timer::kBesideHeap;
            if (at < next_) next_ = at;
            return;
        }
        t.pos_ = static_cast<std::uint32_t>(heap_.size());
        heap_.push_back(&t);
        sift_up(t.pos_);
        update_next();
    }
    void cancel(Timer &t) {
        if (t.pending()) take_out(t);
    }

    // Kept, not looked up: every register access of the module asks.
    Time next_time() const { return next_; }
    bool empty() const { return heap_.empty() && hot_ == nullptr; }
    std::size_t size() const { return heap_.size() + (hot_ != nullptr ? 1 : 0); }
    // Runs the earliest event if it is due at or before `limit`; sets now to its time.
    bool run_next(Time limit = kNever) {
        if (empty() || next_ > limit) return false;
        Timer *t;
        if (hot_ != nullptr && (heap_.empty() || before(hot_, heap_.front()))) {
            t = hot_;
            hot_ = nullptr;
            t->pos_ = Timer::kIdle;
            next_ = root_;
        } else {
            t = heap_.front();
            remove(0);
        }
        now_ = t->time_;
        t->fire_(t->owner_, t->arg_);
        return true;
    }
    // Moves time forward without running anything; only to a time before the next event.
    void set_now(Time t) {
        assert(t >= now_);
        assert(t <= next_time());
        now_ = t;
    }

  private:
    // A callback event: a kept event of the queue's own, reused once it ran.
    struct Slot {
        explicit Slot(EventQueue *q, unsigned index) : timer(&Slot::fire, q, index) {}
        static void fire(void *queue, unsigned index);
        Timer timer;
        Callback cb;
        std::uint32_t gen = 1;
    };
    static bool before(const Timer *a, const Timer *b) {
        return a->time_ != b->time_ ? a->time_ < b->time_ : a->seq_ < b->seq_;
    }
    void place(std::uint32_t i, Timer *t) {
        heap_[i] = t;
        t->pos_ = i;
        if (i == 0) root_ = t->time_;
    }
    // The earliest of the heap's root and the hot event.
    void update_next() { next_ = hot_ != nullptr && hot_->time_ < root_ ? hot_->time_ : root_; }
    void take_out(Timer &t) {
        if (t.pos_ == Timer::kBesideHeap) {
            hot_ = nullptr;
            t.pos_ = Timer::kIdle;
            next_ = root_;
        } else {
            remove(t.pos_);
        }
    }
    void sift_up(std::uint32_t i) {
        Timer *t = heap_[i];
        while (i > 0) {
            const std::uint32_t parent = (i - 1) / 2;
            if (!before(t, heap_[parent])) break;
            place(i, heap_[parent]);
            i = parent;
        }
        place(i, t);
    }
    void sift_down(std::uint32_t i) {
        Timer *t = heap_[i];
        const auto n = static_cast<std::uint32_t>(heap_.size());
        for (;;) {
            std::uint32_t child = 2 * i + 1;
            if (child >= n) break;
            if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
            if (!before(heap_[child], t)) break;
            place(i, heap_[child]);
            i = child;
        }
        place(i, t);
    }
    void remove(std::uint32_t i) {
        Timer *gone = heap_[i];
        gone->pos_ = Timer::kIdle;
        Timer *last = heap_.back();
        heap_.pop_back();
        if (heap_.empty()) root_ = kNever;
        if (last != gone) {
            place(i, last);
            if (i > 0 && before(last, heap_[(i - 1) / 2]))
                sift_up(i);
            else
                sift_down(i);
        }
        update_next();
    }

    std::vector<Timer *> heap_;  // min-heap by (time, seq), each knowing its place
    std::deque<Slot> slots_;     // stable addresses
    std::vector<std::uint32_t> free_;
    Timer *hot_ = nullptr;  // a frequent event, pending, beside the heap
    Time now_ = 0;
    Time root_ = kNever;  // the heap root's time
    Time next_ = kNever;  // the earliest of the root's and the hot one's
    std::uint64_t seq_ = 0;
};

inline Timer::~Timer() {
    if (pending()) queue_->cancel(*this);
}

}  // namespace sim
