// The loaded terminal's speed, in simulated seconds per wall second.
#include <benchmark/benchmark.h>

#include <chrono>

#include "terminal.h"

namespace {

// A loaded terminal with nothing happening, for one simulated hour.
void BM_IdleHour(benchmark::State &state) {
    double simulated = 0, wall = 0;
    for (auto _ : state) {
        sim::Terminal t;
        if (t.load() != 0) {
            state.SkipWithError("module load failed");
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        t.run_for(sim::seconds(3600));
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        simulated += 3600;
        state.PauseTiming();
        t.unload();
        state.ResumeTiming();
    }
    state.counters["sim_s_per_wall_s"] = simulated / wall;
}
BENCHMARK(BM_IdleHour)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
