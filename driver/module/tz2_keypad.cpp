// Module load and unload, and the module tags.
//
// The load brings the module up in a fixed order: pins, the I2C controller
// and the expander, the keypad thread, the tasklets, the external-interrupt
// triggers, the handlers, the device node, and last the timers. The unload
// takes it down in its own fixed order, and a load that fails at any step
// takes down what it did in that same order, so nothing of a module whose
// code is about to go stays behind.
#include "core/control.h"
#include "core/node.h"
#include "platform/hw_gpio.h"
#include "platform/hw_iic.h"
#include "intercom/bell.h"
#include "intercom/itc_receiver.h"
#include "io/iotick.h"
#include "keypad/keypad.h"
#include "module/pins.h"
#include "platform/kernel.h"
#include "platform/regs.h"
#include "wiegand/wiegand_in.h"

struct module __this_module = {sizeof(struct module), "tz2_keypad"};

MODULE_TAG("kernel_version=2.4.18-rmk7-pxa1");
MODULE_TAG("using_checksums=1");
MODULE_TAG("license=Proprietary");
MODULE_TAG("author=Tarvolinex terminal firmware team");
MODULE_TAG("description=Keypad/IO/Wiegand driver for Tarvolinex");

namespace {

using namespace regs;

// S3C2410 EXTINT trigger codes.
constexpr int kTriggerLowLevel = 0;
constexpr int kTriggerRising = 4;
constexpr int kTriggerBothEdges = 6;

constexpr unsigned char kExpanderParked = 0xF0;  // output port 0 after unload
constexpr unsigned int kIntercomReload = 180;
constexpr unsigned int kTimersStart = TCON_T0_START | TCON_T1_START | TCON_T2_START;
constexpr unsigned int kTimersUpdate = TCON_T0_UPDATE | TCON_T1_UPDATE | TCON_T2_UPDATE;

struct Handler {
    unsigned int irq;
    irq_handler_t handler;
    const char *name;
};

// The two request groups of the load, and the unload's order of lines.
constexpr Handler kEdgeHandlers[] = {
    {IRQ_EINT16, keypad_interrupt, "Keypad INT"},
    {IRQ_EINT17, xin0_interrupt, "XIN0 INT"},
    {IRQ_EINT18, xin1_interrupt, "XIN1 INT"},
    {IRQ_EINT2, itc_data_interrupt, "ITC data INT"},
};
constexpr Handler kTimerHandlers[] = {
    {IRQ_TIMER0, iotimer_interrupt, "IO Timer INT"},
    {IRQ_TIMER2, itctimer_interrupt, "Intercom Timer INT"},
};
constexpr unsigned int kUnloadOrder[] = {IRQ_EINT16, IRQ_EINT17, IRQ_EINT18,
                                         IRQ_TIMER0, IRQ_TIMER2, IRQ_EINT2};

// What the load has done, so that the unload, or a failed load, takes down
// exactly that.
struct Brought {
    bool thread;
    bool tasklets;
    unsigned long long irqs;  // bit n: the handler of IRQ n is installed
    bool node;
    bool chrdev;
    bool timers;
};
Brought brought = {false, false, 0, false, false, false};

template <unsigned N>
int request_group(const Handler (&group)[N]) {
    // Every request of the group is made; the load reports the first failure.
    int first = 0;
    for (unsigned i = 0; i < N; ++i) {
        const int r =
            request_irq(group[i].irq, group[i].handler, SA_INTERRUPT, group[i].name, nullptr);
        if (r == 0)
            brought.irqs |= 1ULL << group[i].irq;
        else if (first == 0)
            first = r;
    }
    return first;
}

// Load step 3. It stops at the first write that fails: the expander is not
// answering then (the access logs it once), and the keypad thread's re-arm
// writes this same state as soon as it answers.
void expander_initial_state(void) {
    if (WrPCA9535(kPca9535Address, PCA9535_CONFIG0, 0x00) != 0) return;
    if (WrPCA9535(kPca9535Address, PCA9535_CONFIG1, 0xFF) != 0) return;
    if (WrPCA9535(kPca9535Address, PCA9535_OUTPUT0, keypad_idle_output()) != 0) return;
    pca9535_answered();
}

void start_timers(void) {
    // Timers 0 and 1 at 3.125 MHz, timer 2 at prescaler 1 (the kernel's) / 8;
    // the kernel's timer 3 and 4 fields stay.
    writel((readl(TCFG1) & ~TCFG1_T012_FIELDS) | TCFG1_T012_DIVIDERS, TCFG1);
    const unsigned int period = static_cast<unsigned int>(s_wiegand_pulse_period);
    writel(period, TCNTB0);
    writel(period, TCNTB1);
    // The idle compare, as the I/O tick writes it: with compare 0 the first
    // two periods would end in a one-count pulse on both Wiegand lines,
    // which a controller reads as bits once the output is routed ("F").
    writel(period, TCMPB0);
    writel(period, TCMPB1);
    writel(kIntercomReload, TCNTB2);
    writel(0, TCMPB2);
    // Manual update loads the counters from the buffers. The inverters make
    // the Wiegand lines idle high; timer 2's inverter is left as it is.
    writel(readl(TCON) | TCON_T0_UPDATE | TCON_T0_INVERT | TCON_T0_RELOAD | TCON_T1_UPDATE |
               TCON_T1_INVERT | TCON_T1_RELOAD | TCON_T2_UPDATE | TCON_T2_RELOAD,
           TCON);
    // One write starts all three, so timers 0 and 1 run in step.
    writel((readl(TCON) & ~kTimersUpdate) | kTimersStart, TCON);
}

// The unload's sequence, over what was brought up. Local interrupts are
// masked only around steps that do not sleep: the thread's handshake and the
// expander write sleep, and need interrupts while they do.
void take_down(void) {
    unsigned long flags = local_irq_save();
    if (brought.timers) writel(readl(TCON) & ~kTimersStart, TCON);
    brought.timers = false;
    if (brought.tasklets) tasklet_disable_nosync(&wieg_in_tasklet);
    local_irq_restore(flags);

    if (brought.thread) {
        key_thread_exit_req = 1;
        kill_proc(key_thread_pid, 15, 1);
        wake_up(&keypad_thread_wait);
        wait_for_completion(&key_thread_exit);
        brought.thread = false;
    }

    flags = local_irq_save();
    if (brought.tasklets) tasklet_disable_nosync(&itc_tasklet);
    for (unsigned int irq : kUnloadOrder)
        if (brought.irqs & (1ULL << irq)) disable_irq(irq);
    for (unsigned int irq : kUnloadOrder)
        if (brought.irqs & (1ULL << irq)) free_irq(irq, nullptr);
    brought.irqs = 0;
    local_irq_restore(flags);
    if (brought.tasklets) {
        // An edge before its handler was freed may have scheduled a tasklet
        // while it was disabled, and tasklet_kill waits for a scheduled one to
        // run, which a disabled one never does. With no handler left to
        // schedule them again, enabled they run or are taken off, and the
        // kill waits for that with interrupts delivered.
        tasklet_enable(&wieg_in_tasklet);
        tasklet_enable(&itc_tasklet);
        tasklet_kill(&wieg_in_tasklet);
        tasklet_kill(&itc_tasklet);
        brought.tasklets = false;
    }

    if (brought.node) devfs_unregister(devfs_handle);
    if (brought.chrdev) devfs_unregister_chrdev(kTzkeyMajor, kTzkeyName);
    brought.node = brought.chrdev = false;

    WrPCA9535(kPca9535Address, PCA9535_OUTPUT0, kExpanderParked);
    iic_release();  // only if its request had succeeded
}

int init_gpio_button(void) {
    int result;

    configure_pins();
    // The expander is touched here only before the keypad thread starts;
    // from then on the thread is its only user.
    iic_setup();
    expander_initial_state();

    init_completion(&key_thread_exit);
    key_thread_pid = kernel_thread(key_thread, nullptr, 0);
    if (key_thread_pid < 0) {
        // The unload could never wait for a thread that did not start.
        result = key_thread_pid;
        goto fail;
    }
    brought.thread = true;

    // Enabled before the handlers that schedule them exist.
    tasklet_enable(&itc_tasklet);
    tasklet_enable(&wieg_in_tasklet);
    brought.tasklets = true;

    {
        const int r44 = set_external_irq(IRQ_EINT16, kTriggerLowLevel, 0);
        const int r45 = set_external_irq(IRQ_EINT17, kTriggerRising, 0);
        const int r46 = set_external_irq(IRQ_EINT18, kTriggerRising, 0);
        const int r2 = set_external_irq(IRQ_EINT2, kTriggerBothEdges, 0);
        // The first failing call's result: an OR of two error numbers would be a third.
        result = r44 ? r44 : r45 ? r45 : r46 ? r46 : r2;
        if (result != 0) {
            printk("set_external_irq error\n");
            goto fail;
        }
    }

    tamper_status = mread_gpio(PIN_TAMPER) != 0 ? 1 : 0;

    result = request_group(kEdgeHandlers);
    if (result != 0) {
        printk("request_irq error\n");
        goto fail;
    }
    // The handlers are in place before the timers can raise their first ticks.
    result = request_group(kTimerHandlers);
    if (result != 0) {
        printk("timer request_irq error\n");
        goto fail;
    }

    // The node's handle is kept without a test; the character device's
    // result is the load's, and without it there is no node.
    result = tzkey_register();
    brought.chrdev = brought.node = result == 0;
    // Without a device the timers are not started.
    if (result != 0) goto fail;

    start_timers();
    brought.timers = true;
    return 0;

fail:
    take_down();
    return result;
}

void exit_gpio_button(void) { take_down(); }

}  // namespace

extern "C" int init_module(void) { return init_gpio_button(); }
extern "C" void cleanup_module(void) { exit_gpio_button(); }
