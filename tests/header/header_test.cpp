// The user header in C++ and, through header_c89.c, in C89: the same
// answers from both, and the right ones.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "header/header_c89.h"
#include "tz2/tz2_keypad.h"

namespace {

struct FrameCase {
    const char *text;
    int bits;    // tz2_frame_bit_count
    int h10301;  // tz2_h10301_decode
    unsigned facility;
    unsigned long number;
};

class Frames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(Frames, DecodeTheSameInCAndCxx) {
    const FrameCase &c = GetParam();
    const unsigned len = static_cast<unsigned>(std::strlen(c.text));
    EXPECT_EQ(tz2_frame_bit_count(c.text, len), c.bits);
    EXPECT_EQ(tz2_c89_bit_count(c.text, len), c.bits);
    unsigned f = 0, f89 = 0;
    unsigned long n = 0, n89 = 0;
    EXPECT_EQ(tz2_h10301_decode(c.text, len, &f, &n), c.h10301);
    EXPECT_EQ(tz2_c89_decode(c.text, len, &f89, &n89), c.h10301);
    if (c.h10301) {
        EXPECT_EQ(f, c.facility);
        EXPECT_EQ(n, c.number);
        EXPECT_EQ(f89, c.facility);
        EXPECT_EQ(n89, c.number);
    }
}

INSTANTIATE_TEST_SUITE_P(Header, Frames,
                         ::testing::Values(
                             // facility 12 number 3456, as the card reader model sends it
                             FrameCase{"[_____++______++_++_______+]", 26, 1, 12, 3456},
                             // the first parity bit inverted
                             FrameCase{"[+____++______++_++_______+]", 26, 0, 0, 0},
                             // the last parity bit inverted
                             FrameCase{"[_____++______++_++________]", 26, 0, 0, 0},
                             FrameCase{"[+_+_++]", 6, 0, 0, 0}, FrameCase{"[]", 0, 0, 0, 0},
                             FrameCase{"_____++______++_++_______+", -1, 0, 0, 0},
                             FrameCase{"[__x_]", -1, 0, 0, 0}, FrameCase{"[", -1, 0, 0, 0}));

TEST(Header, FieldsAndTimingArgumentPacking) {
    const char *t = "[+__++_+]";
    const unsigned len = static_cast<unsigned>(std::strlen(t));
    EXPECT_EQ(tz2_frame_field(t, len, 0, 7), 0x4Dul);  // 1001101
    EXPECT_EQ(tz2_frame_field(t, len, 3, 2), 3ul);
    EXPECT_EQ(tz2_frame_field(t, len, 5, 4), 0x4ul);  // past the end counts 0: 0 1 | 0 0
    EXPECT_EQ(tz2_frame_parity(t, len, 0, 7), 0);
    EXPECT_EQ(tz2_frame_parity(t, len, 0, 1), 1);
    // Period in the upper half, width in the lower: 10000 us and 40 us.
    EXPECT_EQ(TZ2_WIEGAND_TIMING_ARG(40, 10000), 0x27100028ul);
    EXPECT_EQ(tz2_c89_timing_arg(40, 10000), 0x27100028ul);
    EXPECT_EQ(TZ2_WIEGAND_TIMING_WIDTH(0x27100028ul), 40u);
    EXPECT_EQ(TZ2_WIEGAND_TIMING_PERIOD(0x27100028ul), 10000u);
    EXPECT_EQ(TZ2_WIEGAND_TIMING_ARG(0x10028, 0x12710), 0x27100028ul) << "each half masked";
}

// A loop over the key table's size stays in the table: 3 rows of 8, the
// places without a key 0.
TEST(Header, KeyTableHasItsSize) {
    EXPECT_EQ(sizeof(TZ2_KEYMAP), static_cast<std::size_t>(TZ2_KEYMAP_SIZE));
    EXPECT_EQ(TZ2_KEYMAP_SIZE, 3 * 8);
    int keys = 0;
    for (int i = 0; i < TZ2_KEYMAP_SIZE; ++i) keys += TZ2_KEYMAP[i] != 0;
    EXPECT_EQ(keys, 21);
    EXPECT_EQ(tz2_c89_keymap_size(), sizeof(TZ2_KEYMAP));
}

TEST(Header, CommandListIsTheSameInC) {
    int commands = 0;
    for (int c = 0; c < 256; ++c) commands += tz2_c89_is_command(c);
#define TZ2_COUNT_ITEM(c) +1
    EXPECT_EQ(commands, 0 TZ2_COMMANDS(TZ2_COUNT_ITEM));
    EXPECT_TRUE(tz2_c89_is_command(TZ2_CMD_LCD));
    EXPECT_FALSE(tz2_c89_is_command('G'));
}

}  // namespace
