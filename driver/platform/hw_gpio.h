// The module's pin operations: every access it makes to a GPIO pin goes
// through these, so that data registers are changed only with local
// interrupts masked and every register write is followed by one read of it.
#pragma once

#include "platform/regs.h"

// Pin codes: bits 0-7 the bit, 8-15 the port (A = 0 ... H = 7), 16-23 the
// pull-up setting (1 = disabled) and 24-31 the function (0 input, 1 output)
// the pin is configured with. The operations use bits 0-15 only.
constexpr unsigned int PIN_HOOK = 0x00010501;            // GPF1
constexpr unsigned int PIN_ITC_DATA = 0x00010502;        // GPF2
constexpr unsigned int PIN_TAMPER = 0x00010503;          // GPF3
constexpr unsigned int PIN_BRACKET_TAMPER = 0x00000505;  // GPF5
constexpr unsigned int PIN_XIN0 = 0x00010609;            // GPG9
constexpr unsigned int PIN_XIN1 = 0x0001060A;            // GPG10
constexpr unsigned int PIN_USB_PWR1 = 0x0101060E;        // GPG14
constexpr unsigned int PIN_USB_PWR2 = 0x0101060F;        // GPG15

constexpr unsigned int pin_bit(unsigned int code) { return code & 0xFFu; }
constexpr unsigned int pin_port(unsigned int code) { return (code >> 8) & 0xFFu; }
constexpr unsigned int pin_mask(unsigned int code) { return 1u << pin_bit(code); }
constexpr unsigned long pin_data_register(unsigned int code) { return regs::gpdat(pin_port(code)); }

// GPnCON function codes.
constexpr unsigned int GPIO_FN_INPUT = 0;
constexpr unsigned int GPIO_FN_OUTPUT = 1;
constexpr unsigned int GPIO_FN_ALTERNATE = 2;

// Board variant: non-zero makes the USB power switches active low.
extern int s_bNQM;

// Masked read-modify-writes of one register (in practice a GPnDAT). The
// caller's mask state is restored afterwards, so a handler stays masked.
void gpio_set_bits(unsigned long reg, unsigned int mask);
void gpio_clear_bits(unsigned long reg, unsigned int mask);
// Two unmasked steps: clear the field, then OR in the value (inside the
// field). Between them the field reads 0. For GPnCON and GPnUP only, which
// only process context changes.
void gpio_replace_field(unsigned long reg, unsigned int field, unsigned int value);
void gpio_configure_pin(unsigned int port, unsigned int bit, unsigned int function,
                        unsigned int pullup_disabled);
// USB power switch: on drives the line high, inverted while s_bNQM is set.
void usb_pwr(unsigned int pin, int on);
// The majority of ten back-to-back samples: 1 when six or more are high.
int mread_gpio(unsigned int pin);

// Clears external-interrupt sources in EINTPEND (write one to clear). It is
// a GPIO-block register: its write is read back like the others.
inline void eint_acknowledge(unsigned int pending) {
    writel(pending, regs::EINTPEND);
    (void)readl(regs::EINTPEND);
}

// A level on an output pin of a port.
inline void gpio_write_pin(unsigned int port, unsigned int bit, int level) {
    if (level)
        gpio_set_bits(regs::gpdat(port), 1u << bit);
    else
        gpio_clear_bits(regs::gpdat(port), 1u << bit);
}
