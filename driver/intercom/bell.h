// The intercom bell, played by the intercom timer's tick.
#pragma once

extern int itcbell_status;  // bell phase; 0: no bell
extern int itcbell_count;   // ticks into the phase

// Starts the bell from its first tone; the intercom tick plays it.
void itc_bell_start(void);
