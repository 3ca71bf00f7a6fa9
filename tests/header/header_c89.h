#ifndef TZ2_HEADER_C89_H
#define TZ2_HEADER_C89_H
#ifdef __cplusplus
extern "C" {
#endif
int tz2_c89_decode(const char *text, unsigned len, unsigned *facility, unsigned long *number);
int tz2_c89_bit_count(const char *text, unsigned len);
unsigned long tz2_c89_timing_arg(unsigned width_us, unsigned period_us);
int tz2_c89_is_command(int c);
unsigned long tz2_c89_keymap_size(void);
#ifdef __cplusplus
}
#endif
#endif
