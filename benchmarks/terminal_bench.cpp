// The loaded terminal's speed, in simulated seconds per wall second.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "busy_mix.h"
#include "terminal.h"

namespace {

// What a long run keeps of the terminal's records: a minute (the default
// keeps everything since power-on, which a test wants and a soak does not).
constexpr sim::Time kKept = sim::seconds(60);

// A terminal keeping a minute of its records, for the busy mix.
struct Busy {
    sim::Terminal t;
    sim::BusyMix mix{t, false};
    Busy() { t.set_retention(sim::Retention::window(kKept)); }
    // Loads the module and starts the mix, or skips the benchmark with an error.
    bool start(benchmark::State &state) {
        if (mix.start()) return true;
        state.SkipWithError("module load failed");
        return false;
    }
};

// A loaded terminal with nothing happening, for one simulated hour.
void BM_IdleHour(benchmark::State &state) {
    double simulated = 0, wall = 0;
    for (auto _ : state) {
        sim::Terminal t;
        t.set_retention(sim::Retention::window(kKept));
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
// simulated minutes, nothing recorded beyond the terminal's minute.
void BM_BusyTenMinutes(benchmark::State &state) {
    constexpr int kSeconds = 600;
    double simulated = 0, wall = 0;
    std::size_t keys = 0;
    for (auto _ : state) {
        Busy b;
        if (!b.start(state)) return;
        sim::BusyMix &mix = b.mix;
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

// Memory of a long busy run: the busy mix for `hours` simulated hours on a
// terminal that keeps a minute of its records. The process's peak resident size, and its growth
// over the second half of the run, extrapolated to a simulated week. Run it
// alone (--benchmark_filter=BM_BusyMemory): the peak is the whole process's.
double resident_mb() {
    // The current resident size, from /proc (the peak says nothing of growth).
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

void BM_BusyMemory(benchmark::State &state) {
    const int hours = static_cast<int>(state.range(0));
    double half = 0, end = 0, simulated = 0, wall = 0;
    for (auto _ : state) {
        Busy b;
        if (!b.start(state)) return;
        sim::BusyMix &mix = b.mix;
        const auto start = std::chrono::steady_clock::now();
        for (int h = 0; h < 2 * hours; ++h) {
            mix.run_for(sim::seconds(1800));
            if (h + 1 == hours) half = resident_mb();
        }
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        simulated += 3600.0 * hours;
        end = resident_mb();
        mix.stop();
    }
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const double peak = static_cast<double>(u.ru_maxrss) / 1e3;
    const double growth_per_hour = (end - half) / (hours / 2.0);
    state.counters["sim_s_per_wall_s"] = simulated / wall;
    state.counters["peak_rss_MB"] = peak;
    state.counters["growth_MB_per_sim_h"] = growth_per_hour;
    state.counters["week_estimate_MB"] = peak + growth_per_hour * (168.0 - hours);
}
BENCHMARK(BM_BusyMemory)->ArgName("sim_h")->Arg(2)->Arg(24)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
