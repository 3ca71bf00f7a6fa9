#include "board/board.h"

namespace sim {

namespace {
constexpr PinId kGpb0{1, 0}, kGpb1{1, 1};
}  // namespace

Board::Board(EventQueue &clock, S3c2410 &soc, Diagnostics &diagnostics)
    : hook(clock, soc.gpio, {5, 1}, "HOOK", 1),
      xin0(clock, soc.gpio, {6, 9}, "XIN0", 0),
      xin1(clock, soc.gpio, {6, 10}, "XIN1", 0),
      tamper(clock, soc.gpio, {5, 3}, "TAMPER", 0),
      bracket_tamper(clock, soc.gpio, {5, 5}, "BRACKET_TAMPER", 1),
      wiegand_receiver(clock, soc.gpio, kGpb0, kGpb1),
      expander(clock, soc.gpio, kExpanderInt),
      keys(clock, expander),
      lcd_panel(clock),
      clock_(clock),
      soc_(soc),
      diagnostics_(diagnostics),
      bell_probe_(soc.gpio),
      wiegand_reader_(clock, soc.gpio),
      intercom_line_(clock, soc.gpio),
      line_replay_(clock, soc.gpio) {
    expander.set_wiring(&keys);
    soc.i2c.attach(kExpanderAddress, expander);
    boot();
    // The wiring. Outputs switched by the command interpreter are named by
    // their command letter; which device each drives is the installer's.
    static const struct {
        PinId pin;
        const char *name;
    } wiring[] = {
        {{5, 1}, "HOOK"},           {{5, 2}, "ITC_DATA"},   {{5, 3}, "TAMPER"},
        {{5, 5}, "BRACKET_TAMPER"}, {{6, 8}, "KEYPAD_INT"}, {{6, 9}, "XIN0"},
        {{6, 10}, "XIN1"},          {kGpb0, "WIEG_OUT_D0"}, {kGpb1, "WIEG_OUT_D1"},
        {{3, 8}, "BELL_ON"},        {{3, 13}, "BELL_TONE"}, {{3, 9}, "OUT_C"},
        {{3, 10}, "OUT_S"},         {{3, 11}, "OUT_I"},     {{3, 12}, "OUT_U"},
        {{3, 14}, "OUT_J"},         {{3, 15}, "OUT_K"},     {{6, 0}, "OUT_R"},
        {{6, 4}, "OUT_D"},          {{6, 12}, "OUT_N"},     {{6, 14}, "USB_PWR1"},
        {{6, 15}, "USB_PWR2"},      {{7, 10}, "RF_PWR"},
    };
    for (auto &w : wiring) names_[w.pin] = w.name;
}

std::optional<PinId> Board::pin(const std::string &name) const {
    for (auto &[pin, n] : names_)
        if (n == name) return pin;
    return parse_pin(name);
}

int Board::level(const std::string &name) const {
    const auto p = pin(name);
    if (!p) {
        diagnostics_.error("board", "no pin named " + name);
        return -1;
    }
    return soc_.gpio.level(*p);
}

const std::vector<LevelChange> &Board::history(const std::string &name) const {
    static const std::vector<LevelChange> none;
    const auto p = pin(name);
    if (!p) {
        diagnostics_.error("board", "no pin named " + name);
        return none;
    }
    return soc_.gpio.history(*p);
}

void Board::boot() {
    // What the board kernel set up before any module loads: GPG8 carries the
    // expander's interrupt (EINT16), GPG12 is an output at 1, GPC6 and GPC7
    // hold levels the module must not change.
    RegisterBus &bus = soc_.bus;
    const std::uint32_t gpio = S3c2410::kGpioBase;
    auto set_field = [&](std::uint32_t reg, unsigned shift, unsigned width, std::uint32_t v) {
        std::uint32_t r = bus.read(gpio + reg);
        r = (r & ~(((1u << width) - 1) << shift)) | (v << shift);
        bus.write(gpio + reg, r);
    };
    set_field(0x60, 16, 2, 2);  // GPG8: EINT16
    set_field(0x60, 24, 2, 1);  // GPG12: output
    set_field(0x64, 12, 1, 1);  // GPG12 = 1
    set_field(0x20, 12, 2, 1);  // GPC6: output
    set_field(0x20, 14, 2, 1);  // GPC7: output
    set_field(0x24, 6, 1, 1);   // GPC6 = 1
    set_field(0x24, 7, 1, 0);   // GPC7 = 0
}

std::string Board::name_of(PinId pin) const {
    auto it = names_.find(pin);
    return it == names_.end() ? pin_name(pin) : it->second;
}

}  // namespace sim
