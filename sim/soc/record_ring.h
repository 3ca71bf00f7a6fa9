// A record that keeps its newest entries, at most `limit`, oldest first: it
// grows like a vector up to the limit, then overwrites its oldest entry, so
// that a long run records without allocating.
#pragma once

#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace sim {

template <class T>
class RecordRing {
  public:
    class const_iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T *;
        using reference = const T &;
        const_iterator(const RecordRing *r, std::size_t i) : r_(r), i_(i) {}
        const T &operator*() const { return (*r_)[i_]; }
        const T *operator->() const { return &(*r_)[i_]; }
        const_iterator &operator++() {
            ++i_;
            return *this;
        }
        const_iterator operator++(int) { return {r_, i_++}; }
        bool operator==(const const_iterator &o) const { return i_ == o.i_; }

      private:
        const RecordRing *r_;
        std::size_t i_;
    };

    explicit RecordRing(std::size_t limit) : limit_(limit) {}

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const T &operator[](std::size_t i) const { return buf_[wrap(head_ + i)]; }
    const T &front() const { return (*this)[0]; }
    const T &back() const { return (*this)[size_ - 1]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size_}; }
    void clear() {
        head_ = 0;
        size_ = 0;
    }

    std::size_t limit() const { return limit_; }
    void set_limit(std::size_t limit) {
        limit_ = limit;
        if (buf_.size() > limit_) reshape(size_ > limit_ ? size_ - limit_ : 0);
    }

    void push_back(const T &v) {
        if (size_ < buf_.size()) {  // room left by a clear
            buf_[wrap(head_ + size_)] = v;
            ++size_;
        } else if (buf_.size() < limit_) {
            if (head_ != 0) reshape(0);
            buf_.push_back(v);  // growing: the vector's own amortised growth
            ++size_;
        } else if (limit_ != 0) {
            buf_[head_] = v;  // full: the oldest goes
            head_ = wrap(head_ + 1);
        }
    }

  private:
    // i < 2 * capacity: no division on the way.
    std::size_t wrap(std::size_t i) const { return i >= buf_.size() ? i - buf_.size() : i; }
    // Oldest first, from index 0, leaving out the `drop` oldest.
    void reshape(std::size_t drop) {
        std::vector<T> next;
        next.reserve(size_ - drop);
        for (std::size_t i = drop; i < size_; ++i) next.push_back((*this)[i]);
        size_ -= drop;
        buf_ = std::move(next);
        head_ = 0;
    }

    std::vector<T> buf_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    std::size_t limit_;
};

}  // namespace sim
