// The Wiegand card reader of the board: frame formats with their parity,
// the pulses it drives on Data0 and Data1, and the external-interrupt
// latching those pulses cause.
#include <string>
#include <tuple>

#include "board/wiegand_reader.h"
#include "support/fixture.h"

namespace {

using namespace tz2test;
using sim::WiegandReader;
namespace wg = sim::wiegand;

TEST(WiegandFormat, KnownFramesCarryTheirParity) {
    // Worked by hand from the layouts: facility 1 and number 1 in 26 bits has
    // one 1 in each parity half, so the leading even bit is 1 and the
    // trailing odd bit 0.
    EXPECT_EQ(wg::encode({wg::Format::H10301, 1, 1}), "10000000100000000000000010");
    // All data 0: the odd parities are 1, except the 35-bit format's bit 1,
    // which covers bit 35 too.
    EXPECT_EQ(wg::encode({wg::Format::W34, 0, 0}), std::string(33, '0') + "1");
    EXPECT_EQ(wg::encode({wg::Format::W35, 0, 0}), std::string(34, '0') + "1");
    EXPECT_EQ(wg::encode({wg::Format::W37, 0, 0}), std::string(36, '0') + "1");
    // 26 bits, facility 255 and number 65535: twelve 1s in the even half
    // (bit 1 stays 0), twelve in the odd half (bit 26 becomes 1).
    EXPECT_EQ(wg::encode({wg::Format::H10301, 255, 65535}), "0" + std::string(24, '1') + "1");
}

class FormatTable : public ::testing::TestWithParam<std::tuple<wg::Format, unsigned, unsigned>> {};

TEST_P(FormatTable, FieldsLandInPlaceAndEveryFlippedBitBreaksTheParity) {
    const auto [format, facility, number] = GetParam();
    const std::string bits = wg::encode({format, facility, number});
    ASSERT_EQ(bits.size(), wg::bits_of(format));
    EXPECT_TRUE(wg::parity_ok(format, bits));
    // The fields read back from their positions.
    const unsigned first = format == wg::Format::W35 ? 3 : 2;
    // Three layouts share these tests: 8 facility bits in H10301, 12 in W35, 16 in W34 and W37.
    // `first` counts from 1 and is 3 for W35 because two parity bits stand in front of its
    // facility.
    const unsigned fbits = format == wg::Format::H10301   ? 8
                           : format == wg::Format::W35 ? 12
                                                          : 16;
    // Taking off `first` removes the leading parity bits and the one trailing parity bit together:
    // 26 - 2 - 8 = 16, 35 - 3 - 12 = 20, 37 - 2 - 16 = 19.
    const unsigned nbits = static_cast<unsigned>(bits.size()) - first - fbits;
    EXPECT_EQ(std::stoul(bits.substr(first - 1, fbits), nullptr, 2), facility);
    EXPECT_EQ(std::stoul(bits.substr(first - 1 + fbits, nbits), nullptr, 2), number);
    // The parity bits are flipped too, not just the data, so each position has to be covered by at
    // least one parity check.
    for (std::size_t i = 0; i < bits.size(); ++i) {
        std::string bad = bits;
        bad[i] = bad[i] == '1' ? '0' : '1';
        EXPECT_FALSE(wg::parity_ok(format, bad)) << "flipped bit " << i + 1;
    }
}

// gtest accepts only letters, digits and underscores here, and the names must be unique. The array
// is indexed by the format's numeric value, so it has to follow the order of the enumerators. The
// first row's name ends in "_18_12345".
std::string format_case_name(const ::testing::TestParamInfo<FormatTable::ParamType> &info) {
    static const char *const names[] = {"Raw", "H10301", "Bits34", "Bits35", "H10304"};
    return std::string(names[static_cast<int>(std::get<0>(info.param))]) + "_" +
           std::to_string(std::get<1>(info.param)) + "_" + std::to_string(std::get<2>(info.param));
}

// Besides mixed values, the rows hold fields that are all 0 and fields filled to the top: 0xFFF
// and 0xFFFFF use all 12 and 20 bits of W35, 0xFFFF and 0x7FFFF all 16 and 19 bits of W37.
INSTANTIATE_TEST_SUITE_P(Formats, FormatTable,
                         ::testing::Values(std::make_tuple(wg::Format::H10301, 18u, 12345u),
                                           std::make_tuple(wg::Format::H10301, 0u, 0u),
                                           std::make_tuple(wg::Format::W34, 0xABCDu, 0x1234u),
                                           std::make_tuple(wg::Format::W35, 0xFFFu, 0xFFFFFu),
                                           std::make_tuple(wg::Format::W35, 1234u, 567890u),
                                           std::make_tuple(wg::Format::W37, 0xFFFFu, 0x7FFFFu),
                                           std::make_tuple(wg::Format::W37, 4660u, 300000u)),
                         format_case_name);

// Each value is the first that no longer fits its field: 256 needs a ninth bit, 65536 a
// seventeenth, 1 << 19 a twentieth and 4096 a thirteenth. Cut off silently, each would be sent as
// 0.
TEST(WiegandFormat, FieldsTooWideAreRefused) {
    EXPECT_THROW(wg::encode({wg::Format::H10301, 256, 0}), std::invalid_argument);
    EXPECT_THROW(wg::encode({wg::Format::H10301, 0, 65536}), std::invalid_argument);
    EXPECT_THROW(wg::encode({wg::Format::W37, 0, 1u << 19}), std::invalid_argument);
    EXPECT_THROW(wg::encode({wg::Format::W35, 4096, 0}), std::invalid_argument);
}

class ReaderTest : public TerminalTest {
  protected:
    // The base class goes first because reader() and gpio() both work through its terminal.
    void SetUp() override {
        TerminalTest::SetUp();
        reader();  // plugged in at power-on: both lines high
        EXPECT_EQ(gpio().level(WiegandReader::kData0), 1);
        EXPECT_EQ(gpio().level(WiegandReader::kData1), 1);
    }
    WiegandReader &reader() { return t().board().wiegand_reader(); }
    sim::Gpio &gpio() { return t().soc().gpio; }
    // Level changes of a line after power-on.
    std::vector<sim::LevelChange> changes(sim::PinId pin) {
        // Changes at time 0 come from plugging the reader in. Without them, index 0 is the fall of
        // the first pulse.
        std::vector<sim::LevelChange> out;
        for (const auto &c : gpio().history(pin))
            if (c.time > 0) out.push_back(c);
        return out;
    }
    // The lines idle high, so each pulse gives one fall, and its time is the start of the bit.
    std::vector<sim::Time> falls(sim::PinId pin) {
        std::vector<sim::Time> out;
        for (const auto &c : changes(pin))
            if (c.level == 0) out.push_back(c.time);
        return out;
    }
};

TEST_F(ReaderTest, EachBitIsOneLowPulseOnItsLineAtTheBitInterval) {
    const sim::Time start = milliseconds(5);
    const sim::Time end = reader().send("0110", start);
    // send() returns the end of the last pulse, not of its interval: four bits have three
    // intervals between them, so 5 ms + 6 ms + 50 us = 11.05 ms.
    EXPECT_EQ(end, start + 3 * milliseconds(2) + microseconds(50));
    t().run_for(milliseconds(20));
    const auto d0 = changes(WiegandReader::kData0);
    const auto d1 = changes(WiegandReader::kData1);
    // A fall and a rise per pulse.
    ASSERT_EQ(d0.size(), 4u);
    // In "0110" bits 1 and 4 go to Data0 and bits 2 and 3 to Data1, two pulses a line. Even
    // indexes are falls, odd ones rises.
    ASSERT_EQ(d1.size(), 4u);
    EXPECT_EQ(d0[0].time, start);
    EXPECT_EQ(d0[0].level, 0);
    EXPECT_EQ(d0[1].time, start + microseconds(50));
    EXPECT_EQ(d0[1].level, 1);
    EXPECT_EQ(d1[0].time, start + milliseconds(2));
    EXPECT_EQ(d1[2].time, start + milliseconds(4));
    EXPECT_EQ(d0[2].time, start + milliseconds(6));
    EXPECT_EQ(gpio().level(WiegandReader::kData0), 1);
    EXPECT_EQ(gpio().level(WiegandReader::kData1), 1);
}

TEST_F(ReaderTest, TimingIsSettableAndCardsAreSentWithTheirParity) {
    reader().set_pulse_width(microseconds(100));
    reader().set_bit_interval(milliseconds(1));
    reader().present({wg::Format::H10301, 1, 1}, milliseconds(1));
    t().run_for(milliseconds(40));
    std::string seen;
    auto f0 = falls(WiegandReader::kData0), f1 = falls(WiegandReader::kData1);
    // 26 bits at 1 ms from 1 ms on fall at 1, 2, ... 26 ms, so the loop looks at 26 slots and
    // stops before 27.
    for (sim::Time at = milliseconds(1); at < milliseconds(27); at += milliseconds(1)) {
        const bool zero = std::find(f0.begin(), f0.end(), at) != f0.end();
        const bool one = std::find(f1.begin(), f1.end(), at) != f1.end();
        // Exactly one line must fall in a slot. Both would be a clash and neither a lost bit, and
        // in both cases the two flags are equal.
        ASSERT_NE(zero, one) << "at " << at;
        seen.push_back(one ? '1' : '0');
    }
    EXPECT_EQ(seen, "10000000100000000000000010");
    const auto h = changes(WiegandReader::kData1);
    ASSERT_GE(h.size(), 2u);
    EXPECT_EQ(h[1].time - h[0].time, microseconds(100));
}

// Not a fixture test, because each run needs a terminal of its own with a chosen seed.
TEST(WiegandReaderJitter, MovesEachPulseWithinItsBoundsAndRepeatsWithTheSeed) {
    auto run = [](std::uint64_t seed) {
        sim::Terminal::Options o;
        o.seed = seed;
        sim::Terminal term(o);
        auto &r = term.board().wiegand_reader();
        r.set_jitter(microseconds(300), term.rng());
        // With zeros alone all 40 pulses are on Data0, so one line's history has them in order.
        // The last is due at 1 + 39 * 2 = 79 ms, inside the 100 ms run.
        r.send(std::string(40, '0'), milliseconds(1));
        term.run_for(milliseconds(100));
        EXPECT_THAT(term.errors(), ::testing::IsEmpty());
        std::vector<sim::Time> f;
        for (const auto &c : term.soc().gpio.history(WiegandReader::kData0))
            if (c.level == 0 && c.time > 0) f.push_back(c.time);
        return f;
    };
    const auto a = run(7), b = run(7), c = run(8);
    ASSERT_EQ(a.size(), 40u);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // The bound alone would also hold if the jitter did nothing, so at least one pulse must be off
    // its nominal time.
    bool moved = false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const sim::Time nominal = milliseconds(1) + static_cast<sim::Time>(i) * milliseconds(2);
        EXPECT_LE(std::llabs(a[i] - nominal), microseconds(300));
        moved = moved || a[i] != nominal;
    }
    EXPECT_TRUE(moved);
}

// At the 2 ms interval, two neighbouring pulses that each move 1 ms towards the other would meet.
// set_jitter() takes the value; it is send() that refuses.
TEST(WiegandReaderJitter, TooLargeForTheIntervalIsRefused) {
    sim::Terminal term;
    auto &r = term.board().wiegand_reader();
    r.set_jitter(milliseconds(1), term.rng());
    EXPECT_THROW(r.send("01"), std::invalid_argument);
}

TEST_F(ReaderTest, RisingEdgesLatchEintpendOnlyWithTheRisingTrigger) {
    // EINT17 and EINT18 on rising edges, as the module sets them.
    gpio().set_trigger(17, 4);
    gpio().set_trigger(18, 4);
    // Whatever the reset's low-level triggers latched before.
    t().soc().bus.write(0xF60000A8u, 0x60000u);
    // Bits 17 and 18 make up the mask 0x60000. They must start clear, or the checks below could
    // see an old latch.
    ASSERT_EQ(gpio().eint_pending() & 0x60000u, 0u);
    reader().set_pulse_width(microseconds(50));
    reader().send("0", milliseconds(1));
    // Stops 10 us into the 50 us pulse, when the line has fallen but not yet risen.
    t().run_for(milliseconds(1) + microseconds(10));
    EXPECT_EQ(gpio().eint_pending() & 0x60000u, 0u) << "the fall must not latch";
    // Now at 1.060 ms, past the rise at 1.050 ms. Data0 latches bit 17 (0x20000) and leaves bit 18
    // alone.
    t().run_for(microseconds(50));
    EXPECT_EQ(gpio().eint_pending() & 0x60000u, 0x20000u);
    EXPECT_TRUE(t().soc().intc.pending(5));
    // Writing a 1 clears that bit, which leaves the mask empty for the glitch on the other line.
    t().soc().bus.write(0xF60000A8u, 0x20000u);
    EXPECT_EQ(gpio().eint_pending() & 0x60000u, 0u);
    // The glitch rises 6 us from now, within the 10 us run. Even a 1 us pulse has a rising edge,
    // so it latches bit 18 (0x40000).
    reader().glitch(1, t().now() + microseconds(5), microseconds(1));
    t().run_for(microseconds(10));
    EXPECT_EQ(gpio().eint_pending() & 0x60000u, 0x40000u);
}

TEST_F(ReaderTest, GlitchIsAShortExtraPulse) {
    reader().glitch(0, milliseconds(1), microseconds(2));
    t().run_for(milliseconds(2));
    const auto h = changes(WiegandReader::kData0);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].time, milliseconds(1));
    EXPECT_EQ(h[1].time, milliseconds(1) + microseconds(2));
}

TEST_F(ReaderTest, ASecondFrameQueuesBehindTheFirst) {
    reader().set_frame_gap(milliseconds(100));
    const sim::Time end1 = reader().send("01");
    reader().send("1");
    t().run_for(milliseconds(200));
    const auto f1 = falls(WiegandReader::kData1);
    ASSERT_EQ(f1.size(), 2u);
    // The first fall on Data1 is the 1 of "01", the second the whole second frame. The gap counts
    // from the end of the first frame's last pulse.
    EXPECT_EQ(f1[1], end1 + milliseconds(100));
}

}  // namespace
