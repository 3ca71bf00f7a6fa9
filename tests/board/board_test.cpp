// Board devices on their own: named pins, input lines with glitches, and the
// door controller's Wiegand receiver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "board/board.h"

namespace {

using sim::microseconds;
using sim::milliseconds;
using sim::PinId;
using sim::Time;

const PinId kD0{1, 0}, kD1{1, 1};

class BoardTest : public ::testing::Test {
  protected:
    void run_to(Time t) {
        while (q.run_next(t)) {
        }
        if (t > q.now()) q.set_now(t);
    }
    // A pulse on a Wiegand line as a reader would make it (GPB0/GPB1 are
    // inputs at power-on, so the drive shows on the pin).
    void pulse(PinId line, Time at, Time width) {
        q.schedule_at(at, [this, line] { soc.gpio.drive(line, 0); });
        q.schedule_at(at + width, [this, line] { soc.gpio.drive(line, 1); });
    }
    sim::EventQueue q;
    sim::Diagnostics diagnostics{q};
    sim::S3c2410 soc{q, diagnostics};
    sim::Board board{q, soc, diagnostics};
};

TEST_F(BoardTest, PinsByNameWithLevelAndHistory) {
    EXPECT_EQ(board.pin("RF_PWR"), (PinId{7, 10}));
    EXPECT_EQ(board.pin("USB_PWR2"), (PinId{6, 15}));
    EXPECT_EQ(board.pin("BELL_TONE"), (PinId{3, 13}));
    EXPECT_EQ(board.pin("GPD9"), (PinId{3, 9}));
    EXPECT_EQ(board.name_of({3, 9}), "OUT_C");
    EXPECT_EQ(board.level("HOOK"), 1);
    board.hook.set_level_at(milliseconds(3), 0);
    run_to(milliseconds(5));
    EXPECT_EQ(board.level("HOOK"), 0);
    ASSERT_FALSE(board.history("HOOK").empty());
    EXPECT_EQ(board.history("HOOK").back().time, milliseconds(3));
    EXPECT_TRUE(diagnostics.errors().empty());
    EXPECT_EQ(board.level("NO_SUCH_PIN"), -1);
    ASSERT_EQ(diagnostics.errors().size(), 1u);
    EXPECT_EQ(diagnostics.errors()[0].model, "board");
    EXPECT_EQ(diagnostics.errors()[0].text, "no pin named NO_SUCH_PIN");
}

TEST_F(BoardTest, AGlitchShowsForItsWidthThenTheSteadyLevelReturns) {
    board.tamper.glitch(microseconds(10), microseconds(2), 1);
    board.tamper.set_level_at(microseconds(11), 1);  // a change during the glitch
    board.tamper.glitch(microseconds(20), microseconds(3), 0);
    run_to(milliseconds(1));
    const auto &h = board.history("TAMPER");
    std::vector<std::pair<Time, int>> got;
    for (auto &c : h)
        if (c.time > 0) got.push_back({c.time, c.level});
    EXPECT_THAT(got, ::testing::ElementsAre(std::make_pair(microseconds(10), 1),
                                            std::make_pair(microseconds(20), 0),
                                            std::make_pair(microseconds(23), 1)));
    EXPECT_EQ(board.tamper.level(), 1);
}

TEST_F(BoardTest, ReceiverDecodesOnlyAfterBothLinesIdledThenEndsFramesAfterTheGap) {
    sim::WiegandReceiver &rx = board.wiegand_receiver;
    soc.gpio.drive(kD0, 0);
    soc.gpio.drive(kD1, 0);
    run_to(milliseconds(1));
    EXPECT_FALSE(rx.armed());
    q.schedule_at(milliseconds(2), [this] {
        soc.gpio.drive(kD0, 1);
        soc.gpio.drive(kD1, 1);
    });
    pulse(kD1, milliseconds(3), microseconds(50));  // before the lines idled 2 ms: ignored
    pulse(kD1, milliseconds(10), microseconds(50));
    pulse(kD0, milliseconds(12), microseconds(60));
    pulse(kD1, milliseconds(14), microseconds(50));
    run_to(milliseconds(50));
    EXPECT_TRUE(rx.frames().empty());  // 50 ms of silence not yet over
    EXPECT_EQ(rx.partial().bits, "+_+");
    run_to(milliseconds(80));
    ASSERT_EQ(rx.frames().size(), 1u);
    const sim::WiegandFrame &f = rx.frames()[0];
    EXPECT_EQ(f.bits, "+_+");
    EXPECT_EQ(f.pulses[1].width, microseconds(60));
    EXPECT_THAT(f.spacings(), ::testing::ElementsAre(milliseconds(2), milliseconds(2)));
    EXPECT_FALSE(f.broken);
}

TEST_F(BoardTest, BothLinesLowBreaksTheFrame) {
    sim::WiegandReceiver &rx = board.wiegand_receiver;
    run_to(milliseconds(5));  // both lines float high at power-on
    ASSERT_TRUE(rx.armed());
    pulse(kD0, milliseconds(6), microseconds(50));
    q.schedule_at(milliseconds(8), [this] { soc.gpio.drive(kD0, 0); });
    q.schedule_at(milliseconds(8) + microseconds(10), [this] { soc.gpio.drive(kD1, 0); });
    run_to(milliseconds(20));
    ASSERT_EQ(rx.frames().size(), 1u);
    EXPECT_TRUE(rx.frames()[0].broken);
    EXPECT_EQ(rx.frames()[0].bits, "__");
    EXPECT_FALSE(rx.armed());
}

}  // namespace
