// The S3C2410 as the module sees it: the peripheral models on the register
// bus, and the interrupt sources as the kernel's IRQ numbers.
#pragma once

#include <bit>
#include <cstdint>

#include <functional>

#include "gpio.h"
#include "i2c_bus.h"
#include "iic.h"
#include "intc.h"
#include "irq_lines.h"
#include "pwm.h"
#include "regbus.h"
#include "watchdog.h"

namespace sim {

class S3c2410 {
  public:
    static constexpr std::uint32_t kGpioBase = 0xF6000000u;
    static constexpr std::uint32_t kIntcBase = 0xEA000000u;
    static constexpr std::uint32_t kPwmBase = 0xF1000000u;
    static constexpr std::uint32_t kWdtBase = 0xF3000000u;
    static constexpr std::uint32_t kIicBase = 0xF4000000u;

    // Its models report misuse to `diagnostics`.
    S3c2410(EventQueue &clock, Diagnostics &diagnostics);

    // Kernel IRQ numbers: 0-31 the main sources, 32-51 EINT4-23 (EINT16 = 44).
    static constexpr int kIrqs = 64;
    // The lowest-numbered requesting line among `enabled` (bit n: IRQ n), or -1.
    int pending_irq(std::uint64_t enabled) const {
        return lowest_pending_irq(intc.source_pending(), gpio.eint_pending(), enabled);
    }
    // The kernel's acknowledge as it takes the interrupt: clears the main
    // source; external interrupts 4-23 keep their EINTPEND bit for the handler.
    // Inline: every interrupt taken asks.
    void ack_irq(int irq) {
        if (irq < 32) [[likely]] {
            intc.clear(static_cast<unsigned>(irq));
            gpio.relatch_levels();
            return;
        }
        ack_external(irq);
    }
    // Of the external interrupts 4-23 (their groups' main sources).
    void ack_external(int irq);
    // A cheap hint: something may be requesting.
    bool maybe_pending() const {
        return ((intc.source_pending() & ~0x30u) | (gpio.eint_pending() & 0xFFFFF0u)) != 0;
    }

    // A watchdog reset: the modelled peripherals go back to their reset
    // state (GPIO pins become inputs, the PWM timers stop), then this is
    // called so the terminal can halt the software.
    std::function<void(Time)> on_board_reset;

    // What the records of the peripherals and the board keep.
    RetentionPolicy retention;
    RegisterBus bus;
    Intc intc;
    Gpio gpio;
    PwmTimers pwm;
    Watchdog wdt;
    I2cBus i2c;  // IICSDA/IICSCL and the board's devices on them
    IicController iic;
};

}  // namespace sim
