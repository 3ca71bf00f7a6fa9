// How much of its records a terminal keeps.
//
// Every record that grows with simulated time (the pins' level histories,
// the bell's tones, the I2C bus record, the Wiegand receiver's frames) keeps
// what the terminal's retention says: everything since power-on (the
// default), a window of simulated time back from the newest entry, or
// everything from a mark its user moves forward. What was let go is gone: a
// query that reaches before what a record keeps throws NotRetained, so a
// long run never answers from a silently shortened record.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "time/event_queue.h"

namespace sim {

struct Retention {
    enum class Kind { All, Window, FromMark };
    Kind kind = Kind::All;
    Time span = 0;  // Window: how far back from a record's newest entry

    static Retention all() { return {}; }
    static Retention window(Time span) { return {Kind::Window, span}; }
    // Everything from the mark on (RetentionPolicy::set_mark; 0 until moved).
    static Retention from_mark() { return {Kind::FromMark, 0}; }
};

// A query for what a record no longer keeps.
class NotRetained : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The retention all records of one terminal follow, with the user's mark.
class RetentionPolicy {
  public:
    static constexpr Time kKeepAll = std::numeric_limits<Time>::min();

    void set(Retention r) { r_ = r; }
    const Retention &retention() const { return r_; }
    // The mark only moves forward: what was let go does not come back.
    void set_mark(Time t) { mark_ = std::max(mark_, t); }
    Time mark() const { return mark_; }
    // Entries older than this may go, the record's newest entry being at `newest`.
    Time cutoff(Time newest) const {
        switch (r_.kind) {
            case Retention::Kind::Window:
                return newest - r_.span;
            case Retention::Kind::FromMark:
                return mark_;
            case Retention::Kind::All:
                break;
        }
        return kKeepAll;
    }
    std::string describe() const;

  private:
    Retention r_;
    Time mark_ = 0;
};

inline std::string retention_time_text(Time t) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.6f s", static_cast<double>(t) / 1e9);
    return buf;
}

inline std::string RetentionPolicy::describe() const {
    switch (r_.kind) {
        case Retention::Kind::Window:
            return "a window of " + retention_time_text(r_.span);
        case Retention::Kind::FromMark:
            return "from the mark at " + retention_time_text(mark_);
        case Retention::Kind::All:
            break;
    }
    return "everything";
}

// Levels: each entry is a state that lasts until the next one, so the entry
// in effect at the cutoff stays. Events: entries before the cutoff go.
enum class RecordKind { Levels, Events };

// A record in time order (by the member Key), oldest first, that lets go of
// its oldest entries as its retention allows. The kept entries are a plain
// vector; letting go happens when the vector has doubled since the last
// time, so it costs O(1) a push and the record holds at most about twice
// what it must keep.
template <class T, Time T::*Key, RecordKind K = RecordKind::Events>
class Record {
  public:
    explicit Record(std::string name = {}, const RetentionPolicy *policy = nullptr)
        : name_(std::move(name)), policy_(policy) {}

    void set_policy(const RetentionPolicy *policy) { policy_ = policy; }
    const std::string &name() const { return name_; }

    const std::vector<T> &entries() const { return items_; }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const T &back() const { return items_.back(); }
    T &back() { return items_.back(); }
    // Entries let go since power-on; entries() index i is entry dropped() + i.
    std::size_t dropped() const { return dropped_; }
    std::size_t total() const { return dropped_ + items_.size(); }
    // Entry n since power-on.
    const T &at(std::size_t n) const {
        if (n < dropped_)
            throw NotRetained(name_ + ": entry " + std::to_string(n) + " is no longer kept (" +
                              std::to_string(dropped_) + " let go; retention " + retention() +
                              ")");
        return items_.at(n - dropped_);
    }

    // From this time on the record is complete (kKeepAll when nothing was let go).
    Time complete_from() const { return complete_from_; }
    // A query that reaches back to `from` needs the record to be complete from there.
    void require(Time from) const {
        if (from < complete_from_)
            throw NotRetained(name_ + " before " + retention_time_text(complete_from_) +
                              " is not kept (asked from " + retention_time_text(from) +
                              "; retention " + retention() + ")");
    }
    // The first kept entry at or after t.
    std::size_t lower_bound(Time t) const {
        return static_cast<std::size_t>(
            std::partition_point(items_.begin(), items_.end(),
                                 [t](const T &e) { return e.*Key < t; }) -
            items_.begin());
    }
    // The first kept entry after t.
    std::size_t upper_bound(Time t) const {
        return static_cast<std::size_t>(
            std::partition_point(items_.begin(), items_.end(),
                                 [t](const T &e) { return e.*Key <= t; }) -
            items_.begin());
    }

    void push_back(const T &v) {
        items_.push_back(v);
        if (items_.size() >= next_check_) [[unlikely]]
            let_go();
    }
    // The user lets everything go.
    void clear() {
        if (items_.empty()) return;
        complete_from_ = std::max(complete_from_, items_.back().*Key + 1);
        dropped_ += items_.size();
        items_.clear();
    }

  private:
    static constexpr std::size_t kMinCheck = 64;

    std::string retention() const { return policy_ ? policy_->describe() : "everything"; }

    void let_go() {
        std::size_t n = 0;
        if (policy_ != nullptr) {
            const Time cutoff = policy_->cutoff(items_.back().*Key);
            if (cutoff != RetentionPolicy::kKeepAll) {
                if constexpr (K == RecordKind::Levels) {
                    const std::size_t after = upper_bound(cutoff);
                    n = after > 0 ? after - 1 : 0;  // the entry in effect at the cutoff stays
                } else {
                    n = lower_bound(cutoff);
                }
            }
        }
        if (n > 0) {
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(n));
            dropped_ += n;
            if constexpr (K == RecordKind::Levels)
                complete_from_ = items_.front().*Key;
            else
                complete_from_ = std::max(complete_from_, policy_->cutoff(items_.back().*Key));
        }
        next_check_ = std::max(kMinCheck, 2 * items_.size());
    }

    std::string name_;
    const RetentionPolicy *policy_;
    std::vector<T> items_;
    std::size_t dropped_ = 0;
    std::size_t next_check_ = kMinCheck;
    Time complete_from_ = RetentionPolicy::kKeepAll;
};

}  // namespace sim
