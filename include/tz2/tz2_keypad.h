/*
 * tz2_keypad.h: the user interface of the tz2_keypad device node.
 *
 * Plain C (C89 and later) and C++, with no dependency: an application on the
 * terminal, an application on a PC against the virtual terminal's bridge, and
 * the driver itself take the node, the ioctl, the event characters and the
 * command bytes from here. docs/device.md describes each one.
 */
#ifndef TZ2_TZ2_KEYPAD_H
#define TZ2_TZ2_KEYPAD_H

/* ---- The node ------------------------------------------------------------ */

#define TZ2_NODE_NAME "tzkeypad"
#define TZ2_NODE_PATH "/dev/tzkeypad"
#define TZ2_NODE_MAJOR 241
#define TZ2_NODE_MINOR 0
#define TZ2_NODE_PERMS 0600   /* read and write for the owner (root) only */
#define TZ2_NODE_MODE 020600  /* character special file, 0600 (0x2180) */

/* ---- The ioctl ----------------------------------------------------------- */

/* Wiegand output timing. The argument is the number itself, not a pointer:
 * bits 0-15 the pulse width, bits 16-31 the bit period, both in microseconds.
 * 0 or -1 with errno EINVAL (another request, a width or a period of 0, a
 * period not longer than the width, or a value the timers cannot count). */
#define TZ2_IOCTL_WIEGAND_TIMING 0x89F2
#define TZ2_WIEGAND_TIMING_ARG(width_us, period_us) \
    ((((unsigned long)(period_us)&0xFFFFul) << 16) | ((unsigned long)(width_us)&0xFFFFul))
#define TZ2_WIEGAND_TIMING_WIDTH(arg) ((unsigned)((unsigned long)(arg)&0xFFFFul))
#define TZ2_WIEGAND_TIMING_PERIOD(arg) ((unsigned)(((unsigned long)(arg) >> 16) & 0xFFFFul))
#define TZ2_WIEGAND_DEFAULT_WIDTH_US 40
#define TZ2_WIEGAND_DEFAULT_PERIOD_US 10000

/* ---- Events: what a read returns ----------------------------------------- */

/* The key table, row by row (8 columns a row); 0 where no key sits. A key
 * press is reported as the key's own character. TZ2_KEYMAP_SIZE bytes, the
 * three places without a key among them: TZ2_KEYMAP[i] for i below the size
 * is in the table. */
#define TZ2_KEYMAP "*0#d789c456b123aUDLRK\0\0"
#define TZ2_KEYMAP_SIZE 24

#define TZ2_EV_K_REPEAT 'k'      /* key "K" still held */
#define TZ2_EV_C_REPEAT 'C'      /* key "c" still held */
#define TZ2_EV_HOOK_LOW 'H'      /* hook switch input turned low (off hook) */
#define TZ2_EV_HOOK_HIGH 'h'     /* hook switch input turned high (on hook) */
#define TZ2_EV_XIN0_HIGH 'X'     /* digital input XIN0 went high (Wiegand input off) */
#define TZ2_EV_XIN0_LOW 'x'      /* XIN0 went low */
#define TZ2_EV_XIN1_HIGH 'Y'     /* XIN1 went high */
#define TZ2_EV_XIN1_LOW 'y'      /* XIN1 went low */
#define TZ2_EV_TAMPER 'T'        /* tamper active */
#define TZ2_EV_TAMPER_CLEAR 't'  /* tamper no longer active */
#define TZ2_EV_FRAME '['         /* a Wiegand frame: its text follows */
#define TZ2_EV_INTERCOM 'I'      /* an intercom call was identified */

/* Every event character other than the keys, for tables and loops. */
#define TZ2_EVENTS(X)                                                                     \
    X(TZ2_EV_K_REPEAT) X(TZ2_EV_C_REPEAT) X(TZ2_EV_HOOK_LOW) X(TZ2_EV_HOOK_HIGH)          \
    X(TZ2_EV_XIN0_HIGH) X(TZ2_EV_XIN0_LOW) X(TZ2_EV_XIN1_HIGH) X(TZ2_EV_XIN1_LOW)         \
    X(TZ2_EV_TAMPER) X(TZ2_EV_TAMPER_CLEAR) X(TZ2_EV_FRAME) X(TZ2_EV_INTERCOM)

/* ---- Wiegand frames ------------------------------------------------------ */

/* A received frame reads as "[", one bit character per bit in the order of
 * reception, "]", over one or more reads, then one read of the byte 0. A
 * frame to send is written as a run of bit characters. */
#define TZ2_FRAME_START '['
#define TZ2_FRAME_END ']'
#define TZ2_FRAME_END_BYTE 0
#define TZ2_BIT_ONE '+'  /* a 1 bit (Data1 line) */
#define TZ2_BIT_ZERO '_' /* a 0 bit (Data0 line) */
#define TZ2_FRAME_MAX_BITS 256
#define TZ2_FRAME_MAX_TEXT (TZ2_FRAME_MAX_BITS + 2)

/* ---- Commands: what a write takes, one byte each -------------------------- */

#define TZ2_CMD_BELL '!'           /* ring the two-tone bell; logs "Intercom Call" */
#define TZ2_CMD_WATCHDOG '&'       /* arm or feed the 3 s watchdog */
#define TZ2_CMD_INDICATORS_0 '0'   /* expander indicator bits 0x00 */
#define TZ2_CMD_INDICATORS_1 '1'   /* 0x04 */
#define TZ2_CMD_INDICATORS_2 '2'   /* 0x08 */
#define TZ2_CMD_INDICATORS_3 '3'   /* 0x0C */
#define TZ2_CMD_NQM '@'            /* board variant: USB power switches inverted */
#define TZ2_CMD_GPB0_HIGH 'A'
#define TZ2_CMD_GPB0_LOW 'a'
#define TZ2_CMD_GPB1_HIGH 'B'
#define TZ2_CMD_GPB1_LOW 'b'
#define TZ2_CMD_GPD9_HIGH 'C'
#define TZ2_CMD_GPD9_LOW 'c'
#define TZ2_CMD_GPG4_HIGH 'D'
#define TZ2_CMD_GPG4_LOW 'd'
#define TZ2_CMD_WIEGAND_IN_ON 'E'
#define TZ2_CMD_WIEGAND_IN_OFF 'e'
#define TZ2_CMD_WIEGAND_OUT_ON 'F'
#define TZ2_CMD_WIEGAND_OUT_OFF 'f'
#define TZ2_CMD_GPD11_LOW 'I'      /* the upper case drives low */
#define TZ2_CMD_GPD11_HIGH 'i'
#define TZ2_CMD_GPD14_HIGH 'J'
#define TZ2_CMD_GPD14_LOW 'j'
#define TZ2_CMD_GPD15_HIGH 'K'
#define TZ2_CMD_GPD15_LOW 'k'
#define TZ2_CMD_LCD 'L'            /* then four hexadecimal digits */
#define TZ2_CMD_GPG12_LOW 'N'      /* the upper case drives low */
#define TZ2_CMD_GPG12_HIGH 'n'
#define TZ2_CMD_USB1_ON 'Q'
#define TZ2_CMD_USB1_OFF 'q'
#define TZ2_CMD_GPG0_HIGH 'R'
#define TZ2_CMD_GPG0_LOW 'r'
#define TZ2_CMD_GPD10_HIGH 'S'
#define TZ2_CMD_GPD10_LOW 's'
#define TZ2_CMD_TAMPER_DIFF 'T'
#define TZ2_CMD_TAMPER_POLL 't'
#define TZ2_CMD_GPD12_HIGH 'U'
#define TZ2_CMD_GPD12_LOW 'u'
#define TZ2_CMD_RF_ON 'V'
#define TZ2_CMD_RF_OFF 'v'
#define TZ2_CMD_USB2_ON 'W'
#define TZ2_CMD_USB2_OFF 'w'
#define TZ2_CMD_BRACKET_ON 'Z'
#define TZ2_CMD_BRACKET_OFF 'z'
#define TZ2_CMD_BIT_ONE TZ2_BIT_ONE   /* a Wiegand frame to send begins */
#define TZ2_CMD_BIT_ZERO TZ2_BIT_ZERO

/* The LCD command's two special values; any other value is a register write
 * (high byte, low byte). */
#define TZ2_LCD_OPEN 0xFFFF
#define TZ2_LCD_CLOSE 0xFF00

/* Every command byte, for tables and loops. */
#define TZ2_COMMANDS(X)                                                                     \
    X(TZ2_CMD_BELL) X(TZ2_CMD_WATCHDOG) X(TZ2_CMD_INDICATORS_0) X(TZ2_CMD_INDICATORS_1)     \
    X(TZ2_CMD_INDICATORS_2) X(TZ2_CMD_INDICATORS_3) X(TZ2_CMD_NQM) X(TZ2_CMD_GPB0_HIGH)     \
    X(TZ2_CMD_GPB0_LOW) X(TZ2_CMD_GPB1_HIGH) X(TZ2_CMD_GPB1_LOW) X(TZ2_CMD_GPD9_HIGH)       \
    X(TZ2_CMD_GPD9_LOW) X(TZ2_CMD_GPG4_HIGH) X(TZ2_CMD_GPG4_LOW) X(TZ2_CMD_WIEGAND_IN_ON)   \
    X(TZ2_CMD_WIEGAND_IN_OFF) X(TZ2_CMD_WIEGAND_OUT_ON) X(TZ2_CMD_WIEGAND_OUT_OFF)         \
    X(TZ2_CMD_GPD11_LOW) X(TZ2_CMD_GPD11_HIGH) X(TZ2_CMD_GPD14_HIGH) X(TZ2_CMD_GPD14_LOW)   \
    X(TZ2_CMD_GPD15_HIGH) X(TZ2_CMD_GPD15_LOW) X(TZ2_CMD_LCD) X(TZ2_CMD_GPG12_LOW)         \
    X(TZ2_CMD_GPG12_HIGH) X(TZ2_CMD_USB1_ON) X(TZ2_CMD_USB1_OFF) X(TZ2_CMD_GPG0_HIGH)       \
    X(TZ2_CMD_GPG0_LOW) X(TZ2_CMD_GPD10_HIGH) X(TZ2_CMD_GPD10_LOW) X(TZ2_CMD_TAMPER_DIFF)  \
    X(TZ2_CMD_TAMPER_POLL) X(TZ2_CMD_GPD12_HIGH) X(TZ2_CMD_GPD12_LOW) X(TZ2_CMD_RF_ON)      \
    X(TZ2_CMD_RF_OFF) X(TZ2_CMD_USB2_ON) X(TZ2_CMD_USB2_OFF) X(TZ2_CMD_BRACKET_ON)         \
    X(TZ2_CMD_BRACKET_OFF) X(TZ2_CMD_BIT_ONE) X(TZ2_CMD_BIT_ZERO)

/* ---- Helpers for a received frame's text ---------------------------------- */

#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define TZ2_INLINE static inline
#elif defined(__GNUC__)
#define TZ2_INLINE static __inline__
#else
#define TZ2_INLINE static
#endif

/* The number of bits of a frame text ("[", bit characters, "]", as `len`
 * bytes read), or -1 when the text is not one whole frame. */
TZ2_INLINE int tz2_frame_bit_count(const char *text, unsigned len) {
    unsigned i;
    if (len < 2 || len > TZ2_FRAME_MAX_TEXT || text[0] != TZ2_FRAME_START ||
        text[len - 1] != TZ2_FRAME_END)
        return -1;
    for (i = 1; i + 1 < len; ++i)
        if (text[i] != TZ2_BIT_ONE && text[i] != TZ2_BIT_ZERO) return -1;
    return (int)(len - 2);
}

/* Bits `first` to `first + count - 1` of a whole frame (bit 0 is the first
 * received) as a number, the first of them the most significant; count at
 * most 32. Bits past the end count as 0. */
TZ2_INLINE unsigned long tz2_frame_field(const char *text, unsigned len, unsigned first,
                                         unsigned count) {
    unsigned long v = 0;
    unsigned i;
    for (i = 0; i < count; ++i) {
        const unsigned pos = first + i + 1; /* past the "[" */
        v = (v << 1) | (unsigned long)(pos + 1 < len && text[pos] == TZ2_BIT_ONE);
    }
    return v & 0xFFFFFFFFul;
}

/* The number of 1 bits among bits `first` to `first + count - 1`, modulo 2. */
TZ2_INLINE int tz2_frame_parity(const char *text, unsigned len, unsigned first, unsigned count) {
    int p = 0;
    unsigned i;
    for (i = 0; i < count; ++i) {
        const unsigned pos = first + i + 1;
        if (pos + 1 < len && text[pos] == TZ2_BIT_ONE) p ^= 1;
    }
    return p;
}

/* A 26-bit H10301 card: even parity over bits 0-12, facility bits 1-8,
 * number bits 9-24, odd parity over bits 13-25. 1 when the text is such a
 * frame with good parity (then *facility and *number are set), 0 otherwise. */
TZ2_INLINE int tz2_h10301_decode(const char *text, unsigned len, unsigned *facility,
                                 unsigned long *number) {
    if (tz2_frame_bit_count(text, len) != 26) return 0;
    if (tz2_frame_parity(text, len, 0, 13) != 0 || tz2_frame_parity(text, len, 13, 13) != 1)
        return 0;
    *facility = (unsigned)tz2_frame_field(text, len, 1, 8);
    *number = tz2_frame_field(text, len, 9, 16);
    return 1;
}

#endif /* TZ2_TZ2_KEYPAD_H */
