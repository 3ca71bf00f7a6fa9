// SCL and SDA at bit level, drawn from the I2C transfers the way a logic
// analyser on the two wires would have seen them: START (SDA falls while
// SCL is high), nine clocks per byte (eight data bits, most significant first,
// then the acknowledge bit, 0 for an acknowledge), SCL held low between byte
// phases while the controller waits, repeated START, STOP (SDA rises while SCL
// is high). Both lines idle released, that is 1; a device holding SCL low
// holds the drawn line low too.
//
// I2cLines draws as the bus reports its records, so a trace shows every
// transfer since power-on whatever the bus record keeps, and holds only the
// changes not yet taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "terminal.h"

namespace tz2sim {

using sim::Time;

// One I2C transaction as the bus carried it, for the bit-level trace.
struct I2cByte {
    Time start;  // first SCL falling edge of the byte (after START or the previous byte)
    std::uint8_t value;
    bool ack;  // the acknowledge bit was 0
};
struct I2cTransfer {
    Time start;  // START condition
    Time stop;   // STOP condition (or the end of the record)
    std::vector<I2cByte> bytes;
    std::vector<std::size_t> restarts;  // byte indexes preceded by a repeated START
};

// 50 MHz / 512 / 1: 97.66 kHz, 10.24 us a clock.
inline constexpr Time kI2cClock = sim::nanoseconds(10240);

class I2cLines {
  public:
    explicit I2cLines(Time clock = kI2cClock) : clock_(clock), q_(clock / 4) {}

    // The bus's records, in the order it makes them.
    void record(const sim::I2cRecord &r);
    // A device holds SCL low (or lets it go) from t.
    void clock_held(Time t, bool held);
    // Draws the STOP of a transfer the record left open (the end of the run).
    void close();

    // The same drawing from whole transfers.
    void transfer(const I2cTransfer &tr);

    enum Wire { kScl = 0, kSda = 1 };
    // Hands over every change before `upto` in time order, as
    // emit(wire, time, level), with SCL as the pin shows it.
    template <class Emit>
    void drain(Time upto, Emit &&emit);

  private:
    struct Line {
        int level = 1;
        Time last = 0;
        std::deque<sim::LevelChange> out;
        void set(Time t, int v) {
            if (level == v) return;
            // Keep time moving forward, whatever the record says.
            t = std::max(t, last + 1);
            level = v;
            last = t;
            out.push_back({t, v});
        }
    };
    void begin(Time start);
    void byte(Time start, std::uint8_t value, bool ack, bool restart);
    void end(Time stop);

    Time clock_, q_;
    Line scl_, sda_;
    Time end_ = 0;  // where the last drawn part ended
    bool open_ = false;
    bool restart_ = false;
    std::size_t bytes_ = 0;  // drawn in the open transfer
    Time stop_ = 0;          // the open transfer's last record's end
    std::deque<std::pair<Time, bool>> holds_;
    int wave_scl_ = 1;
    bool held_ = false;
    int shown_scl_ = 1;
};

template <class Emit>
void I2cLines::drain(Time upto, Emit &&emit) {
    for (; !sda_.out.empty() && sda_.out.front().time < upto; sda_.out.pop_front())
        emit(kSda, sda_.out.front().time, sda_.out.front().level);
    // SCL: the master's clock, low while a device holds it.
    for (;;) {
        const bool wave = !scl_.out.empty() && scl_.out.front().time < upto;
        const bool hold = !holds_.empty() && holds_.front().first < upto;
        if (!wave && !hold) break;
        Time t;
        if (wave && (!hold || scl_.out.front().time <= holds_.front().first)) {
            t = scl_.out.front().time;
            wave_scl_ = scl_.out.front().level;
            scl_.out.pop_front();
        } else {
            t = holds_.front().first;
            held_ = holds_.front().second;
            holds_.pop_front();
        }
        const int shown = held_ ? 0 : wave_scl_;
        if (shown != shown_scl_) {
            shown_scl_ = shown;
            emit(kScl, t, shown);
        }
    }
}

struct I2cWaveform {
    std::vector<sim::LevelChange> scl;  // the first entry is the idle level at time 0
    std::vector<sim::LevelChange> sda;
};

I2cWaveform i2c_waveform(const std::vector<I2cTransfer> &transfers, Time clock = kI2cClock);

}  // namespace tz2sim
