#include "core/expander_update.h"

#include "platform/regs.h"

unsigned char nLEDStat = 0;
unsigned char RFON = 1;
// The keypad thread's queue; the thread and its pass live in keypad/.
DECLARE_WAIT_QUEUE_HEAD(keypad_thread_wait);

void keypad_request_update(void) {
    // The same hand-over as the keypad interrupt's: the pass unmasks IRQ 44.
    disable_irq(regs::IRQ_EINT16);
    __wake_up(&keypad_thread_wait, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 1);
}
