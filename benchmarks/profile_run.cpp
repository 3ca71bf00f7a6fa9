// The loaded terminal idle, or the busy mix, for a span of simulated time,
// for a profiler. callgrind_run.sh counts a run of no length too and takes
// the difference, so that the figure is the host instructions of the run
// alone (stable on a noisy machine, unlike times).
//
//   benchmarks/callgrind_run.sh build/default/benchmarks/tz2_profile idle 60
//   benchmarks/callgrind_run.sh build/default/benchmarks/tz2_profile idle 10 15 arm
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "busy_mix.h"
#include "terminal.h"

int main(int argc, char **argv) {
    const bool busy = argc > 1 && std::strcmp(argv[1], "busy") == 0;
    if (argc < 2 || (!busy && std::strcmp(argv[1], "idle") != 0)) {
        std::fprintf(stderr,
                     "usage: %s idle|busy [simulated seconds, default 60] [host|arm]\n",
                     argv[0]);
        return 2;
    }
    const long seconds = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 60;
    const bool arm = argc > 3 && std::strcmp(argv[3], "arm") == 0;
    if (argc > 3 && !arm && std::strcmp(argv[3], "host") != 0) {
        std::fprintf(stderr, "%s: the CPU is host or arm\n", argv[0]);
        return 2;
    }
    sim::Terminal::Options o;
    // The ARM object on the emulated CPU, or the host build.
    o.cpu = arm ? sim::Terminal::Cpu::Arm : sim::Terminal::Cpu::Host;
    sim::Terminal t(o);
    // A minute of records, as the benchmarks keep.
    t.set_retention(sim::Retention::window(sim::seconds(60)));
    sim::BusyMix mix(t, false);
    if (busy ? !mix.start() : t.load() != 0) {
        std::fprintf(stderr, "module load failed\n");
        return 1;
    }
    if (busy)
        mix.run_for(sim::seconds(seconds));
    else
        t.run_for(sim::seconds(seconds));
    if (busy) mix.stop();
    return 0;
}
