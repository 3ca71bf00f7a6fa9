// Wiegand output: a frame of bit characters ("+" a 1 on Data1, "_" a 0 on
// Data0) sent one bit per I/O tick through the outputs of PWM timers 0
// (Data0, GPB0) and 1 (Data1, GPB1).
#pragma once

constexpr int kWiegOutMax = 256;

extern char wieg_out_str[kWiegOutMax];
extern int wieg_out_len;  // bits queued; 0: nothing to send
extern int wieg_out_pos;  // the next bit to set up

// The I/O tick's first duty: count buffers, compare buffers, next bit.
void wieg_out_step(void);
// Replaces whatever is queued or being sent; the next tick sends bits[0].
void wieg_out_queue(const unsigned char *bits, int n);
// Routes GPB0 and GPB1 to the timer outputs ("F") or back to plain outputs ("f").
void wieg_out_route(bool to_timers);
