#include "board/key_matrix.h"

#include <algorithm>

namespace sim {

KeyMatrix::KeyMatrix(EventQueue &clock, Pca9535 &expander) : clock_(clock), expander_(expander) {}

std::optional<KeyMatrix::Crossing> KeyMatrix::crossing_of(char key) {
    if (key == 0) return std::nullopt;
    for (unsigned i = 0; i < kRows * kColumns; ++i)
        if (kKeys[i] == key) return Crossing{i / kColumns, kColumns - 1 - i % kColumns};
    return std::nullopt;
}

void KeyMatrix::press(char key) {
    if (auto c = crossing_of(key)) press_at(c->row, c->column);
}

void KeyMatrix::release(char key) {
    if (auto c = crossing_of(key)) release_at(c->row, c->column);
}

void KeyMatrix::press_at(unsigned row, unsigned column) { actuate(row, column, true); }
void KeyMatrix::release_at(unsigned row, unsigned column) { actuate(row, column, false); }

void KeyMatrix::release_all() {
    for (unsigned r = 0; r < kRows; ++r)
        for (unsigned c = 0; c < kColumns; ++c)
            if (contact_[r][c] || !bouncing_[r][c].empty()) release_at(r, c);
}

void KeyMatrix::set_bounce(unsigned max_bounces, Time within) {
    max_bounces_ = max_bounces;
    bounce_window_ = within;
}

bool KeyMatrix::settling() const {
    for (auto &row : bouncing_)
        for (auto &ids : row)
            for (EventQueue::Id id : ids)
                if (clock_.pending(id)) return true;
    return false;
}

void KeyMatrix::actuate(unsigned row, unsigned column, bool close) {
    if (row >= kRows || column >= kColumns) return;
    // A new action ends the bounce of the previous one.
    for (EventQueue::Id id : bouncing_[row][column]) clock_.cancel(id);
    bouncing_[row][column].clear();
    set_contact(row, column, close);
    if (max_bounces_ == 0 || bounce_window_ <= 0 || rng_ == nullptr) return;
    std::uniform_int_distribution<unsigned> count(1, max_bounces_);
    std::uniform_int_distribution<Time> when(1, bounce_window_);
    std::vector<Time> times(2 * count(*rng_));
    for (Time &t : times) t = when(*rng_);
    std::sort(times.begin(), times.end());
    // Changes alternate away from and back to the new state, so it ends there.
    for (std::size_t i = 0; i < times.size(); ++i) {
        const bool state = (i % 2 == 0) ? !close : close;
        bouncing_[row][column].push_back(clock_.schedule_in(
            times[i], [this, row, column, state] { set_contact(row, column, state); }));
    }
}

void KeyMatrix::set_contact(unsigned row, unsigned column, bool close) {
    if (contact_[row][column] == close) return;
    contact_[row][column] = close;
    expander_.update();
}

void KeyMatrix::resolve(const Pca9535::Drives &drives, Pca9535::Levels &levels) const {
    // Nets 0-2 the rows, 3-10 the columns; closed contacts join them.
    constexpr unsigned kNets = kRows + kColumns;
    std::array<unsigned, kNets> parent{};
    for (unsigned i = 0; i < kNets; ++i) parent[i] = i;
    auto find = [&](unsigned n) {
        while (parent[n] != n) n = parent[n] = parent[parent[n]];
        return n;
    };
    for (unsigned r = 0; r < kRows; ++r)
        for (unsigned c = 0; c < kColumns; ++c)
            if (contact_[r][c]) parent[find(r)] = find(kRows + c);
    auto pin_of = [](unsigned net) { return net < kRows ? row_pin(net) : column_pin(net - kRows); };
    std::array<bool, kNets> low{};
    for (unsigned n = 0; n < kNets; ++n)
        if (drives[pin_of(n)] == 0) low[find(n)] = true;
    for (unsigned i = 0; i < Pca9535::kPins; ++i) levels[i] = drives[i].value_or(1);
    for (unsigned n = 0; n < kNets; ++n) levels[pin_of(n)] = low[find(n)] ? 0 : 1;
}

}  // namespace sim
