// `tz2sim run FILE...`: each scenario on a fresh terminal with the module
// loaded; exit status 0 when every expectation held, 1 when any failed, 2 when
// a file did not parse (then nothing runs) or the command line is wrong.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "junit.h"
#include "scenario.h"
#include "timeline.h"

namespace tz2sim {

struct RunOptions {
    std::uint64_t seed = 1;
    Detail detail = Detail::Normal;
    std::string vcd;          // --vcd FILE
    std::string junit;        // --junit FILE
    std::string module_path;  // --module FILE
    std::string cpu;          // --cpu host|arm
};

class Session;
// Carries out a scenario's statements on a loaded session, each at its time,
// then runs until every expectation is decided.
void play(Session &s, const Scenario &sc);
// The board options a scenario sets at power-on, into the session's config.
struct SessionConfig;
void apply_board_options(const Scenario &sc, SessionConfig &cfg);

// Runs one parsed scenario; the timeline and the report go to `out`.
CaseResult run_scenario(const Scenario &sc, const RunOptions &opts, std::ostream &out,
                        const std::string &vcd_path);

// The whole command: parses every file first.
int run_files(const std::vector<std::string> &files, const RunOptions &opts, std::ostream &out,
              std::ostream &err);

// The VCD file for one of several scenarios: "trace.vcd" -> "trace-demo.vcd".
std::string vcd_path_for(const std::string &vcd, const std::string &scenario, bool several);

}  // namespace tz2sim
