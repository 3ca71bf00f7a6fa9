// Indicator and RF states for the expander's output port 0, and the hand-over
// to the keypad thread, which alone talks to the expander.
#pragma once

#include "platform/kernel.h"

extern unsigned char nLEDStat;  // indicator bits: 0x00, 0x04, 0x08, 0x0C
extern unsigned char RFON;      // RF module power: 1 on, 0 off
extern struct wait_queue_head_t keypad_thread_wait;

// Masks the keypad interrupt and wakes the keypad thread, whose next pass
// writes nLEDStat and RFON to the expander and unmasks the line again.
void keypad_request_update(void);
