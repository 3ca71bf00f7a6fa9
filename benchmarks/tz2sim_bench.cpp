// tz2sim on a long busy scenario: simulated seconds per wall second with
// and without the streamed --vcd trace.
//
// The scenario follows the busy mix (sim/busy_mix.h) in the scenario
// language: a key every 500 ms (held 100 ms, bouncing), a card every 2 s
// sent on to the door controller, an intercom call every 10 s, the bell
// every 5 s, the tamper switch every 3 s, a process reading everything;
// the bell and tamper expectations keep the analyses busy.
//
// Set TZ2_BUSY_SCENARIO_OUT=FILE to also write the scenario it runs, for a
// run of the tz2sim command itself (e.g. under /usr/bin/time).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "terminal.h"
#include "runner.h"
#include "session.h"

namespace {

std::string busy_scenario(int seconds) {
    // Statements by time (milliseconds); the scenario lists them in time order.
    std::multimap<int, std::string> at;
    const char keys[] = "0123456789*#";
    unsigned card = 1000;
    for (int ms = 500; ms < seconds * 1000; ms += 500) {
        at.emplace(ms, std::string("hold \"") + keys[(ms / 500 * 7) % 12] + "\" for 100ms");
        if (ms % 2000 == 0) {
            at.emplace(ms + 250, "card H10301 facility 12 number " + std::to_string(++card));
            at.emplace(ms + 600, "door write \"R\"");
        }
        if (ms % 10000 == 0) at.emplace(ms + 400, "intercom id 1");
        if (ms % 5000 == 0) at.emplace(ms + 50, "door write \"!\"\nexpect bell within 5ms");
        if (ms % 3000 == 0) {
            const std::string level = (ms / 3000) % 2 ? "high" : "low";
            at.emplace(ms + 150, "set tamper " + level + "\nexpect pin TAMPER " + level +
                                     " within 1ms");
        }
    }
    std::ostringstream s;
    s << "board reader\nprocess events\nevents open\nevents read loop\n"
         "process door\ndoor open\nbounce on\nat 100ms door write \"EF\"\n";
    for (const auto &[ms, text] : at) s << "at " << ms << "ms " << text << "\n";
    s << "at " << seconds << "s\n";
    return s.str();
}

void BM_Tz2simBusy(benchmark::State &state) {
    using namespace tz2sim;
    const int seconds = static_cast<int>(state.range(0));
    const bool vcd = state.range(1) != 0;
    const std::string text = busy_scenario(seconds);
    if (const char *out = std::getenv("TZ2_BUSY_SCENARIO_OUT")) std::ofstream(out) << text;
    ParseOptions po;
    po.line_exists = board_line_exists;
    const ParseResult p = parse_scenario("busy.tz2", text, po);
    if (!p.ok()) {
        state.SkipWithError(p.errors[0].text().c_str());
        return;
    }
    const std::string path = "/tmp/tz2_bench_busy_" + std::to_string(getpid()) + ".vcd";
    double simulated = 0, wall = 0, vcd_bytes = 0, failures = 0;
    for (auto _ : state) {
        RunOptions o;
        o.detail = Detail::Quiet;
        std::ostringstream out;
        const auto start = std::chrono::steady_clock::now();
        const CaseResult r = run_scenario(p.scenario, o, out, vcd ? path : "");
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        simulated += r.simulated;
        failures += static_cast<double>(r.failures.size());
        if (vcd) {
            std::ifstream f(path, std::ios::binary | std::ios::ate);
            vcd_bytes += static_cast<double>(f.tellg());
            std::remove(path.c_str());
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["sim_s_per_wall_s"] = simulated / wall;
    state.counters["failures"] = failures / n;
    if (vcd) state.counters["vcd_MB"] = vcd_bytes / n / 1e6;
}
BENCHMARK(BM_Tz2simBusy)
    ->ArgNames({"sim_s", "vcd"})
    ->Args({600, 0})
    ->Args({600, 1})
    ->Args({3600, 0})
    ->Args({3600, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
