// Module entry and exit, and the module tags.
#include "core/node.h"
#include "keypad/keypad.h"
#include "platform/iic.h"
#include "platform/kernel.h"
#include "platform/regs.h"

struct module __this_module = {sizeof(struct module), "tz2_keypad"};

MODULE_TAG("kernel_version=2.4.18-rmk7-pxa1");
MODULE_TAG("using_checksums=1");
MODULE_TAG("license=Proprietary");
MODULE_TAG("description=Keypad/IO/Wiegand driver for Tarvolinex");

namespace {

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

    result = set_external_irq(regs::IRQ_EINT16, kTriggerLowLevel, 0);
    if (result != 0) {
        printk("set_external_irq error\n");
        goto undo_thread;
    }
    result = request_irq(regs::IRQ_EINT16, keypad_interrupt, SA_INTERRUPT, "Keypad INT", nullptr);
    if (result != 0) {
        printk("request_irq error\n");
        goto undo_thread;
    }

    result = tzkey_register();
    if (result != 0) goto undo_node;
    return 0;

    // A failed load undoes what it did, in the unload's order.
undo_node:
    key_thread_stop();
    disable_irq(regs::IRQ_EINT16);
    free_irq(regs::IRQ_EINT16, nullptr);
    devfs_unregister(devfs_handle);
    devfs_handle = nullptr;
    goto undo_expander;
undo_thread:
    key_thread_stop();
undo_expander:
    WrPCA9535(kPca9535Address, PCA9535_OUTPUT0, kExpanderParked);
    iic_release();
    return result;
}

void exit_gpio_button(void) {
    // The thread goes first: the handlers it relies on stay until it ended,
    // and the expander's last write comes after its last pass.
    key_thread_stop();
    disable_irq(regs::IRQ_EINT16);
    free_irq(regs::IRQ_EINT16, nullptr);
    tzkey_unregister();
    WrPCA9535(kPca9535Address, PCA9535_OUTPUT0, kExpanderParked);
    iic_release();
}

}  // namespace

extern "C" int init_module(void) { return init_gpio_button(); }
extern "C" void cleanup_module(void) { exit_gpio_button(); }
