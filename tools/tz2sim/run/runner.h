// `tz2sim run FILE...`: each scenario on a fresh terminal with the module
// loaded; exit status 0 when every expectation held, 1 when any failed, 2 when
// a file did not parse (then nothing runs) or the command line is wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "behaviour_coverage.h"
#include "junit.h"
#include "output_files.h"
#include "scenario.h"
#include "shard.h"
#include "timeline.h"

namespace tz2sim {

struct RunOptions {
    std::uint64_t seed = 1;
    Detail detail = Detail::Normal;
    std::string vcd;          // --vcd FILE (and a GTKWave save file beside it)
    std::string junit;        // --junit FILE
    std::string svg;          // --svg FILE
    std::string module_path;  // --module FILE
    std::string cpu;          // --cpu host|arm
    // --coverage-summary [FILE]: the behaviour coverage table ("-": the
    // console); with it the JUnit report carries each file's as properties.
    std::string coverage_summary;
    // --coverage FILE: LCOV of the module's lines the run executed (the CPU's
    // library writes it as the program ends; here it is only checked).
    std::string coverage;
    // Where a progress line goes while a scenario runs (a terminal's
    // stderr; none under --quiet or when stderr is not a terminal).
    std::ostream *progress = nullptr;
    unsigned jobs = 1;                // -j N: files run in child processes, N at a time
    std::vector<std::uint64_t> seeds;  // --seeds A..B (empty: `seed` alone)
    std::optional<Shard> shard;        // --shard K/N or Bazel's variables
};

// Where one scenario's trace and picture go (empty: none).
struct TraceFiles {
    std::string vcd;
    std::string svg;
    TraceFiles(std::string vcd_path = {}, std::string svg_path = {})  // NOLINT: a path alone is the VCD
        : vcd(std::move(vcd_path)), svg(std::move(svg_path)) {}
};

class Session;
// Carries out a scenario's statements on a loaded session, each at its time,
// then runs until every expectation is decided.
void play(Session &s, const Scenario &sc);
// The board options a scenario sets at power-on, into the session's config.
struct SessionConfig;
void apply_board_options(const Scenario &sc, SessionConfig &cfg);

// Runs one parsed scenario; the timeline and the report go to `out`.
// The VCD also gets its GTKWave save file (FILE.gtkw).
CaseResult run_scenario(const Scenario &sc, const RunOptions &opts, std::ostream &out,
                        const TraceFiles &files);

// The whole command: every output path is checked first (one that cannot
// be written is a usage error and nothing runs), then every file parsed;
// the files that parse run even when another did not (exit status 2).
int run_files(const std::vector<std::string> &files, const RunOptions &opts, std::ostream &out,
              std::ostream &err);

}  // namespace tz2sim
