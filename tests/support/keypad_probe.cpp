// Test-only source linked into the test variant of the module: the I2C and
// expander primitives called directly, and the keypad thread's inputs that
// the command interpreter will set.
#include "platform/hw_iic.h"
#include "keypad/keypad.h"

extern "C" {

// Ends the keypad thread the way the unload does, so a test has the expander
// to itself; the completion is given back for the unload's own wait.
void probe_park_key_thread(void) {
    key_thread_exit_req = 1;
    __wake_up(&keypad_thread_wait, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 1);
    wait_for_completion(&key_thread_exit);
    complete(&key_thread_exit);
}

void probe_wait_iic(void) { wait_iic(); }
void probe_do_rd(unsigned char command, unsigned char *out) {
    doRdPCA9535(kPca9535Address, command, out);
}
void probe_do_wr(unsigned char command, unsigned char value) {
    doWrPCA9535(kPca9535Address, command, value);
}
int probe_rd(unsigned char command, unsigned char *out) {
    return RdPCA9535(kPca9535Address, command, out);
}
int probe_wr(unsigned char command, unsigned char value) {
    return WrPCA9535(kPca9535Address, command, value);
}

// What the indicator and RF commands do at the end of a write.
void probe_set_outputs(unsigned char leds, unsigned char rf) {
    nLEDStat = leds;
    RFON = rf;
    keypad_request_update();
}
}
