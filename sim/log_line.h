// A line of the kernel log, as the Terminal's users read it.
#pragma once

#include <string>

#include "sim_time.h"

namespace sim {

struct LogLine {
    Time time;
    std::string text;
    // The model's own lines (its errors, a board reset) beside the module's printk.
    bool from_model = false;
};

}  // namespace sim
