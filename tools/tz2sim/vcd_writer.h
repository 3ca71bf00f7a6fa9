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

#include "kernel/event_queue.h"
#include "soc/gpio.h"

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
    void write_start();
    void write_steps(std::int64_t before);
    void schedule(std::uint32_t signal);
    void stamp(std::int64_t step);

    std::ostream &out_;
    Tap tap_;
    std::vector<std::string> ids_;
    std::vector<int> start_;  // levels at power-on, then after the first step
    std::vector<int> level_;  // as written
    bool started_ = false;
    // Each signal's changes not yet written, as (step, level), in time order;
    // a heap of (first step, signal) over the signals that have some merges them.
    std::vector<std::deque<std::pair<std::int64_t, int>>> pending_;
    std::vector<std::pair<std::int64_t, std::uint32_t>> heads_;
    std::int64_t last_ = 0;
    std::int64_t written_before_ = 0;     // every step before this is written
    std::vector<std::uint32_t> touched_;  // scratch: the signals of one step
    std::string buf_;                     // scratch: the text of one flush
    char stamp_[24];                      // the last step's number, in decimal
    int stamp_len_ = 0;
    std::int64_t stamp_step_ = 0;
};

// Writes a whole dump from complete signals; `end` is the simulated time the
// record reaches (the idle tail follows it).
void write_vcd(std::ostream &out, const std::vector<VcdSignal> &signals, sim::Time end,
               const std::string &comment);

}  // namespace tz2sim
