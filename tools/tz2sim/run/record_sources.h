// The records a session reports from, in one list that the timeline, the
// trace and the panel share: every line of the wiring table (its level
// history; the GPIO lines, then the keypad expander's pins, which is also the
// trace's order), the kernel log, the LCD calls, and the board devices'
// records (the Wiegand receiver's frames, the bell probe's tones, the board
// resets).
//
// Each reader keeps a Cursor of its own: how far it has read each record, in
// entries numbered since power-on, so what the terminal lets go of never
// moves a reader's place. A reader that falls behind what a record keeps
// gets sim::NotRetained from it.
#pragma once

#include <cstddef>
#include <vector>

#include "devices.h"
#include "terminal.h"

namespace tz2sim {

class RecordSources {
  public:
    RecordSources(const sim::Terminal &t, const Devices &d) : t_(t), d_(d) {}

    struct Cursor {
        std::vector<std::size_t> lines;  // by index into lines()
        std::size_t log = 0, lcd = 0, frames = 0, bells = 0, bells_ended = 0, resets = 0;
    };
    // Every record from power-on.
    static Cursor from_power_on() { return {std::vector<std::size_t>(lines().size(), 0)}; }
    // The lines' histories so far taken as read: a reader of changes starts
    // after each line's level at power-on (and what the board set up then).
    void skip_lines(Cursor &c) const;
    // The log and the LCD calls so far taken as read.
    void skip_lists(Cursor &c) const {
        c.log = t_.log().size();
        c.lcd = t_.lcd_calls().size();
    }

    // The wiring table's lines, in its order.
    static const std::vector<sim::WiredLine> &lines();
    const sim::LevelHistory &history(std::size_t line) const;

    // Each read hands the entries the cursor has not passed to fn, in order,
    // and moves the cursor past them.
    template <class Fn>
    void read_line(Cursor &c, std::size_t line, Fn &&fn) const {  // fn(n, change)
        const sim::LevelHistory &h = history(line);
        for (std::size_t &n = c.lines[line]; n < h.total(); ++n) fn(n, h.at(n));
    }
    template <class Fn>
    void read_log(Cursor &c, Fn &&fn) const {
        const auto &log = t_.log();
        for (; c.log < log.size(); ++c.log) fn(log[c.log]);
    }
    template <class Fn>
    void read_lcd(Cursor &c, Fn &&fn) const {
        const auto &lcd = t_.lcd_calls();
        for (; c.lcd < lcd.size(); ++c.lcd) fn(lcd[c.lcd]);
    }
    template <class Fn>
    void read_frames(Cursor &c, Fn &&fn) const {
        for (const std::size_t n = d_.receiver_frame_count(); c.frames < n; ++c.frames)
            if (const std::optional<ReceivedFrame> f = d_.receiver_frame(c.frames)) fn(*f);
    }
    // A tone as it begins, and again once it has ended (tones end in order).
    template <class Began, class Ended>
    void read_bells(Cursor &c, Began &&began, Ended &&ended) const {
        const std::size_t n = d_.bell_count();
        for (; c.bells < n; ++c.bells) began(d_.bell(c.bells));
        for (; c.bells_ended < n; ++c.bells_ended) {
            const BellHeard b = d_.bell(c.bells_ended);
            if (b.ringing) break;
            ended(b);
        }
    }
    template <class Fn>
    void read_resets(Cursor &c, Fn &&fn) const {
        if (t_.resets().size() <= c.resets) return;
        const std::vector<ResetSeen> resets = d_.resets();
        for (; c.resets < resets.size(); ++c.resets) fn(resets[c.resets]);
    }

  private:
    const sim::Terminal &t_;
    const Devices &d_;
};

}  // namespace tz2sim
