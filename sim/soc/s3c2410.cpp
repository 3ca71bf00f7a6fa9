#include "s3c2410.h"

#include <bit>

namespace sim {

S3c2410::S3c2410(EventQueue &clock)
    : bus(clock),
      gpio(clock, intc),
      pwm(clock, intc, gpio),
      wdt(clock, intc),
      i2c(clock),
      iic(clock, intc, i2c) {
    bus.map(kGpioBase, 0x100, gpio);
    bus.map(kIntcBase, 0x20, intc);
    bus.map(kPwmBase, 0x44, pwm);
    bus.map(kWdtBase, 0x0C, wdt);
    bus.map(kIicBase, 0x10, iic);
    intc.on_cleared = [this] { gpio.relatch_levels(); };
    pwm.on_error = [this](const std::string &what) {
        if (bus.on_error) bus.on_error(what);
    };
    wdt.on_reset = [this](Time at) {
        pwm.reset();
        wdt.reset();
        gpio.reset();
        if (on_board_reset) on_board_reset(at);
    };
}

int S3c2410::pending_irq(const std::bitset<kIrqs> &enabled) const {
    const std::uint32_t src = intc.source_pending() & ~0x30u;
    const std::uint32_t eint = gpio.eint_pending() & 0xFFFFF0u;
    if ((src | eint) == 0) return -1;
    // Main sources first, then EINT4-23 (kernel IRQ 28 + n), lowest first.
    const std::uint64_t en = enabled.to_ullong();
    if (const std::uint32_t m = src & static_cast<std::uint32_t>(en); m != 0)
        return std::countr_zero(m);
    if (const std::uint32_t m = eint & static_cast<std::uint32_t>(en >> 28); m != 0)
        return 28 + std::countr_zero(m);
    return -1;
}

void S3c2410::ack_irq(int irq) {
    if (irq < 32) {
        intc.clear(static_cast<unsigned>(irq));
        return;
    }
    const unsigned e = static_cast<unsigned>(irq - 28);
    const unsigned main = e < 8 ? 4 : 5;
    intc.clear(main);
    const std::uint32_t group = e < 8 ? 0xF0u : 0xFFFF00u;
    if (gpio.eint_pending() & group) intc.request(main);
}

}  // namespace sim
