#include "platform/hw_gpio.h"

#include "platform/kernel.h"

int s_bNQM = 0;

void gpio_set_bits(unsigned long reg, unsigned int mask) {
    // The intercom tick changes other GPDDAT bits from its handler: the
    // read and the write must not be split. The earlier mask state comes
    // back, so a handler calling this is still masked afterwards.
    const unsigned long flags = local_irq_save();
    writel(readl(reg) | mask, reg);
    (void)readl(reg);
    local_irq_restore(flags);
}

void gpio_clear_bits(unsigned long reg, unsigned int mask) {
    const unsigned long flags = local_irq_save();
    writel(readl(reg) & ~mask, reg);
    (void)readl(reg);
    local_irq_restore(flags);
}

void gpio_replace_field(unsigned long reg, unsigned int field, unsigned int value) {
    writel(readl(reg) & ~field, reg);
    (void)readl(reg);
    writel(readl(reg) | value, reg);
    (void)readl(reg);
}

void gpio_configure_pin(unsigned int port, unsigned int bit, unsigned int function,
                        unsigned int pullup_disabled) {
    gpio_replace_field(regs::gpcon(port), 3u << (2 * bit), function << (2 * bit));
    gpio_replace_field(regs::gpup(port), 1u << bit, pullup_disabled << bit);
}

void usb_pwr(unsigned int pin, int on) {
    bool drive = on != 0;
    if (s_bNQM != 0) drive = !drive;
    if (drive)
        gpio_set_bits(pin_data_register(pin), pin_mask(pin));
    else
        gpio_clear_bits(pin_data_register(pin), pin_mask(pin));
}

int mread_gpio(unsigned int pin) {
    const unsigned long reg = pin_data_register(pin);
    const unsigned int mask = pin_mask(pin);
    int high = 0;
    for (int i = 0; i < 10; ++i)
        if (readl(reg) & mask) ++high;
    return high > 5 ? 1 : 0;
}
