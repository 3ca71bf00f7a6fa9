// The terminal on the emulated CPU against the host build, idle and busy
// (simulated seconds per wall second); and the emulated CPU's costs: straight instructions, a kernel call handled in
// the code hook, a call that leaves the emulator (a yield through the
// scheduler), and an interrupt taken from idle. Host time per operation; the
// instruction benchmark also gives emulated instructions per host second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <utility>

#include "busy_mix.h"
#include "cpu/cpu_rig.h"
#include "platform/regs.h"

namespace {

using cpu_test::Rig;

// The benchmark's loop in one kernel task, so that it times the calls alone
// and not a task's spawn and exit per iteration.
template <typename Body> void in_one_task(Rig &rig, Body &&body) {
    rig.term.run_in_kernel(std::forward<Body>(body), sim::seconds(3600));
}

// probe_spin: five instructions an iteration.
void BM_ArmInstructions(benchmark::State &state) {
    Rig rig;
    const auto n = static_cast<std::uint32_t>(state.range(0));
    const std::uint32_t fn = rig.at("probe_spin");
    in_one_task(rig, [&] {
        for (auto _ : state) rig.cpu.call(fn, {n});
    });
    state.SetItemsProcessed(state.iterations() * n * 5);
    state.counters["host_ns_per_instruction"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * n * 5,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["sim_s_per_wall_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * n * 5 * 5e-9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ArmInstructions)->Arg(1 << 20);

// The same with a debugger attached and no breakpoint, watchpoint or step
// asked for (gdb continuing): the code hook's one extra test.
class IdleDebugger final : public sim::ArmCpu::Debugger {
  public:
    bool wants_stop(sim::ArmCpu &, std::uint32_t) override { return false; }
    void stopped(sim::ArmCpu &) override {}
    void gone(sim::ArmCpu &) override {}
};
void BM_ArmInstructionsDebuggerAttached(benchmark::State &state) {
    Rig rig;
    IdleDebugger debugger;
    const std::atomic<bool> active{false};
    rig.cpu.set_debugger(&debugger, &active);
    const auto n = static_cast<std::uint32_t>(state.range(0));
    const std::uint32_t fn = rig.at("probe_spin");
    in_one_task(rig, [&] {
        for (auto _ : state) rig.cpu.call(fn, {n});
    });
    rig.cpu.set_debugger(nullptr, nullptr);
    state.SetItemsProcessed(state.iterations() * n * 5);
}
BENCHMARK(BM_ArmInstructionsDebuggerAttached)->Arg(1 << 20);

// A kernel call handled inside the code hook (kill_proc of no process).
void BM_ArmInlineTrap(benchmark::State &state) {
    Rig rig;
    const auto n = static_cast<std::uint32_t>(state.range(0));
    const std::uint32_t fn = rig.at("probe_trap_loop");
    in_one_task(rig, [&] {
        for (auto _ : state) rig.cpu.call(fn, {n});
    });
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ArmInlineTrap)->Arg(1 << 14);

// A call of a function of the object from the kernel (probe_jiffies: three
// instructions, no store): the emulator's entry and exit alone.
void BM_ArmCall(benchmark::State &state) {
    Rig rig;
    const std::uint32_t fn = rig.at("probe_jiffies");
    in_one_task(rig, [&] {
        for (auto _ : state) benchmark::DoNotOptimize(rig.cpu.call(fn, {}));
    });
    state.SetItemsProcessed(state.iterations());
    state.counters["entries_per_call"] =
        static_cast<double>(rig.cpu.emulator_entries()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ArmCall);

// schedule() of a runnable task: the emulator stopped, the context saved, a
// switch to the scheduler and back, the emulator started again.
void BM_ArmLeavingTrap(benchmark::State &state) {
    Rig rig;
    const auto n = static_cast<std::uint32_t>(state.range(0));
    const std::uint32_t fn = rig.at("probe_yield_loop");
    in_one_task(rig, [&] {
        for (auto _ : state) rig.cpu.call(fn, {n});
    });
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

// A loaded terminal, idle (range 1: simulated seconds) or running the busy
// mix (a key every 500 ms, a card every 2 s, an intercom call every 10 s,
// the bell every 5 s, tamper every 3 s, a reader of everything), with the
// host build (range 0 = 0) or the ARM object on the emulated CPU (1).
// Time is taken over the run only, not the load.
void terminal_run(benchmark::State &state, bool busy) {
    const bool arm = state.range(0) != 0;
    const int seconds = static_cast<int>(state.range(1));
    double simulated = 0, wall = 0;
    for (auto _ : state) {
        sim::Terminal::Options o;
        o.cpu = arm ? sim::Terminal::Cpu::Arm : sim::Terminal::Cpu::Host;
        sim::Terminal t(o);
        t.set_retention(sim::Retention::window(sim::seconds(60)));
        sim::BusyMix mix{t, false};
        if (busy ? !mix.start() : t.load() != 0) {
            state.SkipWithError("module load failed");
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        if (busy)
            mix.run_for(sim::seconds(seconds));
        else
            t.run_for(sim::seconds(seconds));
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        simulated += seconds;
        state.PauseTiming();
        if (busy) mix.stop();
        t.unload();
        state.ResumeTiming();
    }
    state.counters["sim_s_per_wall_s"] = simulated / wall;
}
void BM_TerminalIdle(benchmark::State &state) { terminal_run(state, false); }
void BM_TerminalBusy(benchmark::State &state) { terminal_run(state, true); }
BENCHMARK(BM_TerminalIdle)->ArgNames({"arm", "sim_s"})->Args({0, 600})->Args({1, 600})
    ->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TerminalBusy)->ArgNames({"arm", "sim_s"})->Args({0, 60})->Args({1, 60})
    ->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
