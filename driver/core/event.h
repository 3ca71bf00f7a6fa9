// The event slot and the read path of the device node.
#pragma once

#include "platform/kernel.h"
#include "tz2/tz2_keypad.h"

// The pending event character; 0 when empty. The last store wins.
extern unsigned char theKey;
extern struct wait_queue_head_t keypad_read_wait;

// The text of the pending Wiegand frame: "[", one "+" or "_" per bit, "]".
constexpr int kWiegInStrSize = TZ2_FRAME_MAX_TEXT;
extern char wieg_in_str[kWiegInStrSize];
extern int wieg_in_len;  // 0: no frame pending
extern int wieg_in_pos;  // characters already handed out

// Every producer's contract: store the character, then wake the readers.
void report_event(unsigned char c);

long tzkey_read(struct file *filp, char *buf, size_t count, long long *ppos);
