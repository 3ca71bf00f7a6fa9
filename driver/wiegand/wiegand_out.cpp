#include "wiegand/wiegand_out.h"

#include "core/control.h"
#include "platform/hw_gpio.h"
#include "platform/kernel.h"
#include "platform/regs.h"

char wieg_out_str[kWiegOutMax];
int wieg_out_len = 0;
int wieg_out_pos = 0;

void wieg_out_step(void) {
    // The tick runs just after a reload, so what it writes here shapes the
    // period after the one that has just begun. A compare equal to the count
    // keeps a line idle; the width gives one low pulse of width + 1 counts at
    // the end of the period (the inverters are on).
    const unsigned int period = static_cast<unsigned int>(s_wiegand_pulse_period);
    const unsigned int width = static_cast<unsigned int>(s_wiegand_pulse_width);
    writel(period, regs::TCNTB0);
    writel(period, regs::TCNTB1);
    unsigned int data0 = period, data1 = period;
    if (wieg_out_len == 0) {
        // idle
    } else if (wieg_out_pos >= wieg_out_len) {
        wieg_out_len = 0;
        wieg_out_pos = 0;
    } else {
        const char c = wieg_out_str[wieg_out_pos];
        if (c == '+') {
            data1 = width;
            ++wieg_out_pos;
        } else if (c == '_') {
            data0 = width;
            ++wieg_out_pos;
        } else {
            wieg_out_len = 0;
            ++wieg_out_pos;
        }
    }
    writel(data0, regs::TCMPB0);
    writel(data1, regs::TCMPB1);
}

void wieg_out_queue(const unsigned char *bits, int n) {
    // Masked, so no tick sees part of the new frame under the old length or
    // position: the next tick starts the new frame at its first bit.
    const unsigned long flags = local_irq_save();
    for (int i = 0; i < n; ++i) wieg_out_str[i] = static_cast<char>(bits[i]);
    wieg_out_pos = 0;
    wieg_out_len = n;
    local_irq_restore(flags);
}

void wieg_out_route(bool to_timers) {
    const unsigned int function = to_timers ? GPIO_FN_ALTERNATE : GPIO_FN_OUTPUT;
    gpio_configure_pin(regs::PORT_B, 0, function, 1);
    gpio_configure_pin(regs::PORT_B, 1, function, 1);
}
