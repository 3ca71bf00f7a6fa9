#include "s3c2410.h"

#include <bit>

namespace sim {

S3c2410::S3c2410(EventQueue &clock, Diagnostics &diagnostics)
    : bus(clock, diagnostics),
      gpio(clock, intc, &retention),
      pwm(clock, intc, gpio, diagnostics),
      wdt(clock, intc),
      i2c(clock, &retention),
      iic(clock, intc, i2c) {
    bus.map(kGpioBase, 0x100, gpio);
    bus.map(kIntcBase, 0x20, intc);
    bus.map(kPwmBase, 0x44, pwm);
    bus.map(kWdtBase, 0x0C, wdt);
    bus.map(kIicBase, 0x10, iic);
    intc.on_cleared = [this] { gpio.relatch_levels(); };
    wdt.on_reset = [this](Time at) {
        pwm.reset();
        wdt.reset();
        gpio.reset();
        if (on_board_reset) on_board_reset(at);
    };
}

void S3c2410::ack_external(int irq) {
    const unsigned e = static_cast<unsigned>(irq - 28);
    const unsigned main = e < 8 ? 4 : 5;
    intc.clear(main);
    gpio.relatch_levels();
    const std::uint32_t group = e < 8 ? 0xF0u : 0xFFFF00u;
    if (gpio.eint_pending() & group) intc.request(main);
}

}  // namespace sim
