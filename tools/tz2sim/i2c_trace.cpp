#include "i2c_trace.h"

#include <algorithm>

namespace tz2sim {

namespace {

struct Line {
    std::vector<sim::LevelChange> changes{{0, 1}};
    void set(Time t, int level) {
        if (changes.back().level == level) return;
        // Keep time moving forward, whatever the record says.
        t = std::max(t, changes.back().time + 1);
        changes.push_back({t, level});
    }
    Time last() const { return changes.back().time; }
};

}  // namespace

I2cWaveform i2c_waveform(const std::vector<I2cTransfer> &transfers, Time clock) {
    Line scl, sda;
    const Time q = clock / 4;
    for (const I2cTransfer &tr : transfers) {
        // START: SDA falls while SCL is high.
        Time t = std::max(tr.start, std::max(scl.last(), sda.last()) + q);
        sda.set(t, 0);
        Time end = t;
        for (std::size_t i = 0; i < tr.bytes.size(); ++i) {
            const I2cByte &b = tr.bytes[i];
            Time tb = std::max(b.start, end + q);
            if (i > 0 &&
                std::find(tr.restarts.begin(), tr.restarts.end(), i) != tr.restarts.end()) {
                // Repeated START: release SDA, raise SCL, pull SDA low, then the clock.
                Time tr0 = std::max(tb - 3 * q, end + q);
                sda.set(tr0, 1);
                scl.set(tr0 + q, 1);
                sda.set(tr0 + 2 * q, 0);
                tb = tr0 + 3 * q;
            }
            scl.set(tb, 0);
            for (int k = 0; k < 9; ++k) {
                const Time low = tb + k * clock;
                const int bit = k < 8 ? (b.value >> (7 - k)) & 1 : (b.ack ? 0 : 1);
                sda.set(low + q, bit);
                scl.set(low + 2 * q, 1);
                scl.set(low + clock, 0);
            }
            end = tb + 9 * clock;
        }
        // STOP: SDA low while SCL is low, SCL rises, then SDA rises.
        Time ts = std::max(tr.stop, end + clock);
        sda.set(ts - 2 * q, 0);
        scl.set(ts - q, 1);
        sda.set(ts, 1);
    }
    return {scl.changes, sda.changes};
}

}  // namespace tz2sim
