// Value Change Dump output, as logic-analyser software reads it: one wire per
// board line, 100 ns timescale (a 40 us Wiegand pulse is 400 steps, an I2C
// clock half-period about 51), every line 0 or 1 (released open-drain lines
// are 1, as their pull-ups make them), and a stretch of idle after the last
// change so decoders see the end of a Wiegand frame.
//
// The dump is written while the run goes: sources hand their changes to a
// VcdStream, each source in time order, and the stream writes every step
// that is over, so it holds only the changes not yet written.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "sim_time.h"
#include "terminal.h"

namespace tz2sim {

struct VcdSignal {
    std::string name;                       // shown in the viewer
    std::vector<sim::LevelChange> changes;  // the first entry is the initial level
};

inline constexpr sim::Time kVcdStep = sim::nanoseconds(100);
inline constexpr sim::Time kVcdIdleTail = sim::milliseconds(100);
// The one scope every signal is in, and a board line's name as the dump
// writes it (characters viewers take, others as '_').
inline constexpr const char *kVcdScope = "tz2";
std::string vcd_signal_name(const std::string &name);

class VcdStream {
  public:
    // Writes the header; every signal starts at 1 until initial() says otherwise.
    VcdStream(std::ostream &out, const std::vector<std::string> &names,
              const std::string &comment);
    // Also hands every level and change to `tap` as it comes (a picture
    // drawn from the same trace).
    using Tap = std::function<void(std::size_t signal, sim::Time t, int level)>;
    void set_tap(Tap tap) { tap_ = std::move(tap); }
    // A signal's level at power-on.
    void initial(std::size_t signal, int level) {
        start_[signal] = level != 0;
        if (tap_) tap_(signal, 0, level);
    }
    // A change of one signal; each signal's changes come in time order, and
    // none before a time already flushed. Within one step the last level
    // wins; what happens within the first step is the initial value.
    void change(std::size_t signal, sim::Time t, int level);
    // Writes every step that ends at or before `upto`: no change before it comes any more.
    void flush(sim::Time upto);
    // Writes the rest and the idle tail after `end`, the time the record reaches.
    void finish(sim::Time end);

  private:
    // A signal's changes not yet written, as (step, level), in time order:
    // a vector read from `head`, emptied once it is all read.
    struct Pending {
        std::vector<std::pair<std::int64_t, int>> changes;
        std::size_t head = 0;
        bool empty() const { return head == changes.size(); }
        std::int64_t first() const { return changes[head].first; }
        // Reads the changes at `step`, the first; the level the step ends at.
        int take(std::int64_t step) {
            int v = 0;
            for (; !empty() && first() == step; ++head) v = changes[head].second;
            return v;
        }
    };
    void write_start();
    void write_steps(std::int64_t before);
    // Writes the step's number in decimal at w; returns the end.
    char *stamp(char *w, std::int64_t step);
    char *write_level(char *w, std::uint32_t signal, int v) const;
    // After active_[k]'s signal was read up to a step: a drained one leaves
    // active_ (the last takes its place; true), another keeps its next step.
    bool settle(std::size_t k);
    // Writes the steps of active_[k]'s signal before `limit`, when no other
    // signal has one; returns the text's new length.
    std::size_t write_run(std::size_t used, std::size_t k, std::int64_t limit,
                          std::size_t per_signal);

    std::ostream &out_;
    Tap tap_;
    std::vector<std::string> ids_;
    std::vector<int> start_;  // levels at power-on, then after the first step
    std::vector<int> level_;  // as written
    bool started_ = false;
    std::vector<Pending> pending_;
    // The signals with changes not yet written, each with its first step, in
    // no order. Few are active at a time (the I2C lines, a pulse train), so
    // each step finds the earliest by a scan of them.
    struct Head {
        std::int64_t first;
        std::uint32_t signal;
    };
    std::vector<Head> active_;
    std::vector<std::uint32_t> touched_;  // scratch: the signals of one step
    std::vector<int> step_level_;         // scratch: each one's level at the step's end
    std::int64_t last_ = 0;
    std::int64_t written_before_ = 0;  // every step before this is written
    std::string buf_;                  // scratch: the text of one flush
    // The last step number in decimal: the digits above the last eight
    // (they change every 10^8 steps, ten simulated seconds), and the last
    // eight, of which a step a little after the last rewrites only the pairs that changed.
    std::int64_t stamp_high_ = -1;
    char stamp_high_text_[24];
    int stamp_high_len_ = 0;
    std::uint32_t stamp_low_ = 0;
    char stamp_low_text_[8];
};

// Writes a whole dump from complete signals; `end` is the simulated time the
// record reaches (the idle tail follows it).
void write_vcd(std::ostream &out, const std::vector<VcdSignal> &signals, sim::Time end,
               const std::string &comment);

}  // namespace tz2sim
