// What the records keep on a long run: a window, everything from a mark, or
// everything; a query for what was let go is an error, never an empty or a
// made-up answer, and what is kept stays bounded.
#include <gtest/gtest.h>

#include "board/board.h"
#include "soc/s3c2410.h"

namespace {

using sim::microseconds;
using sim::milliseconds;
using sim::NotRetained;
using sim::PinId;
using sim::Retention;
using sim::seconds;
using sim::Time;

constexpr PinId kHook = sim::wiring::pin("HOOK");
constexpr PinId kTone = sim::BellProbe::kTone;

class RetentionTest : public ::testing::Test {
  protected:
    void at(Time t) { q.set_now(t); }
    // A square wave on a pin: a toggle every `half` from `from` to `to`.
    void square(PinId pin, Time from, Time to, Time half) {
        int level = soc.gpio.level(pin);
        for (Time t = from; t < to; t += half) {
            at(t);
            level ^= 1;
            soc.gpio.drive(pin, level);
        }
    }
    // One I2C transfer on the bus at t: START, address, STOP.
    void transfer(Time t) {
        at(t);
        soc.i2c.start();
        at(t + microseconds(90));
        soc.i2c.address(t, 0x40);
        at(t + microseconds(100));
        soc.i2c.stop(t + microseconds(95));
    }
    sim::EventQueue q;
    sim::Diagnostics diagnostics{q};
    sim::S3c2410 soc{q, diagnostics};
    sim::Board board{q, soc, diagnostics};
};

TEST_F(RetentionTest, AWindowKeepsTheRecentPastAndRefusesQueriesBeforeIt) {
    soc.retention.set(Retention::window(seconds(1)));
    square(kHook, milliseconds(1), seconds(10), milliseconds(1));
    const sim::LevelHistory &h = soc.gpio.levels(kHook);
    // The last second is there, level for level (from 1 at power-on, a toggle a millisecond).
    EXPECT_EQ(sim::level_at(h, seconds(9) + microseconds(1500)), 0);
    EXPECT_EQ(sim::level_at(h, seconds(9) + microseconds(2500)), 1);
    EXPECT_NO_THROW(sim::level_at(h, seconds(9)));
    // Far back is gone, and saying so is an error naming the line.
    try {
        sim::level_at(h, seconds(2));
        FAIL() << "a level from before the window was answered";
    } catch (const NotRetained &e) {
        EXPECT_NE(std::string(e.what()).find("GPF1"), std::string::npos) << e.what();
    }
    EXPECT_GT(h.dropped(), 0u);
    EXPECT_THROW(h.at(0), NotRetained);
    // Bounded: at most about twice the window's thousand changes.
    EXPECT_LE(h.size(), 2u * 1000u + 64u);
    EXPECT_EQ(h.total(), 1u + 9999u);
}

TEST_F(RetentionTest, EverythingIsKeptByDefault) {
    square(kHook, milliseconds(1), seconds(2), milliseconds(1));
    const sim::LevelHistory &h = soc.gpio.levels(kHook);
    EXPECT_EQ(h.dropped(), 0u);
    EXPECT_EQ(h.size(), 2000u);
    EXPECT_EQ(sim::level_at(h, 0), 1);  // the power-on level
}

TEST_F(RetentionTest, FromAMarkKeepsWhatFollowsItAndTheLevelInEffectThere) {
    soc.retention.set(Retention::from_mark());
    square(kHook, milliseconds(10), seconds(1), milliseconds(10));
    soc.retention.set_mark(milliseconds(500) + microseconds(5));
    square(kHook, seconds(1), seconds(2), milliseconds(10));
    const sim::LevelHistory &h = soc.gpio.levels(kHook);
    // The level at the mark, set at 500 ms, is still known; before it, nothing is.
    EXPECT_EQ(sim::level_at(h, milliseconds(500) + microseconds(5)), h.entries().front().level);
    EXPECT_EQ(h.entries().front().time, milliseconds(500));
    EXPECT_THROW(sim::level_at(h, milliseconds(499)), NotRetained);
    // The mark only moves forward.
    soc.retention.set_mark(0);
    EXPECT_EQ(soc.retention.mark(), milliseconds(500) + microseconds(5));
}

TEST_F(RetentionTest, TheBellsTogglesAndTonesFollowTheWindow) {
    soc.retention.set(Retention::window(seconds(1)));
    // Two tones of 2 kHz and 1 kHz, each a second, then a second of silence.
    square(kTone, milliseconds(100), milliseconds(1100), microseconds(250));
    square(kTone, milliseconds(1100) + microseconds(500), milliseconds(2100), microseconds(500));
    at(seconds(3));
    const sim::BellProbe &probe = board.bell_probe();
    ASSERT_EQ(probe.tone_count(), 2u);
    EXPECT_NEAR(probe.tone(1).frequency_hz, 1000.0, 1.0);
    EXPECT_EQ(probe.toggles_between(seconds(2), seconds(3)), 200u);
    EXPECT_THROW(probe.toggles_between(milliseconds(100), seconds(3)), NotRetained);
    // The toggles are the tone line's history, not a copy of it.
    EXPECT_EQ(probe.toggles().size(), soc.gpio.history(kTone).size());
    EXPECT_EQ(probe.toggles().back(), soc.gpio.history(kTone).back().time);
}

TEST_F(RetentionTest, TheI2cRecordRefusesTransfersItLetGo) {
    soc.retention.set(Retention::window(milliseconds(100)));
    for (int k = 0; k < 1000; ++k) transfer(milliseconds(1) * k);
    const sim::I2cBus &bus = soc.i2c;
    EXPECT_EQ(bus.transfers(), 1000u);
    EXPECT_EQ(bus.transfer_text(1000), "S 40+ P");
    EXPECT_THROW(bus.transfer_text(1), NotRetained);
    EXPECT_THROW(bus.transfers_between(0, seconds(1)), NotRetained);
    EXPECT_EQ(bus.transfers_between(milliseconds(990), seconds(1)).size(), 10u);
    EXPECT_LE(bus.record().size(), 2u * 3u * 100u + 64u);
    EXPECT_EQ(bus.transfer_text(1001), "") << "not yet begun";
}

}  // namespace
