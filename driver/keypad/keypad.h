// The keypad: matrix scanning, debounce, auto-repeat, and the keypad thread,
// which alone talks to the expander while the module runs.
#pragma once

#include "platform/kernel.h"

// Expander port 0 bits that are not rows: written by the command interpreter,
// carried to the expander by the keypad thread's next pass.
extern unsigned char nLEDStat;  // indicator bits 2-3: 0, 4, 8 or 12
extern unsigned char RFON;      // RF module power, bit 0: 0 or 1

// Key characters row by row; row r, column bit b at r * 8 + (7 - b); 0: no key.
extern const unsigned char keymap[24];

extern unsigned char prevKey;           // the key reported last until its release counts, or 0
extern unsigned long key_pressed_time;  // jiffies of the held key's last report
extern struct wait_queue_head_t keypad_thread_wait;
extern int key_thread_exit_req;  // set by the unload
extern struct completion key_thread_exit;
extern int key_thread_pid;

// Port 0 between passes: rows driven 0, bit 4 driven 1, RF and indicators.
constexpr unsigned char kKeypadIdleBits = 0x10;
inline unsigned char keypad_idle_output(void) {
    return static_cast<unsigned char>(nLEDStat | kKeypadIdleBits | RFON);
}

// scan_key: the row index 0-2 of the first row with a key down, kKeyNoRow
// when none, or -EIO when an expander access failed. *col receives the last
// port-1 byte read.
constexpr int kKeyNoRow = 0xFFFF;
int scan_key(unsigned char *col);
void key_bh(void);
int key_thread(void *unused);
void keypad_interrupt(int irq, void *dev_id, struct pt_regs *regs);

// For the command interpreter, at the end of a write that changed nLEDStat or
// RFON: masks IRQ 44 and wakes the keypad thread, whose next pass writes them.
void keypad_request_update(void);
