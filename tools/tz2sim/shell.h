// `tz2sim shell`: the scenario language typed at a prompt. A statement takes
// effect at once (or at its "at"/"after" time, reached by `run`); `run 2s`
// advances simulated time, optionally paced at real time or a multiple of it;
// `status` shows the outputs, indicators, RF, USB power, bell, watchdog and the
// last events.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

#include "timeline.h"

namespace tz2sim {

struct ShellOptions {
    std::uint64_t seed = 1;
    Detail detail = Detail::Normal;
    double pace = 0;  // 0: as fast as possible; 1: real time; 10: ten times real time
    bool loopback = false;
    bool reader = false;
    bool prompt = true;
    std::string vcd;
    std::string module_path;
};

int run_shell(std::istream &in, std::ostream &out, const ShellOptions &opts);

// "real" -> 1, "10x" -> 10, "0.5" -> 0.5, "off" -> 0; negative on error.
double parse_pace(const std::string &text);

}  // namespace tz2sim
