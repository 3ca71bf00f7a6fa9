// The intercom's caller-ID receiver on GPF2 (EINT2, IRQ 2, both edges).
#pragma once

#include "platform/kernel.h"

extern unsigned short itc_transition_time;  // time base at the latest edge
extern unsigned short time_data_fall;       // reference of the next edge's interval
extern int itc_data_incoming;               // 1 while a frame is in progress
extern int itc_databit;                     // positions counted in it, 0 to 12
extern int _id;                             // the frame being assembled
extern int prev_id;                         // the previous complete frame
extern int nid;                             // equal frames in a row
extern int id;                              // the last confirmed ID
extern struct tasklet_struct itc_tasklet;

void itc_data_interrupt(int irq, void *dev_id, struct pt_regs *regs);
void itc_bh(unsigned long data);
// Run by the intercom timer's tick before its time-base step of `counts`.
void itc_abandon_stale_frame(unsigned int counts);
