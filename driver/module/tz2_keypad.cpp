// Module entry and exit, and the module tags.
#include "core/control.h"
#include "core/node.h"
#include "intercom/bell.h"
#include "intercom/itc_receiver.h"
#include "io/iotick.h"
#include "keypad/keypad.h"
#include "module/pins.h"
#include "platform/gpio.h"
#include "platform/iic.h"
#include "platform/kernel.h"
#include "platform/regs.h"
#include "wiegand/wiegand_in.h"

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
    writel(readl(TCON) | TCON_T0_UPDATE | TCON_T0_INVERT | TCON_T0_RELOAD | TCON_T1_UPDATE |
               TCON_T1_INVERT | TCON_T1_RELOAD | TCON_T2_UPDATE | TCON_T2_RELOAD,
           TCON);
    // One write starts all three, so timers 0 and 1 run in step.
    writel((readl(TCON) & ~kTimersUpdate) | kTimersStart, TCON);
}

void stop_timers(void) { writel(readl(TCON) & ~kTimersStart, TCON); }

// set_external_irq trigger codes.
constexpr int kTriggerRisingEdge = 4;
constexpr int kTriggerBothEdges = 6;

// Disabled, and taken off the queue if scheduled: a disabled tasklet would
// otherwise stay pending after the module is gone.
void stop_tasklet(struct tasklet_struct *t) {
    tasklet_disable_nosync(t);
    tasklet_kill(t);
}

// The external lines' handlers, requested as a group: all are tried, and on a
// failure the ones that succeeded are freed again.
struct EdgeLine {
    unsigned int irq;
    irq_handler_t handler;
    const char *name;
};
constexpr EdgeLine kEdgeLines[] = {
    {IRQ_EINT16, keypad_interrupt, "Keypad INT"},
    {IRQ_EINT17, xin0_interrupt, "XIN0 INT"},
    {IRQ_EINT18, xin1_interrupt, "XIN1 INT"},
    {IRQ_EINT2, itc_data_interrupt, "ITC data INT"},
};
constexpr int kEdgeLineCount = sizeof kEdgeLines / sizeof kEdgeLines[0];

int request_edge_lines(void) {
    int results[kEdgeLineCount];
    int all = 0;
    for (int i = 0; i < kEdgeLineCount; ++i) {
        results[i] = request_irq(kEdgeLines[i].irq, kEdgeLines[i].handler, SA_INTERRUPT,
                                 kEdgeLines[i].name, nullptr);
        all |= results[i];
    }
    if (all != 0)
        for (int i = 0; i < kEdgeLineCount; ++i)
            if (results[i] == 0) free_irq(kEdgeLines[i].irq, nullptr);
    return all;
}

void free_edge_lines(void) {
    for (int i = 0; i < kEdgeLineCount; ++i) disable_irq(kEdgeLines[i].irq);
    for (int i = 0; i < kEdgeLineCount; ++i) free_irq(kEdgeLines[i].irq, nullptr);
}

constexpr int kTriggerLowLevel = 0;              // S3C2410 EXTINT code
constexpr unsigned char kExpanderParked = 0xF0;  // output port 0 after unload

// Load step: all port-0 pins outputs, all port-1 pins inputs, the idle
// output. It stops at the first write that fails: the expander is not
// answering then, and the keypad thread's re-arm writes this same state
// once it does.
void expander_initial_state(void) {
    if (WrPCA9535(kPca9535Address, PCA9535_CONFIG0, 0x00) != 0) return;
    if (WrPCA9535(kPca9535Address, PCA9535_CONFIG1, 0xFF) != 0) return;
    if (WrPCA9535(kPca9535Address, PCA9535_OUTPUT0, keypad_idle_output()) != 0) return;
    pca9535_answered();
}

// The thread ends after the pass that follows this wake, or after the pass
// it is in when the wake finds it busy.
void key_thread_stop(void) {
    key_thread_exit_req = 1;
    kill_proc(key_thread_pid, 15, 1);
    __wake_up(&keypad_thread_wait, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 1);
    wait_for_completion(&key_thread_exit);
}

int init_gpio_button(void) {
    int result;

    // Every pin the module owns gets its function and level before anything
    // else can reach it.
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
        goto undo_expander;
    }

    // The tasklets are enabled before the handlers that schedule them exist.
    tasklet_enable(&itc_tasklet);
    tasklet_enable(&wieg_in_tasklet);

    // The expander's /INT on a low level, the Wiegand lines on rising edges,
    // the intercom line on both. All are set, in this order, whatever one of
    // them returns.
    result = set_external_irq(IRQ_EINT16, kTriggerLowLevel, 0);
    result |= set_external_irq(IRQ_EINT17, kTriggerRisingEdge, 0);
    result |= set_external_irq(IRQ_EINT18, kTriggerRisingEdge, 0);
    result |= set_external_irq(IRQ_EINT2, kTriggerBothEdges, 0);
    if (result != 0) {
        printk("set_external_irq error\n");
        goto undo_tasklets;
    }

    tamper_status = mread_gpio(PIN_TAMPER) != 0 ? 1 : 0;

    result = request_edge_lines();
    if (result != 0) {
        printk("request_irq error\n");
        goto undo_tasklets;
    }

    {
        // The handlers are in place before the timers can raise their first ticks.
        const int io =
            request_irq(IRQ_TIMER0, iotimer_interrupt, SA_INTERRUPT, "IO Timer INT", nullptr);
        const int itc = request_irq(IRQ_TIMER2, itctimer_interrupt, SA_INTERRUPT,
                                    "Intercom Timer INT", nullptr);
        result = io | itc;
        if (result != 0) {
            printk("timer request_irq error\n");
            if (io == 0) free_irq(IRQ_TIMER0, nullptr);
            if (itc == 0) free_irq(IRQ_TIMER2, nullptr);
            goto undo_edge_lines;
        }
    }

    result = tzkey_register();
    if (result != 0) {
        // Nothing of a failed load may stay behind, and without a device
        // the timers are not started.
        devfs_unregister(devfs_handle);
        devfs_handle = nullptr;
        free_irq(IRQ_TIMER0, nullptr);
        free_irq(IRQ_TIMER2, nullptr);
        goto undo_edge_lines;
    }

    start_timers();
    return 0;

    // A failed load undoes what it did, in the unload's order: the keypad
    // thread ends before the line it re-enables after each pass is freed.
undo_edge_lines:
    tasklet_disable_nosync(&wieg_in_tasklet);
    key_thread_stop();
    tasklet_disable_nosync(&itc_tasklet);
    free_edge_lines();
    tasklet_kill(&wieg_in_tasklet);
    tasklet_kill(&itc_tasklet);
    goto undo_expander;
undo_tasklets:
    stop_tasklet(&wieg_in_tasklet);
    stop_tasklet(&itc_tasklet);
    key_thread_stop();
undo_expander:
    WrPCA9535(kPca9535Address, PCA9535_OUTPUT0, kExpanderParked);
    iic_release();
    return result;
}

void exit_gpio_button(void) {
    stop_timers();
    tasklet_disable_nosync(&wieg_in_tasklet);
    // The thread goes before the handlers: the line it re-enables after each
    // pass stays until it has ended, and the expander's last write comes
    // after its last pass.
    key_thread_stop();
    tasklet_disable_nosync(&itc_tasklet);
    disable_irq(IRQ_EINT16);
    disable_irq(IRQ_EINT17);
    disable_irq(IRQ_EINT18);
    disable_irq(IRQ_TIMER0);
    disable_irq(IRQ_TIMER2);
    disable_irq(IRQ_EINT2);
    free_irq(IRQ_EINT16, nullptr);
    free_irq(IRQ_EINT17, nullptr);
    free_irq(IRQ_EINT18, nullptr);
    free_irq(IRQ_TIMER0, nullptr);
    free_irq(IRQ_TIMER2, nullptr);
    free_irq(IRQ_EINT2, nullptr);
    // No handler is left to schedule them: drop a run still pending.
    tasklet_kill(&wieg_in_tasklet);
    tasklet_kill(&itc_tasklet);
    tzkey_unregister();
    WrPCA9535(kPca9535Address, PCA9535_OUTPUT0, kExpanderParked);
    iic_release();
}

}  // namespace

extern "C" int init_module(void) { return init_gpio_button(); }
extern "C" void cleanup_module(void) { exit_gpio_button(); }
