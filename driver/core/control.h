// Open, release and the Wiegand timing ioctl of the device node.
#pragma once

#include "platform/kernel.h"
#include "tz2/tz2_keypad.h"

// The one ioctl: bits 0-15 of the argument the pulse width, bits 16-31 the
// bit period, both in microseconds.
constexpr unsigned int kWiegandTimingIoctl = TZ2_IOCTL_WIEGAND_TIMING;

// Timer 0/1 counts minus one (3.125 counts a microsecond).
extern int s_wiegand_pulse_width;   // 124: 40 us
extern int s_wiegand_pulse_period;  // 31249: 10 ms, also the I/O tick's period

int tzkey_open(struct inode *inode, struct file *filp);
int tzkey_release(struct inode *inode, struct file *filp);
int tzkey_ioctl(struct inode *inode, struct file *filp, unsigned int cmd, unsigned long arg);
