#include "core/event.h"

unsigned char theKey = 0;
DECLARE_WAIT_QUEUE_HEAD(keypad_read_wait);
char wieg_in_str[kWiegInStrSize];
int wieg_in_len = 0;
int wieg_in_pos = 0;

void report_event(unsigned char c) {
    theKey = c;
    wake_up(&keypad_read_wait);
}

namespace {

// Waits while the slot is empty and no frame is pending: with a frame
// pending the read goes on with its text or its end at once, whatever the
// slot holds (a keypad pass may have emptied it).
bool wait_for_event() {
    if (theKey != 0 || wieg_in_len != 0) return true;
    struct task_struct *self = get_current();
    struct wait_queue_t wait = wait_entry_for(self);
    bool ready = true;
    add_wait_queue(&keypad_read_wait, &wait);
    for (;;) {
        // Marked asleep before the test: a producer's wake that comes after
        // the test finds the task marked and keeps it running.
        set_current_state(TASK_INTERRUPTIBLE);
        if (theKey != 0 || wieg_in_len != 0) break;
        if (signal_pending(self)) {
            ready = false;
            break;
        }
        schedule();
    }
    set_current_state(TASK_RUNNING);
    remove_wait_queue(&keypad_read_wait, &wait);
    return ready;
}

}  // namespace

long tzkey_read(struct file *, char *buf, size_t count, long long *) {
    // Nothing can be handed out into no room; nothing is consumed.
    if (count == 0) return 0;
    if (!wait_for_event()) return -ERESTARTSYS;

    if (wieg_in_len != 0) {
        const int remaining = wieg_in_len - wieg_in_pos;
        if (remaining > 0) {
            const unsigned long n = static_cast<unsigned long>(remaining) < count
                                        ? static_cast<unsigned long>(remaining)
                                        : count;
            // A failed copy consumes nothing: the position stays.
            if (copy_to_user(buf, wieg_in_str + wieg_in_pos, n) != 0) return -EFAULT;
            wieg_in_pos += static_cast<int>(n);
            return static_cast<long>(n);
        }
        // The whole text is out: the frame ends with one byte 0, and only once
        // that byte is delivered is the frame (and the slot) cleared.
        const char end = 0;
        if (copy_to_user(buf, &end, 1) != 0) return -EFAULT;
        wieg_in_len = 0;
        wieg_in_pos = 0;
        theKey = 0;
        return 1;
    }

    // Taken masked, so a producer's store cannot fall between the load and
    // the clear; the copy may sleep, so it comes after.
    unsigned long flags = local_irq_save();
    const char c = static_cast<char>(theKey);
    theKey = 0;
    local_irq_restore(flags);
    if (copy_to_user(buf, &c, 1) != 0) {
        // Nothing consumed: the character goes back unless a newer one came.
        flags = local_irq_save();
        if (theKey == 0) theKey = static_cast<unsigned char>(c);
        local_irq_restore(flags);
        return -EFAULT;
    }
    return 1;
}
