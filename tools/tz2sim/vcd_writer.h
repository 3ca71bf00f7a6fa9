// Value Change Dump output, as logic-analyser software reads it: one wire per
// board line, 100 ns timescale (a 40 us Wiegand pulse is 400 steps, an I2C
// clock half-period about 51), every line 0 or 1 (released open-drain lines
// are 1, as their pull-ups make them), and a stretch of idle after the last
// change so decoders see the end of a Wiegand frame.
#pragma once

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

// Writes the dump; `end` is the simulated time the record reaches (the idle
// tail follows it).
void write_vcd(std::ostream &out, const std::vector<VcdSignal> &signals, sim::Time end,
               const std::string &comment);

}  // namespace tz2sim
