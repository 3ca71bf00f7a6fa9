// The intercom timer (timer 2, IRQ 12): it advances the time base
// (platform/hw_timebase.h) and plays the bell.
#pragma once

#include "platform/kernel.h"

extern int itcbell_status;  // bell phase; 0: no bell
extern int itcbell_count;   // ticks into the phase
extern int itcbell_bit;     // the level the next tick writes to GPD13

// Starts the bell from its first tone; the intercom tick plays it.
void itc_bell_start(void);

void itctimer_interrupt(int irq, void *dev_id, struct pt_regs *regs);
