#include "devices.h"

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

void Devices::present_card(const std::string &, std::optional<Time>, std::optional<Time>) {
    throw Unavailable("the Wiegand card reader");
}
void Devices::send_intercom_id(int, std::optional<int>) { throw Unavailable("the intercom line"); }
void Devices::expander_absent(bool) { throw Unavailable("expander fault injection"); }
void Devices::corrupt_i2c_bytes(int) { throw Unavailable("I2C fault injection"); }
void Devices::stick_i2c_bus(std::optional<Time>) { throw Unavailable("I2C fault injection"); }
void Devices::clear_faults() { throw Unavailable("fault injection"); }
void Devices::replay(const std::string &, const std::vector<std::pair<std::string, PinId>> &) {
    throw Unavailable("VCD replay");
}

std::vector<ReceivedFrame> Devices::receiver_frames() const { throw Unavailable("the Wiegand receiver"); }
std::vector<BellHeard> Devices::bells() const { throw Unavailable("the bell probe"); }
std::vector<ResetSeen> Devices::resets() const { throw Unavailable("the watchdog"); }
std::vector<I2cTransfer> Devices::i2c_transfers() const { return {}; }
bool Devices::has_i2c_record() const { return false; }
std::optional<std::uint8_t> Devices::expander_output0() const { return std::nullopt; }

std::vector<std::string> Devices::available() const {
    return {"switches and input lines (driven on the GPIO model)", "Wiegand loopback wiring"};
}

}  // namespace tz2sim
