#include "board/board.h"
#include "soc/s3c2410.h"

namespace sim {

Board::Board(EventQueue &clock, S3c2410 &soc, Diagnostics &diagnostics)
    : hook(clock, soc.gpio, wiring::pin("HOOK"), "HOOK", 1),
      xin0(clock, soc.gpio, wiring::pin("XIN0"), "XIN0", 0),
      xin1(clock, soc.gpio, wiring::pin("XIN1"), "XIN1", 0),
      tamper(clock, soc.gpio, wiring::pin("TAMPER"), "TAMPER", 0),
      bracket_tamper(clock, soc.gpio, wiring::pin("BRACKET_TAMPER"), "BRACKET_TAMPER", 1),
      wiegand_receiver(clock, soc.gpio, wiring::pin("WIEG_OUT_D0"), wiring::pin("WIEG_OUT_D1")),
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
}

std::optional<PinId> Board::pin(const std::string &name) {
    const auto r = wiring::resolve(name);
    if (!r || r->on_expander) return std::nullopt;
    return r->pin;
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

std::string Board::name_of(PinId pin) {
    const WiredLine *l = wiring::at(pin);
    return l != nullptr ? l->name : pin_name(pin);
}

}  // namespace sim
