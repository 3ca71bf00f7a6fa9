// The command interpreter: the write operation of the device node. Every
// byte is one command; "+" and "_" start a Wiegand output frame, "L" takes
// four hexadecimal digits for the LCD panel.
#pragma once

#include "platform/kernel.h"

long tzkey_write(struct file *filp, const char *buf, size_t count, long long *ppos);
// One panel register write: the high byte first.
void lcd_reg16(unsigned short value);
