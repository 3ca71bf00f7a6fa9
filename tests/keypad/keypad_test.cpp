// The keypad as a user and the hardware see it: keys pressed on the board's
// matrix, characters read from the device node, transfers on the bus.
#include <algorithm>

#include "support/event_reader.h"
#include "support/fixture.h"
#include "support/i2c_record.h"

namespace {

using namespace tz2test;

// Transfers of one pass: a scan is three verified writes, then per row two
// verified writes and one agreed read (a verified write is one write and
// three reads, an agreed read three reads); the re-arm five writes, one read.
constexpr std::uint64_t kScanRow0 = 12 + 11, kScanRow1 = 12 + 22, kScanRow2 = 12 + 33,
                        kScanNone = 12 + 33;
constexpr std::uint64_t kRearm = 5 * 4 + 3;
// A wake while a key is down first reads the columns, still armed: is it the
// key's release?
constexpr std::uint64_t kReleaseRead = 3;
constexpr sim::Time kReleaseReadTime = microseconds(1250);

class KeypadTest : public ReaderTest {
  protected:
    void SetUp() override {
        ReaderTest::SetUp();
        ASSERT_EQ(t().load(), 0);
        settle();
    }
    // The keypad thread reaches its first sleep.
    void settle() { t().run_for(milliseconds(1)); }
    // Runs, reading, to the first transfer of the next pass.
    void to_next_pass(EventReader &r) {
        const std::uint64_t c = bus().transfers();
        while (bus().transfers() == c) r.run_for(microseconds(100));
    }
    sim::KeyMatrix &keys() { return t().board().keys; }
    void press_together(const std::string &ks) {
        for (char k : ks) keys().press(k);
    }
};

class EachKeyTest : public KeypadTest, public ::testing::WithParamInterface<char> {};

TEST_P(EachKeyTest, PressIsReadOnceAsItsCharacter) {
    const char k = GetParam();
    EventReader &r = reader();
    const sim::Time pressed = t().now();
    keys().press(k);
    ASSERT_TRUE(r.wait_for(1, milliseconds(100)));
    EXPECT_EQ(r.text(), std::string(1, k));
    EXPECT_LT(r.events()[0].time - pressed, milliseconds(45));
    // Held for less than the repeat delay, then released.
    r.run_for(milliseconds(1900));
    keys().release(k);
    r.run_for(seconds(1));
    EXPECT_EQ(r.text(), std::string(1, k));
}

INSTANTIATE_TEST_SUITE_P(Keys, EachKeyTest,
                         ::testing::ValuesIn(std::string("*0#d789c456b123aUDLRK")),
                         [](const auto &info) {
                             const char c = info.param;
                             if (std::isalnum(static_cast<unsigned char>(c)))
                                 return std::string(1, c);
                             return std::string(c == '*' ? "Star" : "Hash");
                         });

struct Latency {
    char key;
    double ms;  // from the press to its read, the keypad idle
};
void PrintTo(const Latency &c, std::ostream *os) { *os << c.key; }

class LatencyTest : public KeypadTest, public ::testing::WithParamInterface<Latency> {};

// The press wakes a pass, whose two scans stop at the key's row.
TEST_P(LatencyTest, PressIsReadAtTheSecondScanOfItsRow) {
    EventReader &r = reader();
    r.run_for(milliseconds(300));
    const sim::Time pressed = t().now();
    keys().press(GetParam().key);
    ASSERT_TRUE(r.wait_for(1, milliseconds(100)));
    EXPECT_NEAR(static_cast<double>(r.events()[0].time - pressed) / 1e6, GetParam().ms, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Rows, LatencyTest,
                         ::testing::Values(Latency{'#', 19.1}, Latency{'2', 28.3},
                                           Latency{'L', 37.5}),
                         [](const auto &info) {
                             return info.param.key == '#' ? std::string("Hash")
                                                          : std::string(1, info.param.key);
                         });

// About 48 ms with no key down, a little less with one.
constexpr sim::Time kPass = milliseconds(50);

class PressDuringAPassTest : public KeypadTest,
                             public ::testing::WithParamInterface<std::tuple<char, int>> {};

TEST_P(PressDuringAPassTest, IsolatedPressAtAnyPhaseOfATimeoutPassIsReadWithinOneMorePass) {
    const auto [key, phase_ms] = GetParam();
    EventReader &r = reader();
    r.run_for(milliseconds(300));
    to_next_pass(r);  // a timeout pass: nothing woke the thread
    r.run_for(milliseconds(phase_ms));
    const sim::Time pressed = t().now();
    keys().press(key);
    r.run_for(milliseconds(150));
    keys().release(key);
    r.run_for(milliseconds(300));
    ASSERT_EQ(r.text(), std::string(1, key));
    EXPECT_LT(r.events()[0].time - pressed, 2 * kPass);
}

INSTANTIATE_TEST_SUITE_P(Phases, PressDuringAPassTest,
                         ::testing::Combine(::testing::Values('#', '5', 'K'),
                                            ::testing::Range(0, 50, 6)),
                         [](const auto &info) {
                             const char k = std::get<0>(info.param);
                             return std::string(k == '#' ? "Hash" : std::string(1, k)) + "At" +
                                    std::to_string(std::get<1>(info.param)) + "ms";
                         });

struct Typing {
    const char *name;
    const char *keys;
    int hold_ms;
    int gap_ms;
};
void PrintTo(const Typing &c, std::ostream *os) { *os << c.name; }

class TypingTest : public KeypadTest, public ::testing::WithParamInterface<Typing> {};

// Each press or release wakes a pass; the next key goes down while that
// pass (with IRQ 44 masked) is still running, after it has scanned the row.
TEST_P(TypingTest, EveryKeyIsReadWithinOneMorePass) {
    const Typing &c = GetParam();
    EventReader &r = reader();
    r.run_for(milliseconds(300));
    std::vector<sim::Time> pressed;
    for (const char *k = c.keys; *k != 0; ++k) {
        pressed.push_back(t().now());
        keys().press(*k);
        r.run_for(milliseconds(c.hold_ms));
        keys().release(*k);
        r.run_for(milliseconds(c.gap_ms));
    }
    r.run_for(milliseconds(300));
    ASSERT_EQ(r.text(), c.keys);
    for (std::size_t i = 0; i < pressed.size(); ++i)
        EXPECT_LT(r.events()[i].time - pressed[i], 2 * kPass) << "key " << i;
}

INSTANTIATE_TEST_SUITE_P(Rates, TypingTest,
                         ::testing::Values(Typing{"Hold100Gap40", "123456789", 100, 40},
                                           // A key again needs its release's quiet time.
                                           Typing{"SameKeysAgain", "11223300", 100, 80},
                                           Typing{"AcrossRows", "*5K#aU0d", 100, 40},
                                           Typing{"Hold60Gap40", "147258369", 60, 40}),
                         [](const auto &info) { return std::string(info.param.name); });

struct Repeat {
    char key;
    char repeat;
    char companion;  // a key of the same row on a higher column bit
};
void PrintTo(const Repeat &r, std::ostream *os) { *os << r.key; }

class RepeatTest : public KeypadTest, public ::testing::WithParamInterface<Repeat> {};

TEST_P(RepeatTest, HeldKeyRepeatsAtTheFirstPassMoreThan200JiffiesAfterItsLastReport) {
    EventReader &r = reader();
    keys().press(GetParam().key);
    r.run_for(seconds(7));
    EXPECT_EQ(r.text(), std::string(1, GetParam().key) + std::string(3, GetParam().repeat));
    // Passes come every 100 jiffies or so; the repeat waits for the second.
    for (std::size_t i = 1; i < r.events().size(); ++i) {
        const sim::Time gap = r.events()[i].time - r.events()[i - 1].time;
        EXPECT_GT(gap, milliseconds(2000));
        EXPECT_LT(gap, milliseconds(2200));
    }
    keys().release(GetParam().key);
    r.run_for(seconds(3));
    EXPECT_EQ(r.events().size(), 4u);
}

TEST_P(RepeatTest, ExactlyTwoHundredJiffiesGiveNoRepeatAndTwoHundredOneGiveOne) {
    // A pass started by the companion key decides as long after its wake
    // (once the columns were read) as the first pass did after the press, so
    // whole jiffies from the press are whole jiffies from the report.
    for (const long offset : {200L, 201L}) {
        SCOPED_TRACE(offset);
        term.reset();
        term = std::make_unique<sim::Terminal>();
        ASSERT_EQ(t().load(), 0);
        settle();
        start_reader();
        run_to_just_after_tick(t());
        const sim::Time pressed = t().now();
        keys().press(GetParam().key);
        ASSERT_TRUE(reader().wait_for(1, milliseconds(100)));
        const sim::Time wake = pressed + offset * sim::Kernel::kJiffy - kReleaseReadTime;
        reader().run_for(wake - t().now());
        EXPECT_EQ(reader().text(), std::string(1, GetParam().key))
            << "no timeout pass repeats before";
        keys().press(GetParam().companion);
        reader().run_for(milliseconds(100));
        EXPECT_EQ(reader().text(), offset == 200
                                       ? std::string(1, GetParam().key)
                                       : std::string(1, GetParam().key) + GetParam().repeat);
        end_reader();
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, RepeatTest,
                         ::testing::Values(Repeat{'K', 'k', 'U'}, Repeat{'c', 'C', '*'}),
                         [](const auto &info) { return std::string(1, info.param.key); });

struct Together {
    const char *name;
    const char *keys;
    char expected;
};
void PrintTo(const Together &c, std::ostream *os) { *os << c.name; }

class TogetherTest : public KeypadTest, public ::testing::WithParamInterface<Together> {};

TEST_P(TogetherTest, KeysHeldTogetherResolveByScanOrderAndLowestColumn) {
    EventReader &r = reader();
    press_together(GetParam().keys);
    r.run_for(milliseconds(500));
    EXPECT_EQ(r.text(), std::string(1, GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Combinations, TogetherTest,
    ::testing::Values(Together{"OneRowLowerBitWins", "*c", 'c'},
                      Together{"OneRowLowerBitWins2", "d7", '7'},
                      Together{"Row0BeforeRow1", "59", '9'}, Together{"Row1BeforeRow2", "K5", '5'},
                      Together{"Row0BeforeRow2", "U#", '#'},
                      // '7', '1', 'a' join row 1 to the driven row 0 and pull column 0.
                      Together{"GhostKeyOfARectangle", "71a", 'c'}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(KeypadTest, ANewLowerColumnInTheSameRowIsANewPress) {
    EventReader &r = reader();
    keys().press('*');
    r.run_for(milliseconds(300));
    keys().press('c');
    r.run_for(milliseconds(300));
    keys().release('c');
    r.run_for(milliseconds(300));
    EXPECT_EQ(r.text(), "*c*");
}

TEST_F(KeypadTest, Row2CrossingsWithEntryZeroFindNoKey) {
    EventReader &r = reader();
    for (unsigned col : {0u, 1u, 2u}) {
        keys().press_at(2, col);
        r.run_for(milliseconds(300));
        keys().release_at(2, col);
        r.run_for(milliseconds(300));
    }
    EXPECT_EQ(r.text(), "");
    // The lowest low column decides even where its entry is 0: held 'R' is
    // not found while (2, 1) is closed; the keys never read open, so it is
    // the same press when found again after.
    keys().press('R');
    r.run_for(milliseconds(300));
    keys().press_at(2, 1);
    r.run_for(milliseconds(300));
    const std::uint64_t c = bus().transfers();
    r.run_for(seconds(1));
    EXPECT_LE(bus().transfers() - c, 2 * (2 * kScanNone + kRearm)) << "no pass after pass";
    keys().release_at(2, 1);
    r.run_for(milliseconds(300));
    EXPECT_EQ(r.text(), "R");
}

TEST_F(KeypadTest, PassWithNoKeyEmptiesTheSlot) {
    keys().press('8');
    t().run_for(milliseconds(200));  // reported, not read
    keys().release('8');
    t().run_for(milliseconds(200));  // the release's pass finds no key
    EventReader &r = reader();
    r.run_for(milliseconds(500));
    EXPECT_EQ(r.text(), "");
}

struct Disagree {
    const char *name;
    std::vector<int> corrupted;  // scans (1-based) whose row-1 read is flipped
    std::uint64_t scans;         // the pass scans this often
    const char *read;            // what a reader then reads
};
void PrintTo(const Disagree &c, std::ostream *os) { *os << c.name; }

class DisagreeTest : public KeypadTest, public ::testing::WithParamInterface<Disagree> {};

TEST_P(DisagreeTest, PassScansUntilTwoInARowAgreeAndNeverReportsAHeldKeyTwice) {
    const Disagree &c = GetParam();
    keys().press('5');               // row 1, column 6
    t().run_for(milliseconds(700));  // reported, left unread; the held key's polls are over
    // The next pass is the timeout pass. A corrupted scan reads row 1's
    // columns with one bit flipped, three times over, so that the agreed
    // read agrees on the wrong byte.
    const std::uint64_t c0 = bus().transfers();
    auto row1_read = [&](int scan) { return c0 + scan * kScanRow1 - 2; };
    for (int scan : c.corrupted)
        for (std::uint64_t n = row1_read(scan); n < row1_read(scan) + 3; ++n)
            bus().faults.corrupt_transfer[n] = 0x01;
    const std::uint64_t pass = c.scans * kScanRow1 + kRearm;
    ASSERT_TRUE(t().run_until([&] { return bus().transfers() >= c0 + pass; }, seconds(2)));
    t().run_for(milliseconds(5));
    for (std::uint64_t scan = 1; scan <= c.scans; ++scan) {
        const bool flipped = std::count(c.corrupted.begin(), c.corrupted.end(), scan) != 0;
        for (const auto &tr : expander_transfers(bus(), row1_read(scan) - 1, row1_read(scan) + 2)) {
            EXPECT_TRUE(tr.read && tr.command == 1) << tr.text;
            EXPECT_EQ(tr.value, flipped ? 0xBE : 0xBF) << "scan " << scan;
        }
    }
    const auto after = expander_transfers(bus(), c0 + pass);
    if (std::string(c.read).empty()) {
        // The re-arm still reads the key down: another pass at once, which
        // finds the same key held.
        ASSERT_FALSE(after.empty());
        EXPECT_LT(after.front().start - t().now(), milliseconds(5));
    }
    EventReader &r = reader();
    r.run_for(seconds(2));
    EXPECT_EQ(r.text(), c.read);
}

INSTANTIATE_TEST_SUITE_P(
    Scans, DisagreeTest,
    ::testing::Values(Disagree{"Agreeing", {}, 2, "5"},
                      // 1-2 and 2-3 differ, 3-4 agree: the key is held, still unread.
                      Disagree{"OneCorrupted", {2}, 4, "5"},
                      // No two in a row agree: no key, the slot emptied.
                      Disagree{"NoTwoAgree", {2, 4}, 4, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(KeypadTest, CorruptedColumnReadCostsMoreTransfersNotAWrongKey) {
    EventReader &r = reader();
    const std::uint64_t c = bus().transfers();
    // The first scan's row-1 read: its first transfer flipped to 0xFE ('a')
    // costs one more transfer (B A A A), its second two more (A B A A A).
    bus().faults.corrupt_transfer[c + kScanRow1 - 2] = 0x41;
    bus().faults.corrupt_transfer[c + 2 * kScanRow1] = 0x41;  // scan 1 took one more
    keys().press('5');
    ASSERT_TRUE(r.wait_for(1, milliseconds(100)));
    EXPECT_EQ(r.text(), "5");
    t().run_for(milliseconds(100));
    EXPECT_EQ(first_pass(expander_transfers(bus(), c)).size(), 2 * kScanRow1 + 1 + 2 + kRearm);
    EXPECT_EQ(r.text(), "5");
}

// Each scan starts with columns as inputs and no inversion; the pass ends
// with the armed state and one read of port 1.
void expect_pass_shape(const std::vector<ExpanderTransfer> &ts) {
    ASSERT_GE(ts.size(), 12u);
    EXPECT_EQ(ts[0].text, "S 40+ 07+ FF+ P");
    EXPECT_EQ(ts[4].text, "S 40+ 05+ 00+ P");
    EXPECT_EQ(ts[8].text, "S 40+ 04+ 00+ P");
    EXPECT_EQ(writes_of(ts, 6).back(), 0x00);
    EXPECT_EQ(writes_of(ts, 2).back(), 0x11);
    EXPECT_TRUE(ts.back().read && ts.back().command == 1);
}

TEST_F(KeypadTest, PassTransferCountsFollowTheRowFound) {
    struct Case {
        char key;
        std::uint64_t scan;
    };
    for (const Case cs : {Case{'#', kScanRow0}, Case{'2', kScanRow1}, Case{'L', kScanRow2}}) {
        SCOPED_TRACE(cs.key);
        const std::uint64_t c = bus().transfers();
        keys().press(cs.key);
        t().run_for(milliseconds(80));
        const auto pass = first_pass(expander_transfers(bus(), c));
        EXPECT_EQ(pass.size(), 2 * cs.scan + kRearm);
        expect_pass_shape(pass);
        t().run_for(milliseconds(600));  // the held key's polls are over
        const std::uint64_t r = bus().transfers();
        keys().release(cs.key);
        t().run_for(milliseconds(80));
        EXPECT_EQ(bus().transfers() - r, kReleaseRead + 2 * kScanNone + kRearm);
    }
    // A timeout pass with no key.
    const std::uint64_t c = bus().transfers();
    t().run_for(milliseconds(1100));
    EXPECT_EQ(bus().transfers() - c, 2 * kScanNone + kRearm);
    expect_pass_shape(expander_transfers(bus(), c));
}

TEST_F(KeypadTest, ScanDrivesOneRowAtATimeInOrder) {
    const std::uint64_t c = bus().transfers();
    keys().press('K');  // row 2: every row is scanned
    t().run_for(milliseconds(80));
    const auto ts = first_pass(expander_transfers(bus(), c));
    EXPECT_EQ(writes_of(ts, 6), (std::vector<int>{0x70, 0xB0, 0xD0, 0x70, 0xB0, 0xD0, 0x00}));
    EXPECT_EQ(writes_of(ts, 2), (std::vector<int>{0x71, 0xB1, 0xD1, 0x71, 0xB1, 0xD1, 0x11}));
}

TEST_F(KeypadTest, LoadLeavesTheExpanderArmedAndUnloadParksPort0) {
    const sim::Pca9535 &x = t().board().expander;
    EXPECT_EQ(x.reg(6), 0x00);
    EXPECT_EQ(x.reg(7), 0xFF);
    EXPECT_EQ(x.reg(2), 0x11);
    EXPECT_EQ(x.port_levels(0), 0x11);
    EXPECT_EQ(t().board().rf_power(), 1);
    EXPECT_FALSE(x.int_asserted());
    ASSERT_EQ(t().unload(), 0);
    EXPECT_EQ(x.reg(2), 0xF0);
    EXPECT_EQ(x.port_levels(0), 0xF0);
    EXPECT_EQ(t().board().rf_power(), 0);
}

TEST_F(KeypadTest, UnloadRunsOneLastPassThenTheFinalWriteAndNothingMore) {
    t().run_for(milliseconds(300));  // the thread sleeps, far from its timeout
    const std::uint64_t c = bus().transfers();
    const sim::Time t0 = t().now();
    ASSERT_EQ(t().unload(), 0);
    const auto ts = expander_transfers(bus(), c);
    ASSERT_EQ(ts.size(), 2 * kScanNone + kRearm + 4);
    EXPECT_EQ(ts[ts.size() - 4].text, "S 40+ 02+ F0+ P");
    EXPECT_GE(ts.front().start, t0);
    for (const auto &task : t().kernel().tasks())
        if (std::string(task->ts.comm) == "Tarvolinex Key") {
            EXPECT_TRUE(task->exited);
        }
    t().run_for(seconds(3));
    EXPECT_EQ(bus().transfers(), c + ts.size());
}

class HeldCostTest : public KeypadTest, public ::testing::WithParamInterface<char> {};

// A held key is looked at again a jiffy after each pass for 300 ms (a
// second key in its column changes nothing /INT tells), then only by the
// passes every 100 jiffies, as with no key down.
TEST_P(HeldCostTest, HeldKeyIsPolledFor300msThenCostsOnePassASecond) {
    const char k = GetParam();
    const std::uint64_t scan = k == '8' ? kScanRow0 : (k == '5' ? kScanRow1 : kScanRow2);
    const std::uint64_t pass = 2 * scan + kRearm;
    EventReader &r = reader();
    r.run_for(milliseconds(300));
    const std::uint64_t c = bus().transfers();
    keys().press(k);
    r.run_for(milliseconds(600));
    const std::uint64_t first = bus().transfers() - c;
    RecordProperty("first_600ms_transfers", std::to_string(first));
    EXPECT_GT(first, 5 * pass) << "polled";
    EXPECT_LE(first, 850u);
    const std::uint64_t c2 = bus().transfers();
    r.run_for(seconds(5));
    EXPECT_LE(bus().transfers() - c2, 5 * pass);
    EXPECT_GE(bus().transfers() - c2, 4 * pass);
    EXPECT_EQ(r.text(), std::string(1, k));
}

INSTANTIATE_TEST_SUITE_P(Rows, HeldCostTest, ::testing::Values('8', '5', 'L'),
                         [](const auto &info) { return std::string(1, info.param); });

TEST_F(KeypadTest, ThreadIsNamedAndPassesComeEvery100JiffiesWithoutAWake) {
    bool found = false;
    for (const auto &task : t().kernel().tasks())
        if (std::string(task->ts.comm) == "Tarvolinex Key" && !task->exited) found = true;
    EXPECT_TRUE(found);
    const std::uint64_t c = bus().transfers();
    t().run_for(seconds(5) + milliseconds(500));
    // 100 jiffies of sleep plus the pass itself, about 48 ms.
    EXPECT_EQ(bus().transfers() - c, 5 * (2 * kScanNone + kRearm));
}

TEST_F(KeypadTest, BounceAndCorruptedBytesNeverGiveAWrongKey) {
    keys().set_bounce(8, milliseconds(3));
    bus().faults.corrupt_rate = 0.1;
    EventReader &r = reader();
    const std::string typed = "159*0#Kc2UDaR";
    for (char k : typed) {
        keys().press(k);
        r.run_for(milliseconds(300));
        keys().release(k);
        r.run_for(milliseconds(300));
    }
    EXPECT_EQ(r.text(), typed);
    EXPECT_EQ(t().log_count("Keypad expander not responding\n"), 0u);
    std::size_t corrupted = 0;
    for (const auto &rec : bus().record()) corrupted += rec.corrupted;
    EXPECT_GT(corrupted, 50u) << "the faults were there";
}

}  // namespace
