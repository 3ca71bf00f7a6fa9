// The loaded terminal's speed, in simulated seconds per wall second.
#include <benchmark/benchmark.h>

#include <chrono>

#include "busy_mix.h"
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

// The busy mix (sim/busy_mix.h: a key every 500 ms, a card every 2 s, an
// intercom call every 10 s, the bell every 5 s, tamper every 3 s, a process
// reading everything and writing an indicator command per key), for ten
// simulated minutes, nothing recorded beyond what the terminal always keeps.
void BM_BusyTenMinutes(benchmark::State &state) {
    constexpr int kSeconds = 600;
    double simulated = 0, wall = 0;
    std::size_t keys = 0;
    for (auto _ : state) {
        sim::Terminal t;
        sim::BusyMix mix(t, false);
        if (!mix.start()) {
            state.SkipWithError("module load failed");
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        mix.run_for(sim::seconds(kSeconds));
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        simulated += kSeconds;
        keys += mix.keys_read();
        state.PauseTiming();
        mix.stop();
        state.ResumeTiming();
    }
    state.counters["sim_s_per_wall_s"] = simulated / wall;
    state.counters["keys_read"] =
        static_cast<double>(keys) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BusyTenMinutes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
