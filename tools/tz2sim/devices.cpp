#include "devices.h"

#include <cstdio>
#include <stdexcept>

#include "vcd.h"  // the sim's reader

namespace tz2sim {

namespace {
constexpr PinId kWiegOut0{1, 0};   // GPB0, TOUT0: Data0 out
constexpr PinId kWiegOut1{1, 1};   // GPB1, TOUT1: Data1 out
constexpr PinId kWiegIn0{6, 9};    // GPG9, EINT17: Data0 in (XIN0)
constexpr PinId kWiegIn1{6, 10};   // GPG10, EINT18: Data1 in (XIN1)
}  // namespace

Devices::Devices(sim::Terminal &t) : t_(t) {}

void Devices::wire_loopback() {
    // The input lines follow the output lines, level for level: a wire from
    // each output to its input, as a bench loopback plug makes it.
    loopback_ = true;
    sim::Gpio &g = t_.soc().gpio;
    g.drive(kWiegIn0, g.level(kWiegOut0));
    g.drive(kWiegIn1, g.level(kWiegOut1));
    g.on_change(kWiegOut0, [&g](Time, int level) { g.drive(kWiegIn0, level); });
    g.on_change(kWiegOut1, [&g](Time, int level) { g.drive(kWiegIn1, level); });
}

void Devices::press(char, bool) { throw Unavailable("the key matrix"); }
void Devices::release(char, bool) { throw Unavailable("the key matrix"); }

void Devices::set_line(PinId pin, std::optional<int> level) {
    // A switch is a contact that holds its line at a level.
    t_.soc().gpio.drive(pin, level);
}

void Devices::present_card(const std::string &bits, std::optional<Time> pulse, std::optional<Time> interval,
                           std::optional<Time> jitter) {
    // The options hold for this card only; the reader keeps its own timing.
    sim::WiegandReader &r = t_.board().wiegand_reader();
    const Time width = r.pulse_width(), every = r.bit_interval();
    if (pulse) r.set_pulse_width(*pulse);
    if (interval) r.set_bit_interval(*interval);
    r.set_jitter(jitter.value_or(0), t_.rng());
    try {
        r.send(bits);
    } catch (...) {
        r.set_pulse_width(width);
        r.set_bit_interval(every);
        r.set_jitter(0, t_.rng());
        throw;
    }
    r.set_pulse_width(width);
    r.set_bit_interval(every);
    r.set_jitter(0, t_.rng());
}

void Devices::send_intercom_id(int id, std::optional<int> repeat) {
    // Seven equal frames in a row confirm an ID.
    t_.board().intercom_line().send_id(static_cast<unsigned>(id), static_cast<unsigned>(repeat.value_or(7)));
}
void Devices::expander_absent(bool) { throw Unavailable("expander fault injection"); }
void Devices::corrupt_i2c_bytes(int) { throw Unavailable("I2C fault injection"); }
void Devices::stick_i2c_bus(std::optional<Time>) { throw Unavailable("I2C fault injection"); }
void Devices::clear_faults() { throw Unavailable("fault injection"); }
void Devices::replay(const std::string &path, const std::vector<std::pair<std::string, PinId>> &map) {
    std::string error;
    auto vcd = sim::Vcd::load(path, &error);
    if (!vcd) throw std::runtime_error("cannot replay " + path + ": " + error);
    std::map<std::string, PinId> mapping(map.begin(), map.end());
    t_.board().line_replay().start(*vcd, mapping, t_.now());
}

std::vector<ReceivedFrame> Devices::receiver_frames() const { throw Unavailable("the Wiegand receiver"); }
std::vector<BellHeard> Devices::bells() const {
    const auto tones = t_.board().bell_probe().tones();
    std::vector<BellHeard> out;
    for (std::size_t i = 0; i < tones.size(); ++i) {
        const auto &tone = tones[i];
        BellHeard b;
        b.start = tone.start;
        b.end = tone.start + tone.length;
        b.frequency_hz = tone.frequency_hz;
        // A tone is over when the next one began or the line has been still
        // for a few of its half periods.
        b.ringing = i + 1 == tones.size() && t_.now() - b.end <= 4 * tone.half_period;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.0f Hz tone", tone.frequency_hz);
        b.what = buf;
        out.push_back(b);
    }
    return out;
}

std::vector<ResetSeen> Devices::resets() const {
    std::vector<ResetSeen> out;
    for (Time t : t_.soc().wdt.resets()) out.push_back({t, "watchdog expired"});
    return out;
}
std::vector<I2cTransfer> Devices::i2c_transfers() const { return {}; }
bool Devices::has_i2c_record() const { return false; }
std::optional<std::uint8_t> Devices::expander_output0() const { return std::nullopt; }

std::vector<std::string> Devices::available() const {
    return {"switches and input lines (driven on the GPIO model)", "Wiegand loopback wiring", "Wiegand card reader",
            "intercom caller-ID line", "VCD replay", "bell probe", "watchdog resets"};
}

}  // namespace tz2sim
