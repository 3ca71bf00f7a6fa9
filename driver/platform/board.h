// Entry points of the board kernel's LCD panel driver. No result of any of
// them is used.
#pragma once

extern "C" {
void a025dl02_open(void);
void a025dl02_close(void);
void a025dl02_write(unsigned char first, unsigned char second);
void lcd_waitvsync(void);
}
