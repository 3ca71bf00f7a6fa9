#include "devices.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "i2c_trace.h"
#include "vcd.h"  // the virtual terminal's reader

namespace tz2sim {

namespace {
constexpr PinId kWiegOut0 = sim::wiring::pin("WIEG_OUT_D0");
constexpr PinId kWiegOut1 = sim::wiring::pin("WIEG_OUT_D1");
constexpr PinId kWiegIn0 = sim::wiring::pin("XIN0");
constexpr PinId kWiegIn1 = sim::wiring::pin("XIN1");

// Contact bounce of a "bounce on" key: up to this many bounces within this
// window after each press and release, at random times (the seed). Tactile
// switches settle within a few milliseconds.
constexpr unsigned kBounces = 4;
constexpr Time kBounceWindow = sim::milliseconds(5);
// How long a card reader plugged in by the first card holds its lines high
// before that card's first pulse.
constexpr Time kReaderSettle = sim::milliseconds(50);
}  // namespace

Devices::Devices(sim::Terminal &t) : t_(t) {}

void Devices::wire_loopback() {
    // The input lines follow the output lines, level for level: a wire from
    // each output to its input, as a bench loopback plug makes it. The
    // digital inputs let go of the lines first.
    loopback_ = true;
    sim::Board &b = t_.board();
    b.xin0.release();
    b.xin1.release();
    sim::Terminal &t = t_;
    t.drive(kWiegIn0, t.level(kWiegOut0));
    t.drive(kWiegIn1, t.level(kWiegOut1));
    t.on_change(kWiegOut0, [&t](Time, int level) { t.drive(kWiegIn0, level); });
    t.on_change(kWiegOut1, [&t](Time, int level) { t.drive(kWiegIn1, level); });
}

// Board::wiegand_reader() plugs the reader in on first use, so whether it is
// in is kept here.
void Devices::plug_reader() {
    t_.board().wiegand_reader();
    reader_ = true;
}
bool Devices::reader_plugged() const { return reader_; }

void Devices::press(char key, bool bounce) {
    sim::KeyMatrix &k = t_.board().keys;
    k.set_bounce(bounce ? kBounces : 0, kBounceWindow);
    k.press(key);
    k.set_bounce(0, kBounceWindow);
}

void Devices::release(char key, bool bounce) {
    sim::KeyMatrix &k = t_.board().keys;
    k.set_bounce(bounce ? kBounces : 0, kBounceWindow);
    k.release(key);
    k.set_bounce(0, kBounceWindow);
}

void Devices::set_line(PinId pin, std::optional<int> level) { t_.drive(pin, level); }

void Devices::present_card(const std::string &bits, std::optional<Time> pulse,
                           std::optional<Time> interval, std::optional<Time> jitter) {
    if (loopback_)
        throw std::runtime_error(
            "the card reader is unplugged: the loopback wire holds the input lines");
    // A reader plugged in only now raises its idle-high lines first; the card
    // follows once they have been high for a while, as with a reader that was
    // there all along.
    const bool fresh = !reader_;
    plug_reader();
    sim::WiegandReader &r = t_.board().wiegand_reader();
    const Time width = r.pulse_width(), every = r.bit_interval();
    const auto restore = [&] {
        r.set_pulse_width(width);
        r.set_bit_interval(every);
        r.set_jitter(0, t_.rng());
    };
    if (pulse) r.set_pulse_width(*pulse);
    if (interval) r.set_bit_interval(*interval);
    r.set_jitter(jitter.value_or(0), t_.rng());
    try {
        if (fresh)
            r.send(bits, t_.now() + kReaderSettle);
        else
            r.send(bits);
    } catch (...) {
        restore();
        throw;
    }
    restore();
}

void Devices::send_intercom_id(int id, std::optional<int> repeat) {
    // Seven equal frames in a row confirm an ID.
    t_.board().intercom_line().send_id(static_cast<unsigned>(id),
                                       static_cast<unsigned>(repeat.value_or(7)));
}

void Devices::expander_absent(bool absent) { t_.set_expander_absent(absent); }
void Devices::corrupt_i2c_bytes(int count) { t_.corrupt_i2c_transfers(count); }
void Devices::corrupt_i2c_rate(double rate) { t_.corrupt_i2c_rate(rate); }
void Devices::stick_i2c_bus(std::optional<Time> duration) { t_.hold_i2c_clock(duration); }
void Devices::clear_faults() { t_.clear_faults(); }

void Devices::replay(const std::string &path,
                     const std::vector<std::pair<std::string, PinId>> &map) {
    std::string error;
    auto vcd = sim::Vcd::load(path, &error);
    if (!vcd) throw std::runtime_error("cannot replay " + path + ": " + error);
    // The replayed lines are driven by the recording alone.
    sim::Board &b = t_.board();
    for (auto &[signal, pin] : map)
        for (sim::InputLine *l : {&b.hook, &b.xin0, &b.xin1, &b.tamper, &b.bracket_tamper})
            if (l->pin() == pin) l->release();
    std::map<std::string, PinId> mapping(map.begin(), map.end());
    t_.board().line_replay().start(*vcd, mapping, t_.now());
}

namespace {
// A frame is known once the gap after its last pulse has passed. Both lines
// low at once is no Wiegand signal: what came before it is no frame, neither
// shown nor matched.
std::optional<ReceivedFrame> received(const sim::WiegandReceiver &r, const sim::WiegandFrame &f) {
    if (f.broken) return std::nullopt;
    Time end = 0;
    if (!f.pulses.empty()) end = f.pulses.back().start + f.pulses.back().width;
    return ReceivedFrame{end + r.frame_gap(), f.bits};
}
}  // namespace

std::size_t Devices::receiver_frame_count() const {
    return t_.board().wiegand_receiver.retained().total();
}

std::optional<ReceivedFrame> Devices::receiver_frame(std::size_t n) const {
    const sim::WiegandReceiver &r = t_.board().wiegand_receiver;
    return received(r, r.retained().at(n));
}

std::size_t Devices::bell_count() const { return t_.board().bell_probe().tone_count(); }

BellHeard Devices::bell(std::size_t n) const {
    const sim::BellProbe &probe = t_.board().bell_probe();
    const sim::BellProbe::Tone tone = probe.tone(n);
    BellHeard b;
    b.start = tone.start;
    b.end = tone.start + tone.length;
    b.frequency_hz = tone.frequency_hz;
    // A tone is over when the next one began or the line has been still
    // for a few of its half periods.
    b.ringing = n + 1 == probe.tone_count() && t_.now() - b.end <= 4 * tone.half_period;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f Hz tone", tone.frequency_hz);
    b.what = buf;
    return b;
}

std::vector<ResetSeen> Devices::resets() const {
    std::vector<ResetSeen> out;
    for (Time t : t_.resets()) out.push_back({t, "watchdog expired"});
    return out;
}

std::vector<I2cTransfer> Devices::i2c_transfers(Time from) const {
    using K = sim::I2cRecord::Kind;
    const std::vector<sim::I2cRecord> &rec = t_.i2c_record().entries();
    // Back from the first record that ends at or after `from` to a START
    // after an idle bus: the drawing of a transfer can lean on the one just
    // before it, never across a quiet millisecond.
    auto first = std::partition_point(rec.begin(), rec.end(),
                                      [from](const sim::I2cRecord &r) { return r.end < from; });
    while (first != rec.begin() &&
           (first == rec.end() || first->kind != K::Start ||
            first->start < std::prev(first)->end + sim::milliseconds(1)))
        --first;
    std::vector<I2cTransfer> out;
    for (auto it = first; it != rec.end(); ++it) {
        const sim::I2cRecord &r = *it;
        if (r.kind == K::Start || out.empty()) {
            out.push_back({r.start, r.end, {}, {}});
            if (r.kind == K::Start) continue;
        }
        I2cTransfer &tr = out.back();
        switch (r.kind) {
            case K::Start:
                break;
            case K::RepeatedStart:
                tr.restarts.push_back(tr.bytes.size());
                break;
            case K::Address:
            case K::Write:
            case K::Read:
                // The byte's nine clocks end at its acknowledge clock; a phase held
                // by a stuck clock starts over once it is let go.
                tr.bytes.push_back({r.end - 9 * kI2cClock, r.byte, r.ack});
                tr.stop = r.end;
                break;
            case K::Stop:
                tr.stop = r.end;
                break;
        }
    }
    return out;
}

}  // namespace tz2sim
