// Module entry and exit, and the module tags.
#include "core/control.h"
#include "core/node.h"
#include "module/pins.h"
#include "io/iotick.h"
#include "platform/gpio.h"
#include "platform/kernel.h"
#include "platform/regs.h"

struct module __this_module = {sizeof(struct module), "tz2_keypad"};

MODULE_TAG("kernel_version=2.4.18-rmk7-pxa1");
MODULE_TAG("using_checksums=1");
MODULE_TAG("license=Proprietary");
MODULE_TAG("description=Keypad/IO/Wiegand driver for Tarvolinex");

namespace {

using namespace regs;

constexpr unsigned int kIntercomReload = 180;
constexpr unsigned int kTimersStart = TCON_T0_START | TCON_T1_START | TCON_T2_START;
constexpr unsigned int kTimersUpdate = TCON_T0_UPDATE | TCON_T1_UPDATE | TCON_T2_UPDATE;

void start_timers(void) {
    // Timers 0 and 1 at 3.125 MHz, timer 2 at prescaler 1 (the kernel's) / 8;
    // the kernel's timer 3 and 4 fields stay.
    writel((readl(TCFG1) & ~TCFG1_T012_FIELDS) | TCFG1_T012_DIVIDERS, TCFG1);
    const unsigned int period = static_cast<unsigned int>(s_wiegand_pulse_period);
    writel(period, TCNTB0);
    writel(period, TCNTB1);
    writel(0, TCMPB0);
    writel(0, TCMPB1);
    writel(kIntercomReload, TCNTB2);
    writel(0, TCMPB2);
    // Manual update loads the counters from the buffers. The inverters make
    // the Wiegand lines idle high; timer 2's inverter is left as it is.
    writel(readl(TCON) | TCON_T0_UPDATE | TCON_T0_INVERT | TCON_T0_RELOAD | TCON_T1_UPDATE | TCON_T1_INVERT |
               TCON_T1_RELOAD | TCON_T2_UPDATE | TCON_T2_RELOAD,
           TCON);
    // One write starts all three, so timers 0 and 1 run in step.
    writel((readl(TCON) & ~kTimersUpdate) | kTimersStart, TCON);
}

void stop_timers(void) { writel(readl(TCON) & ~kTimersStart, TCON); }

int init_gpio_button(void) {
    configure_pins();
    tamper_status = mread_gpio(PIN_TAMPER) != 0 ? 1 : 0;

    // The handler is in place before timer 0 can raise its first tick.
    int result = request_irq(IRQ_TIMER0, iotimer_interrupt, SA_INTERRUPT, "IO Timer INT", nullptr);
    if (result != 0) {
        printk("timer request_irq error\n");
        return result;
    }

    result = tzkey_register();
    if (result != 0) {
        // Nothing of a failed load may stay behind, and without a device
        // the timers are not started.
        devfs_unregister(devfs_handle);
        devfs_handle = nullptr;
        free_irq(IRQ_TIMER0, nullptr);
        return result;
    }

    start_timers();
    return 0;
}

void exit_gpio_button(void) {
    stop_timers();
    disable_irq(IRQ_TIMER0);
    free_irq(IRQ_TIMER0, nullptr);
    tzkey_unregister();
}

}  // namespace

extern "C" int init_module(void) { return init_gpio_button(); }
extern "C" void cleanup_module(void) { exit_gpio_button(); }
