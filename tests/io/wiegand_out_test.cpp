// Wiegand output as a door controller on GPB0 (Data0) and GPB1 (Data1)
// receives it.
#include "io/io_fixture.h"

namespace {

using namespace tz2test;
using sim::Time;

constexpr Time kCount = nanoseconds(320);  // timers 0 and 1: 3.125 MHz
constexpr Time kWidth = 125 * kCount;      // the default 40 us
constexpr unsigned kTiming = 0x89F2;

class WiegandOutTest : public IoTest {
  protected:
    sim::WiegandReceiver &rx() { return t().board().wiegand_receiver; }
    void enable_output() {
        ASSERT_EQ(write("F"), 1);
        run(milliseconds(5));
        ASSERT_TRUE(rx().armed());
    }
    // Everything received since the last clear, frames and the one in progress.
    std::string received() {
        std::string s;
        for (const auto &f : rx().frames()) s += f.bits;
        return s + rx().partial().bits;
    }
    std::string pattern(std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += (t().rng()() & 1) ? '+' : '_';
        return s;
    }
    std::size_t edges_after(const char *pin, Time from) {
        std::size_t n = 0;
        for (const auto &c : t().levels(pin).entries())
            if (c.time > from) ++n;
        return n;
    }
};

TEST_F(WiegandOutTest, LinesIdleHighAfterEnableAndNothingIsSentWithNothingQueued) {
    EXPECT_FALSE(rx().armed());  // both lines are plain outputs at 0 after load
    enable_output();
    EXPECT_EQ(t().level("WIEG_OUT_D0"), 1);
    EXPECT_EQ(t().level("WIEG_OUT_D1"), 1);
    const Time from = t().now();
    run(seconds(1));
    EXPECT_EQ(edges_after("WIEG_OUT_D0", from), 0u);
    EXPECT_EQ(edges_after("WIEG_OUT_D1", from), 0u);
    EXPECT_TRUE(rx().pulses().empty());
}

TEST_F(WiegandOutTest, AFrameArrivesBitForBitWith40UsPulses10MsApart) {
    enable_output();
    ASSERT_EQ(write("+_++_\n"), 6);
    run(milliseconds(200));
    ASSERT_EQ(rx().frames().size(), 1u);
    const sim::WiegandFrame &f = rx().frames()[0];
    EXPECT_EQ(f.bits, "+_++_");
    EXPECT_FALSE(f.broken);
    for (const auto &p : f.pulses) EXPECT_EQ(p.width, kWidth);
    for (Time s : f.spacings()) EXPECT_EQ(s, milliseconds(10));
    EXPECT_EQ(var<int>("wieg_out_len"), 0);
}

TEST_F(WiegandOutTest, A256BitFrameArrivesWhole) {
    enable_output();
    const std::string frame = pattern(256);
    ASSERT_EQ(write(frame), 256);
    run(seconds(3));
    ASSERT_EQ(rx().frames().size(), 1u);
    EXPECT_EQ(rx().frames()[0].bits, frame);
    for (Time s : rx().frames()[0].spacings()) EXPECT_EQ(s, milliseconds(10));
}

TEST_F(WiegandOutTest, OneBitFrameIsDoneAtTheSecondTickAfterTheWrite) {
    enable_output();
    const Time enabled = t().now();
    run_to_next_period(milliseconds(4));
    ASSERT_EQ(write("+"), 1);
    EXPECT_EQ(var<int>("wieg_out_len"), 1);
    run_to_next_period(milliseconds(1));  // first tick: the bit is set up
    EXPECT_EQ(var<int>("wieg_out_len"), 1);
    EXPECT_EQ(var<int>("wieg_out_pos"), 1);
    run_to_next_period(milliseconds(1));  // second tick: done
    EXPECT_EQ(var<int>("wieg_out_len"), 0);
    EXPECT_EQ(var<int>("wieg_out_pos"), 0);
    run(milliseconds(200));
    // One pulse on Data1, at the end of the period after the first tick, and
    // nothing more.
    ASSERT_EQ(rx().pulses().size(), 1u);
    EXPECT_EQ(rx().pulses()[0].bit, '+');
    EXPECT_EQ(edges_after("WIEG_OUT_D0", enabled), 0u);
    EXPECT_EQ(edges_after("WIEG_OUT_D1", rx().pulses()[0].start + kWidth), 0u);
}

// A new frame written while one is being sent: bits whose timer period starts
// after the write are at most one old bit (the one the last tick put in the
// timers' buffers), then the new frame from its first bit, with no gap.
TEST_F(WiegandOutTest, ANewFrameMidTransmissionRestartsAtItsFirstBit) {
    enable_output();
    const std::string old_frame = "++++++++++++++++++++";
    const std::string new_frame = "__+__";
    ASSERT_EQ(write(old_frame), 20);
    run(milliseconds(64));  // some bits out, mid-period
    const Time written = t().now();
    ASSERT_EQ(write(new_frame), 5);
    run(milliseconds(300));
    ASSERT_EQ(rx().frames().size(), 1u);
    const sim::WiegandFrame &f = rx().frames()[0];
    std::string after;  // bits whose period began after the write
    for (const auto &p : f.pulses) {
        const Time period_start = p.start + kWidth - milliseconds(10);
        if (period_start > written) after += p.bit;
    }
    EXPECT_EQ(after, "+" + new_frame);
    // What was sent before is the old frame's beginning; nothing old after the new one.
    EXPECT_EQ(f.bits.substr(f.bits.size() - new_frame.size()), new_frame);
    EXPECT_EQ(f.bits.find_first_not_of('+'), f.bits.size() - new_frame.size());
    EXPECT_LT(f.bits.size(), old_frame.size());
    for (Time s : f.spacings()) EXPECT_EQ(s, milliseconds(10));
}

TEST_F(WiegandOutTest, AnIoctlMidFrameChangesTheSpacingAndWidthOfTheRemainingBits) {
    enable_output();
    const std::string frame = "+_+_+_+_+_+_";
    ASSERT_EQ(write(frame), 12);
    for (int i = 0; i < 3; ++i) run_to_next_period(milliseconds(5));
    ASSERT_EQ(writer->ioctl(wfd, kTiming, (2000u << 16) | 100u), 0);
    run(milliseconds(200));
    ASSERT_EQ(rx().frames().size(), 1u);
    const sim::WiegandFrame &f = rx().frames()[0];
    EXPECT_EQ(f.bits, frame);
    const std::size_t n = f.pulses.size();
    ASSERT_EQ(n, 12u);
    EXPECT_EQ(f.pulses[0].width, kWidth);
    EXPECT_EQ(f.spacings()[0], milliseconds(10));
    // 100 us is 312 counts, 2 ms is 6250.
    for (std::size_t i = n - 5; i < n; ++i) EXPECT_EQ(f.pulses[i].width, 312 * kCount) << i;
    for (std::size_t i = n - 5; i < n - 1; ++i) EXPECT_EQ(f.spacings()[i], milliseconds(2)) << i;
    // The I/O tick runs at the new rate too.
    const auto ticks_before = ticks();
    run(milliseconds(100));
    EXPECT_EQ(ticks() - ticks_before, 50u);
}

TEST_F(WiegandOutTest, WithTheOutputDisabledAFrameClocksThroughWithoutReachingTheLines) {
    enable_output();
    ASSERT_EQ(write("f"), 1);
    const Time from = t().now();
    ASSERT_EQ(write("+_+_+"), 5);
    EXPECT_EQ(var<int>("wieg_out_len"), 5);
    run(milliseconds(70));
    EXPECT_EQ(var<int>("wieg_out_len"), 0);  // five bits and the tick that ends it
    EXPECT_EQ(edges_after("WIEG_OUT_D0", from), 0u);
    EXPECT_EQ(edges_after("WIEG_OUT_D1", from), 0u);
    EXPECT_EQ(t().level("WIEG_OUT_D0"), 0);  // the latch, as "a" and "b" left it
}

TEST_F(WiegandOutTest, EnablingTheOutputMidFrameSendsTheRest) {
    const std::string frame = "++__+_+__+";
    ASSERT_EQ(write(frame), 10);
    run_to_next_period(milliseconds(3));
    run_to_next_period(milliseconds(3));
    run_to_next_period(milliseconds(3));
    const int pos = var<int>("wieg_out_pos");
    ASSERT_EQ(pos, 3);
    ASSERT_EQ(write("F"), 1);
    run(milliseconds(200));
    // The bits still in the timers when the lines were routed to them (the
    // running period's and the buffered one) and everything after.
    ASSERT_EQ(rx().frames().size(), 1u);
    EXPECT_EQ(rx().frames()[0].bits, frame.substr(static_cast<std::size_t>(pos - 2)));
}

}  // namespace
