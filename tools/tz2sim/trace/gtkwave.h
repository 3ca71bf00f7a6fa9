// A GTKWave save file for a trace: `gtkwave FILE.vcd FILE.gtkw` opens with
// every board line shown, in groups by what the lines are for.
#pragma once

#include <string>
#include <vector>

#include "sim_time.h"

namespace tz2sim {

struct TraceGroup {
    std::string title;               // "Wiegand in"
    std::vector<std::string> names;  // the lines' names as the dump writes them
};

// The trace's lines (in the dump's order) in groups: keypad and I2C, Wiegand
// in, Wiegand out, intercom and bell, outputs, switches; a line that fits
// none goes into a last group "other lines".
std::vector<TraceGroup> trace_groups(const std::vector<std::string> &names);

// The save file's text; `dump` is the dump's file name as the save file
// names it (beside it, so its base name). GTKWave opens it zoomed to the
// whole trace, which ends at `end` (and its quiet tail).
std::string gtkwave_save_file(const std::string &dump, const std::vector<std::string> &names,
                              sim::Time end);

// "trace.vcd" -> "trace.gtkw"
std::string gtkwave_path_for(const std::string &vcd_path);

}  // namespace tz2sim
