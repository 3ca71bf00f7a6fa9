// The intercom timer (timer 2, IRQ 12): the time base that Wiegand input and
// the caller-ID receiver measure against, and the bell it plays.
#pragma once

#include "platform/kernel.h"

// The time base, in timer-2 counts. It falls by TCNTB2 at each tick; the
// spacing from an earlier reading R to the current N is (R - N) mod 65536.
extern unsigned short itc_timer_count;

extern int itcbell_status;  // bell phase; 0: no bell
extern int itcbell_count;   // ticks into the phase
extern int itcbell_bit;     // the level the next tick writes to GPD13

// Starts the bell from its first tone; the intercom tick plays it.
void itc_bell_start(void);

void itctimer_interrupt(int irq, void *dev_id, struct pt_regs *regs);
