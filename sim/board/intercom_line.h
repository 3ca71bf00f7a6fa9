// The intercom's caller-identification line on GPF2 (EINT2), idle high.
//
// A caller sends its 12-bit ID as a train of high pulses separated by low
// levels, repeated back to back: a frame starts with an edge to low; then,
// for each of the 12 bits (bit 0 of the ID first), a low level and a high
// pulse, short for a 1 and long for a 0; then a low level and the leading
// edge of a 13th pulse, whose high level separates this frame from the next
// one (whose start edge ends it). After the last frame the line stays high.
//
// Backend (tests): send an ID with settable lengths per symbol, send any
// list of levels, or single edges at chosen times. One event per edge.
#pragma once

#include <optional>
#include <vector>

#include "board/wiring.h"
#include "soc/gpio.h"

namespace sim {

class IntercomLine {
  public:
    static constexpr PinId kData = wiring::pin("ITC_DATA");

    // The low level before a pulse and the pulse's high level.
    struct Symbol {
        Time low;
        Time high;
    };
    struct Timing {
        Symbol one{microseconds(500), microseconds(300)};
        Symbol zero{microseconds(500), milliseconds(2)};
        // The 13th pulse: its high level lasts until the next frame starts.
        Symbol end{microseconds(500), milliseconds(2)};
    };
    struct Level {
        int level;
        Time length;
    };

    IntercomLine(EventQueue &clock, Gpio &gpio);

    void set_timing(const Timing &t) { timing_ = t; }
    const Timing &timing() const { return timing_; }

    // The levels of `repeats` frames of `id`, from the first frame's start
    // edge: low, high, low, ... ending with the last frame's 13th pulse
    // (whose length is the end symbol's high, though the line then stays high).
    std::vector<Level> frames(unsigned id, unsigned repeats) const;
    // Drives the levels one after the other from `at` (default: now, or the
    // end of what is still being sent); the line is left at the last level.
    // Returns the time of the last edge.
    Time send_levels(const std::vector<Level> &levels, std::optional<Time> at = std::nullopt);
    Time send_id(unsigned id, unsigned repeats, std::optional<Time> at = std::nullopt);
    // One edge: the line goes to `level` at `at`.
    void edge_at(Time at, int level);

    // The end of the last level scheduled so far.
    Time busy_until() const { return busy_until_; }
    std::size_t edges() const { return edges_; }

  private:
    EventQueue &clock_;
    Gpio &gpio_;
    Timing timing_;
    Time busy_until_ = 0;
    std::size_t edges_ = 0;
};

}  // namespace sim
