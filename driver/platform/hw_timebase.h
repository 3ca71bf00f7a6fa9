// The intercom time base, which Wiegand input and the caller-ID receiver
// measure against: a 16-bit count in timer-2 counts that the intercom tick
// (intercom/bell.cpp) lowers by TCNTB2 at each tick. The spacing from an
// earlier reading R to the current N is (R - N) mod 65536.
#pragma once

#include "platform/kernel.h"
#include "platform/regs.h"

extern unsigned short itc_timer_count;

// At tick resolution: the count as the last tick left it.
inline unsigned short timebase_ticks(void) { return itc_timer_count; }

// At count resolution: timer 2's live count (TCNTO2) falls from the reload
// towards 0 within the tick, so the sum falls by one a count. Once timer 2
// has reloaded, its tick is not in itc_timer_count until its handler has
// run; an edge handler that runs first (EINT2 comes before the timer in the
// arbitration) would read a count one tick late. A pending tick is therefore
// taken here as its handler will take it; the count is read again after the
// pending bit, so that it is of the new period.
inline unsigned short timebase_counts(void) {
    const unsigned long flags = local_irq_save();
    unsigned short base = itc_timer_count;
    unsigned int live = readl(regs::TCNTO2);
    if ((readl(regs::SRCPND) & (1u << regs::IRQ_TIMER2)) != 0) {
        live = readl(regs::TCNTO2);
        base = static_cast<unsigned short>(base - readl(regs::TCNTB2));
    }
    local_irq_restore(flags);
    return static_cast<unsigned short>(base + live);
}
