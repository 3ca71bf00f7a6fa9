// A run as a picture: the board's main lines as waveforms over simulated
// time and the timeline's happenings marked where they happened, as plain
// SVG that a report or a README shows. The same run gives the same bytes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "sim_time.h"
#include "terminal.h"

namespace tz2sim {

class WaveformPicture {
  public:
    // The trace's lines in the dump's order; the busy ones (I2C, the
    // keypad's rows and columns) are left out of the picture.
    explicit WaveformPicture(const std::vector<std::string> &names);

    // A line's level (time 0: its level at power-on) or change, as the trace gets it.
    void level(std::size_t signal, sim::Time t, int level);
    // A line of the timeline as it is written ("   1.300000  key # down");
    // a line's own changes are drawn as its waveform instead.
    void happening(const std::string &timeline_line);
    // A failure, marked whatever the timeline shows (under --quiet it shows none).
    void failure(sim::Time t, const std::string &text) { marks_.push_back({t, "FAILED " + text}); }

    // The picture up to `end`; lines that never changed are left out, and
    // the happenings are in time order.
    std::string svg(const std::string &title, sim::Time end) const;

  private:
    struct Wave {
        std::string name;
        bool drawn = false;  // not a busy line
        int start = 1;       // as the trace has it until told
        std::vector<sim::LevelChange> changes;
    };
    struct Mark {
        sim::Time time;
        std::string text;
    };
    std::vector<Wave> waves_;
    std::vector<Mark> marks_;
};

}  // namespace tz2sim
