// The intercom time base, which Wiegand input and the caller-ID receiver
// measure against: a 16-bit count in timer-2 counts that the intercom tick
// (intercom/bell.cpp) lowers by TCNTB2 at each tick. The spacing from an
// earlier reading R to the current N is (R - N) mod 65536.
#pragma once

#include "platform/regs.h"

extern unsigned short itc_timer_count;

// At tick resolution: the count as the last tick left it.
inline unsigned short timebase_ticks(void) { return itc_timer_count; }

// At count resolution: timer 2's live count (TCNTO2) falls from the reload
// towards 0 within the tick, so the sum falls by one a count.
inline unsigned short timebase_counts(void) {
    return static_cast<unsigned short>(itc_timer_count + readl(regs::TCNTO2));
}
