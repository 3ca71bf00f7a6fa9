// The emulated CPU's costs: straight instructions, a kernel call handled in
// the code hook, a call that leaves the emulator (a yield through the
// scheduler), and an interrupt taken from idle. Host time per operation; the
// instruction benchmark also gives emulated instructions per host second.
#include <benchmark/benchmark.h>

#include "cpu/cpu_rig.h"
#include "platform/regs.h"

namespace {

using cpu_test::Rig;

// probe_spin: five instructions an iteration.
void BM_ArmInstructions(benchmark::State &state) {
    Rig rig;
    const auto n = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) rig.call("probe_spin", {n});
    state.SetItemsProcessed(state.iterations() * n * 5);
    state.counters["host_ns_per_instruction"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * n * 5,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["sim_s_per_wall_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * n * 5 * 5e-9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ArmInstructions)->Arg(1 << 20);

// A kernel call handled inside the code hook (kill_proc of no process).
void BM_ArmInlineTrap(benchmark::State &state) {
    Rig rig;
    const auto n = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) rig.call("probe_trap_loop", {n});
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ArmInlineTrap)->Arg(1 << 14);

// schedule() of a runnable task: the emulator stopped, the context saved, a
// switch to the scheduler and back, the emulator started again.
void BM_ArmLeavingTrap(benchmark::State &state) {
    Rig rig;
    const auto n = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) rig.call("probe_yield_loop", {n});
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ArmLeavingTrap)->Arg(1 << 12);

// An interrupt with no module code running: the handler called on the idle
// task's stack (one emulator start and stop).
void BM_ArmInterruptFromIdle(benchmark::State &state) {
    Rig rig;
    rig.call("probe_request", {regs::IRQ_TIMER2});
    for (auto _ : state) {
        rig.term.soc().intc.request(regs::IRQ_TIMER2);
        rig.term.run_for(sim::microseconds(1));
    }
    state.SetItemsProcessed(state.iterations());
    rig.call("probe_free", {regs::IRQ_TIMER2});
}
BENCHMARK(BM_ArmInterruptFromIdle);

}  // namespace
