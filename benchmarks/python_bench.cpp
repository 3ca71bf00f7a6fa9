// The Python package's core driven from C++: the same two tests that
// benchmarks/python_bench.py runs from Python, call for call, so that the
// two wall times compare the cost of calling in from Python and nothing else.
#include <benchmark/benchmark.h>

#include <string>

#include "core.h"

namespace {

using sim::milliseconds;
using sim::seconds;
using sim::Time;

constexpr const char *kKeys = "0123456789*#";

tz2py::Options loaded(bool reader) {
    tz2py::Options o;
    o.load = true;
    o.reader = reader;
    return o;
}

// 1,000 key presses, each read back (N of them for the instruction counts).
void BM_PyCoreKeys(benchmark::State &state) {
    std::size_t read = 0;
    for (auto _ : state) {
        tz2py::Core t(loaded(false));
        tz2py::Process &app = t.spawn(0, "app");
        const int fd = app.open("/dev/tzkeypad", 2, seconds(1));
        for (int i = 0; i < state.range(0); ++i) {
            const char key[2] = {kKeys[i % 12], 0};
            t.statement(std::string("hold ") + tz2sim::quote(key) + " for " +
                        std::to_string(milliseconds(40)) + "ns");
            read += app.read(fd, 300, seconds(1)).size();
            t.run_for(milliseconds(40));
        }
        t.close();
    }
    state.counters["keys_read"] = static_cast<double>(read) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PyCoreKeys)->Arg(1000)->Arg(0)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One cheap call: a line's level by name.
void BM_PyCoreLevel(benchmark::State &state) {
    tz2py::Core t(loaded(false));
    for (auto _ : state) benchmark::DoNotOptimize(t.level("HOOK"));
    t.close();
}
BENCHMARK(BM_PyCoreLevel)->Unit(benchmark::kNanosecond);

// A busy simulated hour driven by a loop of 10 ms run_for calls: a key every
// 500 ms, a card every 2 s, an intercom call every 10 s, the bell every 5 s,
// the tamper switch every 3 s; the application reads everything, answers
// each key with an indicator command and sends each card on to the door
// controller.
void BM_PyCoreBusyHour(benchmark::State &state) {
    const Time hour = seconds(static_cast<long>(state.range(0)));
    std::size_t reads = 0, writes = 0;
    for (auto _ : state) {
        tz2py::Core t(loaded(true));
        tz2py::Process &app = t.spawn(0, "app");
        tz2py::Process &bell = t.spawn(0, "bell");
        const int fd = app.open("/dev/tzkeypad", 2, seconds(1));
        const int bfd = bell.open("/dev/tzkeypad", 2, seconds(1));
        app.write(fd, "EF", seconds(1));
        tz2py::PendingCall rd = app.start_read(fd, 300);
        Time next_key = milliseconds(500), next_card = seconds(2), next_call = seconds(10),
             next_bell = seconds(5), next_tamper = seconds(3);
        int n = 0, tamper = 0;
        std::string frame;
        while (t.now() < hour) {
            t.run_for(milliseconds(10));
            const Time now = t.now();
            if (now >= next_key) {
                const char key[2] = {kKeys[n % 12], 0};
                t.statement(std::string("hold ") + tz2sim::quote(key) + " for " +
                            std::to_string(milliseconds(80 + (n * 13) % 71)) + "ns");
                ++n;
                next_key += milliseconds(500);
            }
            if (now >= next_card) {
                t.statement("card H10301 facility " + std::to_string(n % 256) + " number " +
                            std::to_string(n));
                next_card += seconds(2);
            }
            if (now >= next_call) {
                t.statement("intercom id 1");
                next_call += seconds(10);
            }
            if (now >= next_bell) {
                bell.start_write(bfd, "!");
                next_bell += seconds(5);
            }
            if (now >= next_tamper) {
                tamper ^= 1;
                t.check_line("tamper");
                t.statement(std::string("set tamper ") + (tamper ? "high" : "low"));
                next_tamper += seconds(3);
            }
            while (rd.call->done) {
                ++reads;
                const std::string data = rd.call->data;
                if (!frame.empty() || data == "[") {
                    frame += data;
                    if (!frame.empty() && frame.back() == '\0') {
                        app.start_write(fd, frame.substr(1, frame.size() - 3));
                        ++writes;
                        frame.clear();
                    }
                } else if (data.size() == 1 && std::string(kKeys).find(data[0]) != std::string::npos) {
                    app.start_write(fd, std::string(1, "0123"[n % 4]));
                    ++writes;
                }
                rd = app.start_read(fd, 300);
            }
        }
        t.close();
    }
    state.counters["reads"] = static_cast<double>(reads) / static_cast<double>(state.iterations());
    state.counters["writes"] = static_cast<double>(writes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PyCoreBusyHour)->Arg(60)->Arg(3600)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
