// The intercom ID receiver end to end: a caller on GPF2, the module's edge
// handler and tasklet, and a process reading the device node. Level lengths
// are given in time-base units (count-resolution readings), so a test can
// sit exactly on a threshold.
#include <string>
#include <tuple>
#include <vector>

#include "intercom/intercom_fixture.h"

namespace {

using namespace tz2test;
using sim::Time;

// No probe is needed: the receiver's tests run on the ARM object too
// (TZ2_CPU=arm).
class ReceiverTest : public IntercomTest {
  protected:
    sim::Terminal::Options options() override { return sim::Terminal::Options::from_environment(); }
};

TEST_F(ReceiverTest, SevenEqualFramesConfirmIdOne) {
    const Time six = send_call(1, 6);
    EXPECT_EQ(events_until(six), "");
    EXPECT_EQ(var("nid"), 5);
    const Time seventh = send_call(1, 1);
    EXPECT_EQ(events_until(seventh), "I");
    EXPECT_EQ(var("id"), 1);
    EXPECT_EQ(var("prev_id"), 2);  // as assembled: the first pulse is bit 1
    EXPECT_EQ(var("nid"), 0);
}

TEST_F(ReceiverTest, TheThirteenthAndNineteenthFramesConfirmAgain) {
    // The reader takes each "I" as it comes; note when.
    std::vector<Time> at;
    const Time last = send_call(1, 20);
    while (t().now() < last + milliseconds(30))
        if (auto r = app->read(16, last + milliseconds(30) - t().now())) {
            EXPECT_EQ(*r, "I");
            at.push_back(t().now());
        }
    ASSERT_EQ(at.size(), 3u);
    // Each confirmation comes six frames after the one before.
    const Time frame = (at[2] - at[0]) / 12;
    EXPECT_NEAR(static_cast<double>(at[1] - at[0]), 6.0 * frame, frame / 4.0);
}

TEST_F(ReceiverTest, TheCountCarriesAcrossBursts) {
    const Time first = send_call(1, 4);
    EXPECT_EQ(events_until(first), "");
    t().run_for(milliseconds(200));  // the line rests high
    EXPECT_EQ(var("nid"), 3);
    const Time second = send_call(1, 3);
    EXPECT_EQ(events_until(second), "I");
    EXPECT_EQ(t().log_count("itc_databit cleared\r\n"), 0u);
}

TEST_F(ReceiverTest, AFirstAllZeroFrameCountsAsARepetition) {
    // prev_id starts at 0: five frames of 0 are five repetitions; five of
    // another ID only four.
    const Time zeros = send_call(0, 5);
    events_until(zeros);
    EXPECT_EQ(var("nid"), 5);
    const Time sixth = send_call(0, 1);
    EXPECT_EQ(events_until(sixth), "");  // confirmed, but 0 is not a call
    EXPECT_EQ(var("nid"), 0);
    EXPECT_EQ(var("id"), 0);
    const Time twos = send_call(2, 5);
    events_until(twos);
    EXPECT_EQ(var("nid"), 4);
}

TEST_F(ReceiverTest, AnIdOtherThanOneIsConfirmedWithoutAnEvent) {
    const Time last = send_call(0x5A3, 7);
    EXPECT_EQ(events_until(last), "");
    EXPECT_EQ(var("id"), 0x5A3);
    EXPECT_EQ(var("nid"), 0);
}

struct ThresholdCase {
    const char *name;
    CallUnits call;
    bool call_reported;
    int prev_id;        // the last frame as assembled
    std::size_t stale;  // "itc_databit cleared" lines at the end
};

void PrintTo(const ThresholdCase &c, std::ostream *os) { *os << c.name; }

class Thresholds : public ReceiverTest, public ::testing::WithParamInterface<ThresholdCase> {};

TEST_P(Thresholds, EachBoundLandsOnItsSide) {
    const ThresholdCase &c = GetParam();
    const Time last = send_call(1, 7, c.call);
    const std::string events = events_until(last);
    EXPECT_EQ(events, c.call_reported ? "I" : "");
    EXPECT_EQ(var("prev_id"), c.prev_id);
    t().run_for(milliseconds(200));  // more quiet than the time base measures
    EXPECT_EQ(t().log_count("itc_databit cleared\r\n"), c.stale);
}

CallUnits one_high(std::int64_t u) {
    CallUnits c;
    c.one = {200, u, true};
    return c;
}
CallUnits zero_high(std::int64_t u) {
    CallUnits c;
    c.zero = {200, u, true};
    return c;
}

INSTANTIATE_TEST_SUITE_P(Intercom, Thresholds,
                         ::testing::Values(
                             // 51 to 180 is a 1; 50 and less is ignored, 181 to 1500 a 0.
                             ThresholdCase{"OneAt51", one_high(51), true, 2, 0},
                             ThresholdCase{"IgnoredAt50", one_high(50), false, 0, 0},
                             ThresholdCase{"OneAt180", one_high(180), true, 2, 0},
                             ThresholdCase{"ZeroAt181", one_high(181), false, 0, 0},
                             ThresholdCase{"ZeroAt1500", zero_high(1500), true, 2, 0},
                             // Above 1500 every 0 bit restarts the frame: none completes, and the
                             // last one is left open when the line goes quiet.
                             ThresholdCase{"RestartAt1501", zero_high(1501), false, 0, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ReceiverTest, AnIgnoredHighLevelStillCountsItsPosition) {
    // ID 3 with its first pulse too short: bit 0 stays clear and the second
    // pulse still lands in bit 1, so the ID reads 2. Had the short pulse not
    // counted its position, the second pulse would read as ID 1.
    std::vector<Units> levels = frames(3, 7);
    for (std::size_t f = 0; f < 7; ++f) levels[f * 26 + 1] = {1, 30, true};
    const Time last = send(levels, t().now() + milliseconds(1));
    EXPECT_EQ(events_until(last), "");
    EXPECT_EQ(var("id"), 2);
    EXPECT_EQ(var("prev_id"), 4);
}

// Raw levels after a restart (a high level of 1600 units), so that a frame is
// in progress with no position counted: a low level of `low` units, whose end
// (an edge to high) counts a position only if the interval measures above 50,
// then a high level of `high` units, whose end decodes it (51 to 180: bit 0
// set; above 1500: a restart). Levels over 65535 units measure modulo 65536.
struct RawLevelCase {
    const char *name;
    std::int64_t low;
    std::int64_t high;
    int databit;          // itc_databit at the end
    int raw_id;           // _id at the end
    bool restarted_last;  // the last edge restarted the frame
};

void PrintTo(const RawLevelCase &c, std::ostream *os) { *os << c.name; }

class RawLevels : public ReceiverTest, public ::testing::WithParamInterface<RawLevelCase> {};

TEST_P(RawLevels, CountAndDecodeByTheirLengthModulo65536) {
    const RawLevelCase &c = GetParam();
    const Time last = send({{0, 300}, {1, 1600}, {0, c.low, true}, {1, c.high, true}, {0, 300}},
                           t().now() + milliseconds(1));
    t().run_for(last - t().now() + microseconds(10));
    EXPECT_EQ(var("itc_data_incoming"), 1);
    EXPECT_EQ(var("itc_databit"), c.databit);
    EXPECT_EQ(var("_id"), c.raw_id);
    const auto fall = module_global<unsigned short>("time_data_fall");
    const auto edge = module_global<unsigned short>("itc_transition_time");
    EXPECT_EQ(fall == edge, c.restarted_last);
}

constexpr std::int64_t k64K = 65536;

INSTANTIATE_TEST_SUITE_P(
    Intercom, RawLevels,
    ::testing::Values(RawLevelCase{"LowOf50IsNoPosition", 50, 300, 0, 0, false},
                      RawLevelCase{"LowOf51IsAPosition", 51, 300, 1, 0, false},
                      RawLevelCase{"LowOf64KPlus30IsNoPosition", k64K + 30, 300, 0, 0, false},
                      RawLevelCase{"LowOf64KPlus51IsAPosition", k64K + 51, 300, 1, 0, false},
                      RawLevelCase{"LowJustUnder64KIsAPosition", k64K - 100, 300, 1, 0, false},
                      RawLevelCase{"HighOf64KPlus100IsAOne", k64K + 30, k64K + 100, 0, 1, false},
                      RawLevelCase{"HighOf64KPlus40IsIgnored", k64K + 30, k64K + 40, 0, 0, false},
                      RawLevelCase{"HighOf64KPlus1600Restarts", k64K + 30, k64K + 1600, 0, 0,
                                   true}),
    [](const auto &info) { return std::string(info.param.name); });

// Stale frames: a frame cut off by a quiet line is abandoned once the line
// has been quiet longer than the time base can measure (more than 65535
// units), so the next call decodes from its own start.
TEST_F(ReceiverTest, ACutOffFrameDoesNotSwallowTheNextCall) {
    // Five positions of a frame, then the line stays low for 70000 units
    // (179 ms) and goes back to idle high 1000 units before the call starts:
    // without the abandon, the return to high would count a sixth position
    // and the call's start edge would end a 0 bit of that stale frame.
    std::vector<Units> cut = frames(0x1F, 1);
    cut.resize(10);  // the start edge and five pulses
    cut.push_back({0, 70000});
    cut.push_back({1, 1000, true});
    std::vector<Units> all = cut;
    const std::vector<Units> call = frames(1, 7);
    all.insert(all.end(), call.begin(), call.end());
    const Time last = send(all, t().now() + milliseconds(1));
    EXPECT_EQ(events_until(last), "I");
    EXPECT_EQ(t().log_count("itc_databit cleared\r\n"), 1u);
    EXPECT_EQ(var("id"), 1);
}

// The alphabet bounds only the high levels: a caller may hold its lows long.
TEST_F(ReceiverTest, LowLevelsOfSixMillisecondsStillConfirmTheId) {
    CallUnits slow;
    slow.one.low = slow.zero.low = slow.end.low = 2344;  // 6 ms
    const Time last = send_call(1, 7, slow);
    EXPECT_EQ(events_until(last), "I");
    EXPECT_EQ(var("id"), 1);
    EXPECT_EQ(t().log_count("itc_databit cleared\r\n"), 0u);
}

struct QuietCase {
    const char *name;
    std::int64_t quiet;  // units of low level after three positions
    bool abandoned;
};

void PrintTo(const QuietCase &c, std::ostream *os) { *os << c.name; }

class QuietLine : public ReceiverTest, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(QuietLine, AHalfFrameIsAbandonedJustBeforeItsIntervalWraps) {
    std::vector<Units> levels = frames(0x1F, 1);
    levels.resize(6);  // the start edge and three pulses of 100 units
    levels.push_back({0, GetParam().quiet, true});
    levels.push_back({1, 300});
    const Time last = send(levels, t().now() + milliseconds(1));
    t().run_for(last - t().now() - microseconds(100));  // just before the end of the quiet
    EXPECT_EQ(var("itc_databit"), GetParam().abandoned ? 0 : 3);
    EXPECT_EQ(var("itc_data_incoming"), GetParam().abandoned ? 0 : 1);
    EXPECT_EQ(t().log_count("itc_databit cleared\r\n"), GetParam().abandoned ? 1u : 0u);
}

// The interval that must not wrap runs from the last pulse's leading edge,
// 100 units before the quiet starts; the frame goes some 500 to 700 units
// before the wrap (a margin, and the tick's look-ahead of one step).
INSTANTIATE_TEST_SUITE_P(Intercom, QuietLine,
                         ::testing::Values(QuietCase{"WellBeforeTheWrapKeepsIt", 64500, false},
                                           QuietCase{"CloseToTheWrapAbandonsIt", 65200, true},
                                           QuietCase{"JustPastTheWrapAbandonsIt", 65500, true},
                                           QuietCase{"LongPastItAbandonsIt", 65900, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The next call `gap` after a frame that was cut off with the line high, or
// after a whole call of another ID (a tenth of a millisecond per step):
// however the gap falls against the wrap of the 16-bit interval (65536
// units, 168.7 ms), the call is read whole. Until close to the wrap the
// call's first edge restarts a cut frame; from there on the tick has
// abandoned it. A frame that starts after a rest measures its first
// position from its start.
enum class Before { CutOffFrame, WholeCall };

class CallAfterARest : public ReceiverTest,
                       public ::testing::WithParamInterface<std::tuple<Before, int>> {};

TEST_P(CallAfterARest, IsReadWhole) {
    const auto [before, tenths] = GetParam();
    const Time gap = microseconds(100) * tenths;
    std::vector<Units> levels;
    if (before == Before::CutOffFrame) {
        levels = frames(0x1F, 1);
        levels.resize(10);  // the start edge and five pulses
    } else {
        levels = frames(0x5A3, 7);
    }
    // The last level is a pulse: the gap runs from its leading edge.
    levels.back().units = gap * tb->reload() / ((tb->reload() + 1) * tb->count());
    const std::vector<Units> call = frames(1, 7);
    levels.insert(levels.end(), call.begin(), call.end());
    const Time last = send(levels, t().now() + milliseconds(1));
    EXPECT_EQ(events_until(last), "I");
    EXPECT_EQ(var("id"), 1);
    const std::size_t cleared = t().log_count("itc_databit cleared\r\n");
    if (before == Before::WholeCall || gap <= milliseconds(167)) {
        EXPECT_EQ(cleared, 0u);
    } else if (gap >= milliseconds(168)) {
        EXPECT_EQ(cleared, 1u);
    }
}

// Timer 2 can reload while an edge waits for its handler, which runs first:
// that edge's reading must still take the reloaded tick, or its level reads
// a tick long and every frame after it is misaligned. Calls started at these
// times (in 0.1 ms from power-on) met that on one edge; the others are their
// neighbours.
class CallAtATickPhase : public ReceiverTest, public ::testing::WithParamInterface<int> {};

TEST_P(CallAtATickPhase, IsRead) {
    t().run_for(microseconds(100) * GetParam() - t().now());
    const Time last = line().send_id(1, 7);
    EXPECT_EQ(events_until(last), "I");
    EXPECT_EQ(var("id"), 1);
}

INSTANTIATE_TEST_SUITE_P(Intercom, CallAtATickPhase,
                         ::testing::Values(2415, 2420, 2425, 2725, 4700, 5005, 6240, 7285, 10795,
                                           10800, 10805, 11105, 19180, 19485),
                         [](const auto &info) {
                             return "At" + std::to_string(info.param / 10) + "_" +
                                    std::to_string(info.param % 10) + "ms";
                         });

INSTANTIATE_TEST_SUITE_P(Intercom, CallAfterARest,
                         ::testing::Combine(::testing::Values(Before::CutOffFrame,
                                                              Before::WholeCall),
                                            ::testing::Range(1660, 1711)),
                         [](const auto &info) {
                             const int g = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param) == Before::CutOffFrame
                                                    ? "CutOff"
                                                    : "Call") +
                                    "_Gap" + std::to_string(g / 10) + "_" +
                                    std::to_string(g % 10) + "ms";
                         });

}  // namespace
