// The I/O tick: timer 0's interrupt, once per Wiegand bit period. It steps
// the Wiegand output and polls the hook switch, the digital inputs and the
// tamper switches, reporting their changes as events.
#pragma once

#include "platform/kernel.h"

extern int itc_hook_status;              // 1: hook line low at the last read
extern int xin0_status;                  // 1: XIN0 high at the last read
extern int xin1_status;                  // 1: XIN1 high at the last read
extern int tamper_status;                // 1: tamper active at the last report
extern unsigned int tamper_report_time;  // jiffies of the last tamper report (or open)
extern int tamper_mode;                  // 1: poll mode (repeats); else diff mode
extern int tamper2_enabled;              // the bracket tamper counts
extern int g_wiegand_input_enabled;      // XIN0 and XIN1 carry Wiegand input

// Tamper is reported again in poll mode after more than this many jiffies.
constexpr unsigned int kTamperRepeatJiffies = 100;

void iotimer_interrupt(int irq, void *dev_id, struct pt_regs *regs);
