// The cost of the loaded terminal's recurring pieces of work, one at a time:
// an I/O tick and an intercom tick (the module's timer handlers, run as
// interrupts), a keypad pass and one expander transfer (in a kernel process
// context, as the keypad thread runs them). The test variant of the module
// is loaded and its keypad thread parked, so passes and transfers have the
// expander to themselves; during a pass or a transfer the timer handlers are
// masked, so the figure is the pass's own (the timers' reloads still run:
// they are hardware).
//
// Each iteration's simulated time is counted, so the figures also read as
// simulated seconds per wall second. Instruction counts per operation, which
// are stable on a noisy machine: benchmarks/callgrind_costs.sh.
#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "board/board.h"
#include "kernel/kernel.h"
#include "soc/s3c2410.h"
#include "terminal.h"
#include "test_module.h"

namespace {

using sim::Time;

// A kernel process context that runs one job at a time for the host.
class Worker {
  public:
    explicit Worker(sim::Terminal &t) : t_(t) {
        sim::Kernel &k = t.kernel();
        task_ = &k.spawn(sim::TaskKind::KernelThread, "bench", 0, [this, &k] {
            for (;;) {
                while (!job_) {
                    k.current_task().ts.state = TASK_UNINTERRUPTIBLE;
                    k.schedule();
                }
                job_();
                job_ = nullptr;
                done_ = true;
            }
        });
        t.run_until([] { return false; }, 0);
    }
    bool run(std::function<void()> job, Time timeout = sim::seconds(10)) {
        job_ = std::move(job);
        done_ = false;
        t_.kernel().wake_up_process(*task_);
        return t_.run_until([this] { return done_; }, timeout);
    }

  private:
    sim::Terminal &t_;
    sim::Task *task_;
    std::function<void()> job_;
    bool done_ = false;
};

struct Bench {
    sim::Terminal t;
    std::unique_ptr<Worker> worker;
    bool ok = false;
    Bench() : t(options()) {
        if (t.load() != 0) return;
        worker = std::make_unique<Worker>(t);
        auto park = reinterpret_cast<void (*)()>(t.symbol("probe_park_key_thread"));
        if (park == nullptr || !worker->run(park)) return;
        t.run_for(sim::milliseconds(50));
        ok = true;
    }
    static sim::Terminal::Options options() {
        sim::Terminal::Options o;
        o.module_path = tz2test::test_module_path();
        return o;
    }
    // The timer handlers masked around the job.
    bool run_quiet(const std::function<void()> &job) {
        return worker->run([job] {
            disable_irq(10);
            disable_irq(12);
            job();
            enable_irq(12);
            enable_irq(10);
        });
    }
};

// Runs `op` once per iteration; reports simulated seconds per wall second.
// Under callgrind the instruction counts of the loop are dumped on their own.
template <typename Op>
void measure(benchmark::State &state, Bench &b, const char *name, Op op) {
    if (!b.ok) {
        state.SkipWithError("module load or keypad thread park failed");
        return;
    }
    const Time sim0 = b.t.now();
    const auto w0 = std::chrono::steady_clock::now();
    CALLGRIND_ZERO_STATS;
    for (auto _ : state)
        if (!op()) {
            state.SkipWithError("the operation did not complete");
            return;
        }
    const std::string dump =
        std::string(name) + " iterations " + std::to_string(state.iterations());
    CALLGRIND_DUMP_STATS_AT(dump.c_str());
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    const double simulated = static_cast<double>(b.t.now() - sim0) / 1e9;
    state.counters["sim_s_per_wall_s"] = simulated / wall;
    state.counters["sim_us_per_op"] = simulated * 1e6 / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
    if (!b.t.errors().empty()) state.SkipWithError(b.t.errors().front().c_str());
}

// A handler of the module, run as the interrupt of its line would run it.
bool tick(Bench &b, unsigned irq) {
    const sim::IrqLine &line = b.t.kernel().irq_line(irq);
    const std::uint64_t before = line.count;
    bool ran = false;
    const irq_handler_t handler = line.handler;
    b.t.kernel().inject_interrupt(b.t.now(), [handler, irq, &ran] {
        handler(static_cast<int>(irq), nullptr, nullptr);
        ran = true;
    });
    b.t.run_until([&ran] { return ran; }, sim::milliseconds(1));
    (void)before;
    return ran;
}

// The injection alone, to subtract from the ticks.
void BM_InjectedNothing(benchmark::State &state) {
    Bench b;
    measure(state, b, "BM_InjectedNothing", [&b] {
        bool ran = false;
        b.t.kernel().inject_interrupt(b.t.now(), [&ran] { ran = true; });
        b.t.run_until([&ran] { return ran; }, sim::milliseconds(1));
        return ran;
    });
}
BENCHMARK(BM_InjectedNothing);

void BM_IoTick(benchmark::State &state) {
    Bench b;
    measure(state, b, "BM_IoTick", [&b] { return tick(b, 10); });
}
BENCHMARK(BM_IoTick);

void BM_IntercomTick(benchmark::State &state) {
    Bench b;
    measure(state, b, "BM_IntercomTick", [&b] { return tick(b, 12); });
}
BENCHMARK(BM_IntercomTick);

// A whole pass of the keypad thread with no key held (two scans of three
// rows and the re-arm: about a hundred expander transfers).
void BM_KeypadPass(benchmark::State &state) {
    Bench b;
    auto key_bh = b.ok ? reinterpret_cast<void (*)()>(b.t.symbol("_Z6key_bhv")) : nullptr;
    if (b.ok && key_bh == nullptr) b.ok = false;
    measure(state, b, "BM_KeypadPass", [&b, key_bh] { return b.run_quiet(key_bh); });
}
BENCHMARK(BM_KeypadPass)->Unit(benchmark::kMicrosecond);

// One read transfer of the expander's input port 1: START, address, command,
// repeated START, the byte in, STOP (four byte phases, each a sleep and an IRQ 27).
void BM_ExpanderTransfer(benchmark::State &state) {
    Bench b;
    auto rd =
        b.ok ? reinterpret_cast<void (*)(unsigned char, unsigned char *)>(b.t.symbol("probe_do_rd"))
             : nullptr;
    if (b.ok && rd == nullptr) b.ok = false;
    measure(state, b, "BM_ExpanderTransfer", [&b, rd] {
        return b.run_quiet([rd] {
            unsigned char v;
            rd(1, &v);
        });
    });
}
BENCHMARK(BM_ExpanderTransfer)->Unit(benchmark::kMicrosecond);

}  // namespace
