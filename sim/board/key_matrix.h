// The 3 x 8 key matrix behind the PCA9535, as nets and switches.
//
//   row 0 = port-0 bit 7, row 1 = bit 6, row 2 = bit 5; column c = port-1 bit c
//
//   row \ col   7   6   5   4   3   2   1   0
//   0           *   0   #   d   7   8   9   c
//   1           4   5   6   b   1   2   3   a
//   2           U   D   L   R   K   -   -   -     (-: a crossing with no key character)
//
// Each row and column line is a net with the board's pull-up. A closed switch
// joins its row and column nets; a group of joined nets is low when any
// expander pin on it drives 0, else high. So keys held together behave as on
// the real board, ghost keys included. The expander's other pins (port-0 bits
// 0-4: RF power, indicators) have nothing of the matrix on them.
//
// Backend: press and release by key character or by crossing, several at
// once; optional bounce: each press and release makes its first change at
// once and then 1 to max_bounces bounces (the contact springs back and
// returns, two changes) at seeded random times within a settable window.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "board/pca9535.h"
#include "time/event_queue.h"

namespace sim {

class KeyMatrix : public Pca9535::Wiring {
  public:
    static constexpr unsigned kRows = 3;
    static constexpr unsigned kColumns = 8;
    // The key characters row by row, column bit 7 first (0: no key).
    static constexpr char kKeys[] = "*0#d789c456b123aUDLRK\0\0\0";

    KeyMatrix(EventQueue &clock, Pca9535 &expander);

    struct Crossing {
        unsigned row;
        unsigned column;  // port-1 bit
    };
    static std::optional<Crossing> crossing_of(char key);

    void press(char key);
    void release(char key);
    void press_at(unsigned row, unsigned column);
    void release_at(unsigned row, unsigned column);
    void release_all();
    // max_bounces 0: clean contacts.
    void set_bounce(unsigned max_bounces, Time within);
    void set_rng(std::mt19937_64 &rng) { rng_ = &rng; }

    // The contact itself (during a bounce it follows the bounce).
    bool closed(unsigned row, unsigned column) const { return contact_[row][column]; }
    bool settling() const;  // a bounce is still under way

    // Pca9535::Wiring
    void resolve(const Pca9535::Drives &drives, Pca9535::Levels &levels) const override;

    static constexpr unsigned row_pin(unsigned row) { return 7 - row; }           // port 0
    static constexpr unsigned column_pin(unsigned column) { return 8 + column; }  // port 1

  private:
    void actuate(unsigned row, unsigned column, bool close);
    void set_contact(unsigned row, unsigned column, bool close);

    EventQueue &clock_;
    Pca9535 &expander_;
    std::mt19937_64 *rng_ = nullptr;
    unsigned max_bounces_ = 0;
    Time bounce_window_ = 0;
    std::array<std::array<bool, kColumns>, kRows> contact_{};
    std::array<std::array<std::vector<EventQueue::Id>, kColumns>, kRows> bouncing_{};
};

}  // namespace sim
