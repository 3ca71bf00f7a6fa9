// Test-only source linked into the test variant of the module: it plays the
// producers that store an event or publish a frame, as they would from
// interrupt or tasklet context.
#include "core/event.h"

extern "C" {

void probe_store_event(unsigned char c) { report_event(c); }

// The frame producer's contract: only while no frame is pending, masked.
int probe_publish_frame(const char *bits, int n) {
    if (wieg_in_len != 0 || n < 0 || n > 256) return -1;
    unsigned long flags = local_irq_save();
    wieg_in_str[0] = '[';
    for (int i = 0; i < n; ++i) wieg_in_str[i + 1] = bits[i];
    wieg_in_pos = 0;
    theKey = '[';
    wieg_in_str[n + 1] = ']';
    wieg_in_len = n + 2;
    local_irq_restore(flags);
    __wake_up(&keypad_read_wait, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE, 1);
    return 0;
}

// A keypad pass that finds no key empties the slot and wakes nobody.
void probe_clear_slot(void) { theKey = 0; }

unsigned char probe_slot(void) { return theKey; }
int probe_frame_len(void) { return wieg_in_len; }
int probe_frame_pos(void) { return wieg_in_pos; }
}

namespace {
void leaked_handler(int, void *, struct pt_regs *) {}
}  // namespace

// Installs a handler and never frees it: the unload's leak check must see it.
// IRQ 20 is a line the module does not use.
extern "C" int probe_leak_handler(void) {
    return request_irq(20, leaked_handler, SA_INTERRUPT, "leak", nullptr);
}

extern "C" void probe_log(const char *text) { printk("%s", text); }
