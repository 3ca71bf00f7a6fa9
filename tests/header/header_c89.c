/* The user header compiled as C89 (-std=c89 -pedantic-errors): the same
 * helpers the C++ test calls, for it to compare. */
#include "tz2/tz2_keypad.h"

#include "header_c89.h"

int tz2_c89_decode(const char *text, unsigned len, unsigned *facility, unsigned long *number) {
    return tz2_h10301_decode(text, len, facility, number);
}

int tz2_c89_bit_count(const char *text, unsigned len) { return tz2_frame_bit_count(text, len); }

unsigned long tz2_c89_timing_arg(unsigned width_us, unsigned period_us) {
    return TZ2_WIEGAND_TIMING_ARG(width_us, period_us);
}

int tz2_c89_is_command(int c) {
#define TZ2_C89_CASE(x) case x:
    switch (c) {
        TZ2_COMMANDS(TZ2_C89_CASE)
        return 1;
        default:
            return 0;
    }
}

unsigned long tz2_c89_keymap_size(void) { return (unsigned long)sizeof(TZ2_KEYMAP); }
