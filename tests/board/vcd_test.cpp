// The VCD reader and the replay of a recording onto input lines.
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "board/line_replay.h"
#include "support/fixture.h"
#include "vcd.h"

namespace {

using namespace tz2test;

// Shared by the parser and replay tests. In microseconds, A is 1 at 0, 0 at 5, 1 at 7 and x at 9;
// B is 0 at 0, 1 at 7 and 1 again at 12, the last written as a one-bit vector.
const char *kSmall = R"($date today $end
$version hand-written $end
$timescale 1 us $end
$scope module top $end
$scope module port $end
$var wire 1 ! A $end
$var wire 1 # B $end
$var wire 4 % BUS $end
$upscope $end
$upscope $end
$enddefinitions $end
$dumpvars
1!
0#
b0000 %
$end
#5
0! b0101 %
#7
1# 1!
#9
x!
#12
b1 #
)";

TEST(Vcd, ReadsTimescaleSignalsAndScalarChanges) {
    std::string err;
    auto vcd = sim::Vcd::parse(kSmall, &err);
    ASSERT_TRUE(vcd.has_value()) << err;
    // One microsecond is 1,000,000 ps.
    EXPECT_EQ(vcd->timescale_ps, 1000000);
    ASSERT_EQ(vcd->signals.size(), 3u);
    EXPECT_EQ(vcd->signals[0].name, "A");
    EXPECT_EQ(vcd->signals[0].scope, "top.port");
    EXPECT_EQ(vcd->signals[2].width, 4u);
    // A signal is found by its bare name or its full scope path, and the result is its index in
    // order of declaration.
    EXPECT_EQ(vcd->find("B"), 1u);
    EXPECT_EQ(vcd->find("top.port.A"), 0u);
    EXPECT_FALSE(vcd->find("C").has_value());
    const auto a = vcd->changes_of(0);
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[0].time, 0);
    EXPECT_EQ(a[0].value, '1');
    EXPECT_EQ(a[1].time, microseconds(5));
    EXPECT_EQ(a[1].value, '0');
    EXPECT_EQ(a[3].value, 'x');
    const auto b = vcd->changes_of(1);
    // The parser keeps a repeated value: B's second 1 is in the list, though the replay test below
    // expects no edge from it.
    ASSERT_EQ(b.size(), 3u);  // one-bit vectors count as scalars
    EXPECT_EQ(b[2].time, microseconds(12));
    EXPECT_EQ(b[2].value, '1');
    // The four-bit bus is listed as a signal, but its values are not kept as scalar changes.
    EXPECT_TRUE(vcd->changes_of(2).empty());
    EXPECT_EQ(vcd->end, microseconds(12));
}

TEST(Vcd, MalformedDumpsAreRefusedWithAReason) {
    // The texts cover timescales that are not 1, 10 or 100 of a unit, a timescale after changes
    // have begun, an undeclared identifier, time running backwards, a change before the
    // definitions end, an unknown value and an unclosed section.
    const char *bad[] = {
        "$timescale 3 us $end $enddefinitions $end",
        "$timescale 1077777777777777777 us $end $enddefinitions $end",  // no overflow on the way
        "$timescale 1000 us $end $enddefinitions $end",
        "$var wire 1 ! A $end $enddefinitions $end #10 1! $timescale 1 ps $end #11 0!",
        "$var wire 1 ! A $end $enddefinitions $end 1?",
        "$var wire 1 ! A $end $enddefinitions $end #5 #4",
        "$var wire 1 ! A $end 1!",
        "$var wire 1 ! A $end $enddefinitions $end #1 q!",
        "$comment never ends",
    };
    for (const char *text : bad) {
        // Fresh for each text, so a reason left by the previous one cannot satisfy the check.
        std::string err;
        EXPECT_FALSE(sim::Vcd::parse(text, &err).has_value()) << text;
        EXPECT_FALSE(err.empty()) << text;
    }
}

// Time stamps at and past the 64-bit count of nanoseconds: the last one
// reads, anything past it is refused at its line and column.
struct StampCase {
    const char *timescale;
    const char *stamp;
    std::optional<sim::Time> end;  // none: refused
};

class VcdStamps : public ::testing::TestWithParam<StampCase> {};

TEST_P(VcdStamps, ReadOrRefusedWithLineAndColumn) {
    // The stamp under test stands on the fifth line after two spaces, which is where the 5:3 in
    // the expected error comes from.
    const std::string text = std::string("$timescale ") + GetParam().timescale +
                             " $end\n$var wire 1 ! A $end\n$enddefinitions $end\n#0 1!\n  " +
                             GetParam().stamp + " 0!\n";
    std::string err;
    auto vcd = sim::Vcd::parse(text, &err);
    if (GetParam().end) {
        ASSERT_TRUE(vcd.has_value()) << err;
        EXPECT_EQ(vcd->end, *GetParam().end);
    } else {
        EXPECT_FALSE(vcd.has_value());
        EXPECT_THAT(err, ::testing::StartsWith("5:3: time stamp '" + std::string(GetParam().stamp)));
    }
}

// The limit is 9223372036854775807 ns. In units of 100 s, 92233720 gives 9223372000 s and fits,
// while one more gives 9223372100 s and does not. In units of 10 us, 922337203685478 ends at
// ...780000 ns, just past the limit. Picoseconds are divided by 1000 and rounded down, so the
// largest stamp still reads.
INSTANTIATE_TEST_SUITE_P(
    Range, VcdStamps,
    ::testing::Values(StampCase{"1 ns", "#9223372036854775807", INT64_MAX},
                      StampCase{"1 ns", "#9223372036854775808", std::nullopt},
                      StampCase{"1 ns", "#99999999999999999999", std::nullopt},
                      StampCase{"100 s", "#92233720", sim::seconds(9223372000)},
                      StampCase{"100 s", "#92233721", std::nullopt},
                      StampCase{"10 us", "#922337203685478", std::nullopt},
                      StampCase{"1 ps", "#9223372036854775807", 9223372036854775}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

TEST(Vcd, LoadNamesTheFileAndRefusesOneTooLargeToReplay) {
    const std::string dir = ::testing::TempDir();
    const std::string bad = dir + "/vcd_test_bad.vcd";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // load. The bad stamp begins its third line.
    std::ofstream(bad) << "$enddefinitions $end\n#1\n#x\n";
    std::string err;
    EXPECT_FALSE(sim::Vcd::load(bad, &err).has_value());
    EXPECT_EQ(err, bad + ":3:1: bad time stamp '#x'");

    const std::string big = dir + "/vcd_test_big.vcd";
    {
        // The inner scope closes the stream before the file is resized.
        std::ofstream f(big);
        f << "$enddefinitions $end\n";
    }
    // One byte over 64 MiB, the smallest size that must be refused.
    std::filesystem::resize_file(big, (std::uintmax_t{64} << 20) + 1);  // sparse: no disk used
    EXPECT_FALSE(sim::Vcd::load(big, &err).has_value());
    EXPECT_THAT(err, ::testing::HasSubstr("more than the 64 MiB a replay reads"));
    std::filesystem::remove(big);
    std::filesystem::remove(bad);
}

// Two frames of 34 bits with one pulse per bit make the 68 pulses counted below, on both lines
// together.
TEST(Vcd, TheReaderCaptureHoldsTwoFramesOfPulses) {
    std::string err;
    auto vcd = sim::Vcd::load(std::string(TZ2_TEST_DATA_DIR) + "/wiegand-34bit-reader.vcd", &err);
    ASSERT_TRUE(vcd.has_value()) << err;
    EXPECT_EQ(vcd->timescale_ps, 10000000);
    // Both names are checked first, because the lookups below dereference the results.
    ASSERT_TRUE(vcd->find("D0") && vcd->find("D1"));
    const auto d0 = vcd->changes_of(*vcd->find("D0"));
    const auto d1 = vcd->changes_of(*vcd->find("D1"));
    // The initial value and a fall and a rise per pulse; 68 pulses in all.
    EXPECT_EQ((d0.size() - 1 + d1.size() - 1) / 2, 68u);
    EXPECT_EQ(d0[1].time, sim::microseconds(622400));
    EXPECT_EQ(vcd->end, sim::microseconds(1638400));
}

class ReplayTest : public TerminalTest {};

TEST_F(ReplayTest, MappedSignalsDriveTheirPinsAtTheRecordedTimes) {
    auto vcd = sim::Vcd::parse(kSmall);
    ASSERT_TRUE(vcd);
    const sim::PinId a = sim::gpe(0), b = sim::gpe(1);  // free pins: they float high
    auto &replay = t().board().line_replay();
    // The six changes counted below are A's four, release included, and B's first two.
    const sim::Time at = milliseconds(1);
    // A goes 1 (no change), 0, 1, released; B 0, 1, and its repeated 1 is no edge.
    EXPECT_EQ(replay.start(*vcd, {{"A", a}, {"top.port.B", b}}, at), 6u);
    t().run_for(milliseconds(2));
    const auto &ha = t().soc().gpio.history(a);
    ASSERT_EQ(ha.size(), 3u);  // power-on 1, then 0 and 1; the release leaves it at 1
    EXPECT_EQ(ha[1].time, at + microseconds(5));
    EXPECT_EQ(ha[1].level, 0);
    EXPECT_EQ(ha[2].time, at + microseconds(7));
    const auto &hb = t().soc().gpio.history(b);
    ASSERT_EQ(hb.size(), 3u);
    // B floats high, so its initial 0 is already an edge at the very start of the replay.
    EXPECT_EQ(hb[1].time, at);
    EXPECT_EQ(hb[1].level, 0);
    EXPECT_EQ(hb[2].time, at + microseconds(7));
    // A signal name missing from the recording throws; it is not skipped.
    EXPECT_THROW(replay.start(*vcd, {{"NOPE", a}}, at), std::invalid_argument);
}

TEST_F(ReplayTest, CancelTakesBackWhatHasNotHappened) {
    auto vcd = sim::Vcd::parse(kSmall);
    ASSERT_TRUE(vcd);
    const sim::PinId a = sim::gpe(0);
    auto &replay = t().board().line_replay();
    replay.start(*vcd, {{"A", a}}, 0);
    // Six microseconds lies between A's fall at 5 and its rise at 7, so cancel has the rise and
    // the release left to take back.
    t().run_for(microseconds(6));
    replay.cancel();
    t().run_for(milliseconds(1));
    const auto &ha = t().soc().gpio.history(a);
    // Only the power-on level and the fall remain; a rise that escaped the cancel would be a third
    // entry.
    ASSERT_EQ(ha.size(), 2u);
    EXPECT_EQ(ha[1].level, 0);
}

}  // namespace
