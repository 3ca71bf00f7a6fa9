#include "i2c_trace.h"

#include <algorithm>
#include <limits>

namespace tz2sim {

void I2cLines::begin(Time start) {
    if (open_) end(stop_);
    // START: SDA falls while SCL is high.
    const Time t = std::max(start, std::max(scl_.last, sda_.last) + q_);
    sda_.set(t, 0);
    end_ = t;
    open_ = true;
    restart_ = false;
    bytes_ = 0;
    stop_ = start;
}

void I2cLines::byte(Time start, std::uint8_t value, bool ack, bool restart) {
    Time tb = std::max(start, end_ + q_);
    if (restart && bytes_ > 0) {
        // Repeated START: release SDA, raise SCL, pull SDA low, then the clock.
        const Time tr0 = std::max(tb - 3 * q_, end_ + q_);
        sda_.set(tr0, 1);
        scl_.set(tr0 + q_, 1);
        sda_.set(tr0 + 2 * q_, 0);
        tb = tr0 + 3 * q_;
    }
    scl_.set(tb, 0);
    for (int k = 0; k < 9; ++k) {
        const Time low = tb + k * clock_;
        const int bit = k < 8 ? (value >> (7 - k)) & 1 : (ack ? 0 : 1);
        sda_.set(low + q_, bit);
        scl_.set(low + 2 * q_, 1);
        scl_.set(low + clock_, 0);
    }
    end_ = tb + 9 * clock_;
    ++bytes_;
}

void I2cLines::end(Time stop) {
    // STOP: SDA low while SCL is low, SCL rises, then SDA rises.
    const Time ts = std::max(stop, end_ + clock_);
    sda_.set(ts - 2 * q_, 0);
    scl_.set(ts - q_, 1);
    sda_.set(ts, 1);
    open_ = false;
}

void I2cLines::record(const sim::I2cRecord &r) {
    using K = sim::I2cRecord::Kind;
    if (r.kind == K::Start) {
        begin(r.start);
        stop_ = r.end;
        return;
    }
    if (!open_) {  // a record that does not begin with its START
        begin(r.start);
        stop_ = r.end;
    }
    switch (r.kind) {
        case K::Start:
            break;
        case K::RepeatedStart:
            restart_ = true;
            break;
        case K::Address:
        case K::Write:
        case K::Read:
            // The byte's nine clocks end at its acknowledge clock; a phase held
            // by a stuck clock starts over once it is let go.
            byte(r.end - 9 * clock_, r.byte, r.ack, restart_);
            restart_ = false;
            stop_ = r.end;
            break;
        case K::Stop:
            end(r.end);
            break;
    }
}

void I2cLines::transfer(const I2cTransfer &tr) {
    begin(tr.start);
    for (std::size_t i = 0; i < tr.bytes.size(); ++i) {
        const bool restart =
            std::find(tr.restarts.begin(), tr.restarts.end(), i) != tr.restarts.end();
        byte(tr.bytes[i].start, tr.bytes[i].value, tr.bytes[i].ack, restart);
    }
    end(tr.stop);
}

void I2cLines::clock_held(Time t, bool held) { holds_.emplace_back(t, held); }

void I2cLines::close() {
    if (open_) end(stop_);
}

I2cWaveform i2c_waveform(const std::vector<I2cTransfer> &transfers, Time clock) {
    I2cLines lines(clock);
    for (const I2cTransfer &tr : transfers) lines.transfer(tr);
    I2cWaveform w{{{0, 1}}, {{0, 1}}};
    lines.drain(std::numeric_limits<Time>::max(), [&w](int wire, Time t, int level) {
        (wire == I2cLines::kScl ? w.scl : w.sda).push_back({t, level});
    });
    return w;
}

}  // namespace tz2sim
