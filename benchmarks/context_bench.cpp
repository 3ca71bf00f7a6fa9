// The cost of the kernel model's primitives.
#include <benchmark/benchmark.h>

#include "kernel/context.h"
#include "time/event_queue.h"

namespace {

// One resume and one yield: two switches.
void BM_ContextSwitchPair(benchmark::State &state) {
    bool stop = false;
    sim::Context ctx([&] {
        while (!stop) sim::Context::running()->yield();
    });
    for (auto _ : state) ctx.resume();
    stop = true;
    ctx.resume();
    state.SetItemsProcessed(state.iterations() * 2);
    state.SetLabel(sim::Context::backend());
}
BENCHMARK(BM_ContextSwitchPair);

// Schedule and run one event with a small capture.
void BM_EventScheduleRun(benchmark::State &state) {
    sim::EventQueue q;
    long count = 0;
    for (auto _ : state) {
        q.schedule_in(100, [&count] { ++count; });
        q.run_next();
    }
    benchmark::DoNotOptimize(count);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventScheduleRun);

}  // namespace
