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
    // What the board kernel set up before any module loads: the expander's
    // /INT is EINT16, OUT_N an output at 1, GPC6 and GPC7 outputs holding
    // levels the module must not change.
    RegisterBus &bus = soc_.bus;
    auto set_field = [&](std::uint32_t reg, unsigned shift, unsigned width, std::uint32_t v) {
        const std::uint32_t addr = S3c2410::kGpioBase + reg;
        std::uint32_t r = bus.read(addr);
        r = (r & ~(((1u << width) - 1) << shift)) | (v << shift);
        bus.write(addr, r);
    };
    auto function = [&](PinId p, Gpio::PinFunction f) {
        set_field(Gpio::con_offset(p.port), 2 * p.bit, 2, f);
    };
    auto level = [&](PinId p, unsigned v) { set_field(Gpio::dat_offset(p.port), p.bit, 1, v); };
    constexpr PinId out_n = wiring::pin("OUT_N");
    constexpr PinId gpc6 = wiring::pin("GPC6");
    constexpr PinId gpc7 = wiring::pin("GPC7");
    function(kExpanderInt, Gpio::kFunction);  // EINT16
    function(out_n, Gpio::kOutput);
    level(out_n, 1);
    function(gpc6, Gpio::kOutput);
    function(gpc7, Gpio::kOutput);
    level(gpc6, 1);
    level(gpc7, 0);
}

std::string Board::name_of(PinId pin) {
    const WiredLine *l = wiring::at(pin);
    return l != nullptr ? l->name : pin_name(pin);
}

}  // namespace sim
