// The key matrix model: nets, pull-ups, switches, ghosting and bounce.
#include "iic/raw_master.h"
#include "support/fixture.h"

namespace {

using namespace tz2test;
using sim::KeyMatrix;

// These tests set port 0 of the simulated expander through a raw bus master, open and close keys
// on the matrix, and read the resulting column levels on port 1, where a low bit is a closed path
// to a driven row. The fixture builds the master on its own terminal and loads no driver, so
// nothing else scans the rows. The bounce test instead replays a press on terminals of its own, so
// that the seed can vary.
class MatrixTest : public TerminalTest {
  protected:
    void SetUp() override {
        TerminalTest::SetUp();
        m = std::make_unique<RawMaster>(t());
    }
    sim::Pca9535 &x() { return t().board().expander; }
    KeyMatrix &keys() { return t().board().keys; }
    // Port 0 as the driver scans: `config` also selects the driven row.
    void drive_rows(std::uint8_t config, std::uint8_t output) {
        // A 0 bit in the configuration makes its pin an output. Bits 7, 6 and 5 carry rows 0, 1
        // and 2, so 0x70 drives only row 0, 0xD0 only row 2, and 0x00 all three.
        m->write_reg(6, {config});
        m->write_reg(2, {output});
    }
    std::unique_ptr<RawMaster> m;
};

TEST_F(MatrixTest, EachKeyPullsItsOwnColumnWhileTheRowsAreDriven) {
    drive_rows(0x00, 0x11);
    const std::string keys_text = "*0#d789c456b123aUDLRK";
    for (char k : keys_text) {
        SCOPED_TRACE(std::string("key ") + k);
        const auto c = KeyMatrix::crossing_of(k);
        ASSERT_TRUE(c.has_value());
        keys().press(k);
        // The cast drops the upper bits that ~ sets: '5' is on column 6, so the expected byte is
        // 0xBF.
        EXPECT_EQ(x().port_levels(1), static_cast<std::uint8_t>(~(1u << c->column)));
        keys().release(k);
        EXPECT_EQ(x().port_levels(1), 0xFF);
    }
}

TEST_F(MatrixTest, OnlyTheDrivenRowPullsItsColumns) {
    drive_rows(0x70, 0x71);  // row 0 driven 0, rows 1 and 2 inputs
    keys().press('5');       // row 1
    EXPECT_EQ(x().port_levels(1), 0xFF);
    EXPECT_EQ(x().level(0, 6), 1) << "row 1 floats on its pull-up";
    keys().press('9');  // row 0, column 1
    EXPECT_EQ(x().port_levels(1), 0xFD);
}

TEST_F(MatrixTest, GhostKeyEmergesFromThreeCornersOfARectangle) {
    drive_rows(0x70, 0x71);
    keys().press('7');  // row 0, column 3
    keys().press('a');  // row 1, column 0
    // 'a' changes nothing yet, because its row floats; only bit 3, from '7', is low.
    EXPECT_EQ(x().port_levels(1), 0xF7);
    keys().press('1');  // row 1, column 3: joins row 1 to the driven row 0
    EXPECT_EQ(x().port_levels(1), 0xF6) << "column 0 ('c' on row 0) reads as pressed";
    EXPECT_EQ(x().level(0, 6), 0) << "row 1 is pulled low through the keys";
    keys().release('1');
    EXPECT_EQ(x().port_levels(1), 0xF7);
}

TEST_F(MatrixTest, CrossingsWithoutACharacterCanStillBeClosed) {
    drive_rows(0xD0, 0xD1);  // row 2
    keys().press_at(2, 1);
    EXPECT_EQ(x().port_levels(1), 0xFD);
    EXPECT_FALSE(KeyMatrix::crossing_of('\0').has_value());
    EXPECT_FALSE(KeyMatrix::crossing_of('k').has_value());
}

// Times are taken relative to the press, so that runs on separate terminals compare directly.
// Column 6 of port 1 is the one '5' pulls.
std::vector<sim::LevelChange> bounced_press(std::uint64_t seed) {
    sim::Terminal::Options o;
    o.seed = seed;
    sim::Terminal t(o);
    RawMaster m(t);
    m.write_reg(6, {0x00});
    m.write_reg(2, {0x11});
    t.board().keys.set_bounce(4, milliseconds(3));
    const sim::Time t0 = t.now();
    t.board().keys.press('5');
    t.run_for(milliseconds(10));
    std::vector<sim::LevelChange> v;
    for (const auto &c : t.board().expander.history(1, 6))
        if (c.time >= t0) v.push_back({c.time - t0, c.level});
    return v;
}

TEST_F(MatrixTest, BounceMakesSeededChangesWithinTheWindowAndSettlesClosed) {
    term.reset();  // one kernel model at a time
    const auto a = bounced_press(3), b = bounced_press(3), c = bounced_press(4);
    term = std::make_unique<sim::Terminal>();
    ASSERT_GE(a.size(), 3u);
    // The closing edge plus four open and close pairs give at most 1 + 2 * 4 = 9 changes. Even
    // indexes are closures (level 0), so an odd count ends closed.
    EXPECT_LE(a.size(), 9u);
    EXPECT_EQ(a.size() % 2, 1u) << "it ends closed";
    EXPECT_EQ(a.front().time, 0);
    EXPECT_EQ(a.back().level, 0);
    EXPECT_LE(a.back().time, milliseconds(3));
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].level, i % 2 == 0 ? 0 : 1);
    auto times = [](const std::vector<sim::LevelChange> &v) {
        std::vector<sim::Time> ts;
        for (auto &x : v) ts.push_back(x.time);
        return ts;
    };
    EXPECT_EQ(times(a), times(b));
    EXPECT_NE(times(a), times(c));
}

// The release comes 0.7 ms into a 5 ms window. The 10 ms run outlasts that window, so a leftover
// closure from the press would show up here.
TEST_F(MatrixTest, ReleaseDuringABounceEndsItOpen) {
    drive_rows(0x00, 0x11);
    keys().set_bounce(6, milliseconds(5));
    keys().press('K');
    t().run_for(microseconds(700));
    keys().release('K');
    t().run_for(milliseconds(10));
    EXPECT_FALSE(keys().settling());
    EXPECT_FALSE(keys().closed(2, 3));
    EXPECT_EQ(x().level(1, 3), 1);
}

}  // namespace
