// Benchmark (not a test): press-to-read latency of the keypad in simulated
// time, for every key of each row, next to the bus time that the driver's
// transfer sequence needs up to the key's report at the controller's rate.
//
//   keypad_latency [presses-per-key]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "board/board.h"
#include "soc/s3c2410.h"
#include "terminal.h"
#include "tz2/tz2_keypad.h"

namespace {

using sim::Time;

// Up to the report: two scans. A scan is three verified writes, then per row
// scanned two verified writes and one agreed read. A verified write is one
// write transfer (3 byte phases) and an agreed read of three read transfers
// (4 byte phases each).
struct Sequence {
    int write_transfers = 0;
    int read_transfers = 0;
    int phases() const { return 3 * write_transfers + 4 * read_transfers; }
    int transfers() const { return write_transfers + read_transfers; }
};

Sequence to_report(int row) {
    const int writes = 3 + 2 * (row + 1);
    const int reads = 1 * (row + 1);
    Sequence s;
    s.write_transfers = 2 * writes;
    s.read_transfers = 2 * (3 * writes + 3 * reads);
    return s;
}

struct Stats {
    Time min = INT64_MAX, max = 0, sum = 0;
    int n = 0;
    void add(Time v) {
        min = std::min(min, v);
        max = std::max(max, v);
        sum += v;
        ++n;
    }
};

double ms(Time t) { return static_cast<double>(t) / 1e6; }

}  // namespace

int main(int argc, char **argv) {
    const int presses = argc > 1 ? std::atoi(argv[1]) : 5;
    // The keymap's rows of eight places; a place without a key ends its row.
    std::string rows[3];
    for (int r = 0; r < 3; ++r)
        for (int i = 0; i < 8 && TZ2_KEYMAP[r * 8 + i] != 0; ++i) rows[r] += TZ2_KEYMAP[r * 8 + i];

    sim::Terminal t;
    if (t.load() != 0) {
        std::fprintf(stderr, "load failed\n");
        return 1;
    }
    t.run_for(sim::milliseconds(1));
    const Time phase = t.soc().iic.byte_phase();
    const Time scl = t.soc().iic.scl_period();
    sim::Process &p = t.spawn(0, "bench");
    const int fd = p.open();

    std::printf("I2C: SCL period %.2f us, byte phase %.2f us (97.66 kHz, IICCON 0xE0)\n\n",
                scl / 1e3, phase / 1e3);
    std::printf(
        "Up to the report (two scans), per key row; latency measured from the press to the read's "
        "return.\n");
    std::printf(
        "row  transfers  byte phases  bus time  + busy waits  latency min / mean / max (ms)\n");
    std::uint64_t rng = 12345;
    for (int row = 0; row < 3; ++row) {
        const Sequence s = to_report(row);
        const Time bus = s.phases() * phase;
        // The driver's busy waits: 5 us after each of a transfer's three
        // IICDS loads, 50 us after its STOP (which goes out meanwhile).
        const Time fixed = s.transfers() * sim::microseconds(3 * 5 + 50);
        Stats st;
        for (char k : rows[row]) {
            for (int i = 0; i < presses; ++i) {
                // Press at a varying point of the jiffy.
                rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
                t.run_for(sim::milliseconds(300) + static_cast<Time>((rng >> 33) % 10000000));
                auto call = p.start_read(fd, 1);
                t.run_for(sim::microseconds(1));
                const Time pressed = t.now();
                t.board().keys.press(k);
                if (!p.wait(call, sim::seconds(2)) || call->data != std::string(1, k)) {
                    std::fprintf(stderr, "key %c not read\n", k);
                    return 1;
                }
                st.add(t.now() - pressed);
                t.run_for(sim::milliseconds(100));
                t.board().keys.release(k);
            }
        }
        std::printf("%3d  %9d  %11d  %6.2f ms  %6.2f ms      %.2f / %.2f / %.2f\n", row,
                    s.transfers(), s.phases(), ms(bus), ms(bus + fixed), ms(st.min),
                    ms(st.sum / st.n), ms(st.max));
    }

    // How fast an idle loaded terminal runs (wall time; passes every second).
    t.run_for(sim::milliseconds(200));
    const auto w0 = std::chrono::steady_clock::now();
    t.run_for(sim::seconds(600));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    std::printf("\nidle, loaded: 600 s simulated in %.3f s wall (%.0fx)\n", wall, 600.0 / wall);
    p.close(fd);
    return 0;
}
