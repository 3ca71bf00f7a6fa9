// Wiegand input: frames received on XIN0 (Data0, GPG9, EINT17, IRQ 45) and
// XIN1 (Data1, GPG10, EINT18, IRQ 46), while g_wiegand_input_enabled is set.
#pragma once

#include "platform/kernel.h"

constexpr int kWinDataSize = 256;  // bits a frame holds

extern unsigned short xin_rise_time;  // time base at the last edge taken
extern unsigned short win_active;     // 1 while a frame is being collected
extern unsigned short win_pos;        // bits collected so far
extern unsigned char win_data[kWinDataSize];
extern int wdatin;  // the handlers' mailbox: 0 or 1 a bit, -1 end of frame
extern struct tasklet_struct wieg_in_tasklet;

// 1: quiet long enough, the frame is over; -1: a glitch; 0: a bit spacing.
// Only the low 16 bits of the spacing count.
int evalWiegandInputPeriod(unsigned int period);

void xin0_interrupt(int irq, void *dev_id, struct pt_regs *regs);
void xin1_interrupt(int irq, void *dev_id, struct pt_regs *regs);
void wieg_in_bh(unsigned long data);

// The I/O tick's end-of-frame check, made while Wiegand input is enabled.
void wieg_in_tick_check(void);
