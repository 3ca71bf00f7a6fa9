#include "module/pins.h"

#include "platform/hw_gpio.h"

namespace {

using namespace regs;

enum Level : signed char { NONE = -1, LOW = 0, HIGH = 1 };
constexpr unsigned int PULL_UP = 0;  // GPnUP bit 0 enables the pull-up
constexpr unsigned int NO_PULL = 1;

struct PinStep {
    unsigned char port;
    unsigned char bit;
    unsigned char function;
    unsigned char pullup_disabled;
    Level level;
};

// In this order: every output gets its level before anything that could
// drive it (handlers, timers, commands) exists. GPG8 (the expander's
// interrupt) and GPG12 keep what the board kernel gave them.
constexpr PinStep kFirstSteps[] = {
    {PORT_E, 15, GPIO_FN_ALTERNATE, PULL_UP, NONE},  // IICSDA
    {PORT_E, 14, GPIO_FN_ALTERNATE, PULL_UP, NONE},  // IICSCL
    {PORT_G, 0, GPIO_FN_OUTPUT, NO_PULL, LOW},       // output "R"/"r"
    {PORT_B, 0, GPIO_FN_OUTPUT, NO_PULL, LOW},       // Wiegand Data0 out, plain until "F"
    {PORT_B, 1, GPIO_FN_OUTPUT, NO_PULL, LOW},       // Wiegand Data1 out
    {PORT_D, 14, GPIO_FN_OUTPUT, NO_PULL, HIGH},     // output "J"/"j"
    {PORT_D, 15, GPIO_FN_OUTPUT, NO_PULL, HIGH},     // output "K"/"k"
    {PORT_G, 9, GPIO_FN_INPUT, NO_PULL, NONE},       // XIN0 / Wiegand Data0 in
    {PORT_G, 10, GPIO_FN_INPUT, NO_PULL, NONE},      // XIN1 / Wiegand Data1 in
    {PORT_F, 3, GPIO_FN_INPUT, NO_PULL, NONE},       // tamper
    {PORT_F, 5, GPIO_FN_INPUT, PULL_UP, NONE},       // bracket tamper
    {PORT_C, 5, GPIO_FN_OUTPUT, PULL_UP, HIGH},
    {PORT_C, 6, GPIO_FN_OUTPUT, PULL_UP, NONE},  // level left as it was
    {PORT_C, 7, GPIO_FN_OUTPUT, PULL_UP, NONE},  // level left as it was
    {PORT_F, 2, GPIO_FN_INPUT, NO_PULL, NONE},   // intercom data
    {PORT_F, 1, GPIO_FN_INPUT, NO_PULL, NONE},   // hook
};

constexpr PinStep kSteps18to22[] = {
    {PORT_D, 10, GPIO_FN_OUTPUT, NO_PULL, HIGH},  // output "S"/"s"
    {PORT_D, 8, GPIO_FN_OUTPUT, NO_PULL, HIGH},   // bell line
    {PORT_D, 9, GPIO_FN_OUTPUT, NO_PULL, LOW},    // output "C"/"c"
    {PORT_G, 14, GPIO_FN_OUTPUT, NO_PULL, NONE},  // USB power 1, level below
    {PORT_G, 15, GPIO_FN_OUTPUT, NO_PULL, NONE},  // USB power 2, level below
};

constexpr PinStep kLastSteps[] = {
    {PORT_H, 0, GPIO_FN_OUTPUT, NO_PULL, LOW},
    {PORT_H, 1, GPIO_FN_OUTPUT, NO_PULL, HIGH},
    {PORT_H, 9, GPIO_FN_OUTPUT, NO_PULL, HIGH},
    {PORT_H, 10, GPIO_FN_OUTPUT, NO_PULL, LOW},  // RF power, low while on
    {PORT_D, 11, GPIO_FN_OUTPUT, NO_PULL, LOW},  // output "i"/"I"
    {PORT_D, 12, GPIO_FN_OUTPUT, NO_PULL, LOW},  // output "U"/"u"
    {PORT_D, 13, GPIO_FN_OUTPUT, NO_PULL, LOW},  // bell tone
};

void run(const PinStep &s) {
    gpio_configure_pin(s.port, s.bit, s.function, s.pullup_disabled);
    if (s.level != NONE) gpio_write_pin(s.port, s.bit, s.level);
}

template <unsigned N>
void run_all(const PinStep (&steps)[N]) {
    for (unsigned i = 0; i < N; ++i) run(steps[i]);
}

}  // namespace

void configure_pins(void) {
    run_all(kFirstSteps);
    // GPG4 is driven low before it becomes an output, so it never shows
    // the latch's old level, and low again after.
    gpio_clear_bits(GPGDAT, 1u << 4);
    gpio_configure_pin(PORT_G, 4, GPIO_FN_OUTPUT, NO_PULL);
    gpio_clear_bits(GPGDAT, 1u << 4);
    run_all(kSteps18to22);
    // s_bNQM still holds its load value here, so both switches come up on.
    usb_pwr(PIN_USB_PWR1, 1);
    usb_pwr(PIN_USB_PWR2, 1);
    run_all(kLastSteps);
}
