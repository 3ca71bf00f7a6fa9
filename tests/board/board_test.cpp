// Board devices on their own: named pins, input lines with glitches, and the
// door controller's Wiegand receiver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "board/board.h"
#include "soc/s3c2410.h"
#include "terminal.h"

namespace {

using sim::microseconds;
using sim::milliseconds;
using sim::PinId;
using sim::Time;

const PinId kD0 = sim::wiring::pin("WIEG_OUT_D0"), kD1 = sim::wiring::pin("WIEG_OUT_D1");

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

// The wiring table names each pin once, each name once (aliases included,
// in any letter case), and the board's devices sit on the pins it names.
TEST(Wiring, EachLineOnceAndTheBoardOnItsPins) {
    std::set<std::string> names;
    std::set<PinId> pins;
    std::set<unsigned> expander;
    for (const sim::WiredLine &l : sim::wiring::kLines) {
        std::string n = l.name;
        for (char &c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_TRUE(names.insert(n).second) << l.name;
        if (l.alias != nullptr) {
            std::string a = l.alias;
            for (char &c : a) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (a != n) {
                EXPECT_TRUE(names.insert(a).second) << l.alias;
            }
        }
        if (l.on_expander) {
            EXPECT_TRUE(expander.insert(l.xpin.index()).second) << l.name;
        }
        else
            EXPECT_TRUE(pins.insert(l.pin).second) << l.name;
        const auto r = sim::wiring::resolve(l.name);
        ASSERT_TRUE(r.has_value()) << l.name;
        EXPECT_EQ(r->line, &l);
    }
    EXPECT_EQ(expander.size(), 16u);
    // A pin outside the table by its own name; nothing else.
    const auto free_pin = sim::wiring::resolve("gpa3");
    ASSERT_TRUE(free_pin.has_value());
    EXPECT_EQ(free_pin->line, nullptr);
    EXPECT_EQ(free_pin->pin, sim::gpa(3));
    EXPECT_FALSE(sim::wiring::resolve("GPI0").has_value());
    EXPECT_FALSE(sim::wiring::resolve("KP_COL8").has_value());
    struct Case {
        const char *name;
        PinId pin;
    };
    sim::EventQueue q;
    sim::Diagnostics diagnostics{q};
    sim::S3c2410 soc{q, diagnostics};
    sim::Board board{q, soc, diagnostics};
    for (const Case &c : {Case{"hook", board.hook.pin()}, Case{"xin0", board.xin0.pin()},
                          Case{"xin1", board.xin1.pin()}, Case{"tamper", board.tamper.pin()},
                          Case{"bracket", board.bracket_tamper.pin()},
                          Case{"KEYPAD_INT", sim::Board::kExpanderInt},
                          Case{"XIN0", sim::WiegandReader::kData0},
                          Case{"ITC_DATA", sim::IntercomLine::kData}})
        EXPECT_EQ(sim::wiring::pin(c.name), c.pin) << c.name;
}

TEST_F(BoardTest, PinsByName) {
    EXPECT_EQ(board.pin("RF_PWR"), (sim::gph(10)));
    EXPECT_EQ(board.pin("USB_PWR2"), (sim::gpg(15)));
    EXPECT_EQ(board.pin("BELL_TONE"), (sim::gpd(13)));
    EXPECT_EQ(board.pin("GPD9"), (sim::gpd(9)));
    EXPECT_EQ(board.pin("hook"), (sim::gpf(1)));
    EXPECT_FALSE(board.pin("KP_IND2").has_value());  // an expander pin, no GPIO pin
    EXPECT_EQ(board.name_of(sim::gpd(9)), "OUT_C");
}

// The Terminal's lines by name: GPIO and expander pins alike, their levels
// and histories; an unknown name is the caller's error.
TEST(TerminalLines, LevelsAndHistoriesByName) {
    sim::Terminal t;
    EXPECT_EQ(t.level("HOOK"), 1);
    EXPECT_EQ(t.level("KP_IND2"), 1);  // the expander's pins idle high
    t.board().hook.set_level_at(milliseconds(3), 0);
    t.run_for(milliseconds(5));
    EXPECT_EQ(t.level("hook"), 0);
    ASSERT_FALSE(t.levels("HOOK").entries().empty());
    EXPECT_EQ(t.levels("HOOK").entries().back().time, milliseconds(3));
    EXPECT_EQ(&t.levels("KP_COL3"), &t.levels(sim::ExpanderPin{1, 3}));
    // Driving a switch's line goes through the switch.
    EXPECT_TRUE(t.drive("tamper", 1));
    EXPECT_EQ(t.board().tamper.level(), 1);
    EXPECT_EQ(t.level("TAMPER"), 1);
    EXPECT_FALSE(t.drive("KP_COL3", 0));
    EXPECT_TRUE(t.errors().empty());
    EXPECT_EQ(t.level("NO_SUCH_PIN"), -1);
    ASSERT_EQ(t.diagnostics().errors().size(), 1u);
    EXPECT_EQ(t.diagnostics().errors()[0].model, "board");
    EXPECT_EQ(t.diagnostics().errors()[0].text, "no line named NO_SUCH_PIN");
}

TEST_F(BoardTest, AGlitchShowsForItsWidthThenTheSteadyLevelReturns) {
    board.tamper.glitch(microseconds(10), microseconds(2), 1);
    board.tamper.set_level_at(microseconds(11), 1);  // a change during the glitch
    board.tamper.glitch(microseconds(20), microseconds(3), 0);
    run_to(milliseconds(1));
    const auto &h = soc.gpio.history(board.tamper.pin());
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
