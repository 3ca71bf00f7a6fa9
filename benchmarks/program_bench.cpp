// The door controller's scenario (examples/app/door_controller.tz2): the
// unmodified example application run by the `program` statement, its calls
// and clocks in simulated time. Simulated seconds per wall second, beside
// the bridge, which runs the same application at the wall clock's pace (1x).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>

#include "runner.h"
#include "session.h"

namespace {

void BM_ProgramDoorController(benchmark::State &state) {
    using namespace tz2sim;
    // The scenario names the application by name, found in $PATH.
    const char *path = std::getenv("PATH");
    const std::string search = std::string(TZ2_DOOR_CONTROLLER_DIR) + ":" + (path ? path : "");
    ::setenv("PATH", search.c_str(), 1);
    ParseOptions po;
    po.line_exists = board_line_exists;
    const ParseResult p = parse_scenario_file(TZ2_DOOR_SCENARIO, po);
    if (!p.ok()) {
        state.SkipWithError(p.errors[0].text().c_str());
        return;
    }
    double simulated = 0, wall = 0, failures = 0;
    for (auto _ : state) {
        RunOptions o;
        o.detail = Detail::Quiet;
        std::ostringstream out;
        const auto start = std::chrono::steady_clock::now();
        const CaseResult r = run_scenario(p.scenario, o, out, TraceFiles{});
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        simulated += r.simulated;
        failures += static_cast<double>(r.failures.size());
    }
    if (failures > 0) state.SkipWithError("the scenario failed (is the preload library built?)");
    state.counters["sim_s_per_wall_s"] = simulated / wall;
    state.counters["failures"] = failures / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ProgramDoorController)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
