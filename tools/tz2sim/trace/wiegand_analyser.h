// A logic analyser's view of a pair of Wiegand lines (Data0, Data1): short
// active-low pulses are bits, a quiet stretch ends the frame, and any other
// level change is reported as it is. Fed with the lines' level changes in time
// order; poll() says what has been recognised by a given time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "board/wiegand_codec.h"
#include "sim_time.h"

namespace tz2sim {

class WiegandAnalyser {
  public:
    // A low level longer than this is a level, not a pulse.
    static constexpr sim::Time kMaxPulse = sim::milliseconds(2);
    // The quiet time that ends a frame: three bit intervals, within these bounds.
    static constexpr sim::Time kMinGap = sim::milliseconds(5);
    static constexpr sim::Time kMaxGap = sim::milliseconds(60);

    struct Frame {
        sim::Time start = 0;  // first pulse's falling edge
        sim::Time end = 0;    // last pulse's rising edge
        std::string bits;     // "+" for Data1, "_" for Data0
        sim::Time min_width = 0, max_width = 0;
        sim::Time interval = 0;  // mean start-to-start spacing (0 for one bit)
    };
    struct Change {
        sim::Time time;
        int line;  // 0 = Data0, 1 = Data1
        int level;
    };

    WiegandAnalyser(int level0, int level1) : lines_(level0, level1) {}

    void edge(int line, sim::Time t, int level);
    // What is certain by `now`; `final` decides everything still open.
    void poll(sim::Time now, bool final, std::vector<Change> &changes, std::vector<Frame> &frames);

  private:
    struct Pulse {
        sim::Time start, width;
        int line;
    };
    sim::Time gap() const;

    sim::wiegand::PulseDecoder lines_;
    bool long_low_[2] = {false, false};
    std::vector<Pulse> pulses_;
    std::vector<Change> changes_;
};

}  // namespace tz2sim
