// The intercom time base: the timer-2 tick steps it by TCNTB2, it wraps
// through 0, and spacings taken across the wrap stay exact; after a bell the
// reload stays 227 and the time base keeps its unit.
#include <string>

#include "board/wiegand_reader.h"
#include "intercom/intercom_fixture.h"

namespace {

using namespace tz2test;
using sim::Time;
namespace wg = sim::wiegand;

class TimeBaseTest : public IntercomTest {
  protected:
    unsigned short &time_base() { return module_global<unsigned short>("itc_timer_count"); }
    std::uint32_t tcnto2() { return t().soc().bus.read(0xF100002Cu); }
    // A count-resolution reading, as the intercom receiver takes it.
    unsigned short reading() { return static_cast<unsigned short>(time_base() + tcnto2()); }
    Time period_start() { return t().soc().pwm.period_start(2); }
};

TEST_F(TimeBaseTest, EachTickSubtractsTheReload) {
    const auto ticks = t().kernel().irq_line(12).count;
    ASSERT_GT(ticks, 0u);
    // From 0 at load, one step of 180 per tick so far.
    EXPECT_EQ(time_base(), static_cast<unsigned short>(0 - 180 * ticks));
    const Time from = t().now();
    t().run_for(milliseconds(100));
    const auto more = t().kernel().irq_line(12).count - ticks;
    EXPECT_EQ(static_cast<std::int64_t>(more),
              tb->ticks_between(from, t().now()));  // 215 or 216 in 100 ms
    EXPECT_NEAR(static_cast<double>(more), 100e6 / 463360.0, 1.0);
    EXPECT_EQ(time_base(), static_cast<unsigned short>(0 - 180 * (ticks + more)));
}

// A reading in the middle of a period and one in the next: 91 counts to the
// reload and 40 after it, one of which the reload swallows, make 130.
TEST_F(TimeBaseTest, WrapsThroughZeroAndSpacingsAcrossTheWrapStayExact) {
    struct Seen {
        unsigned short before, after, time_base;
        std::int64_t predicted;
    };
    auto across_a_tick = [&](unsigned short value) {
        t().run_for(period_start() + tb->tick() + 90 * tb->count() + tb->count() / 2 - t().now());
        time_base() = value;
        const Time a = t().now();
        Seen s{reading(), 0, 0, 0};
        t().run_for(period_start() + tb->tick() + 40 * tb->count() + tb->count() / 2 - t().now());
        s.after = reading();
        s.time_base = time_base();
        s.predicted = tb->units_between(a, t().now());
        return s;
    };
    // The time base itself wraps: 100 stepped by 180.
    const Seen tick = across_a_tick(100);
    EXPECT_EQ(tick.time_base, 100 - 180 + 65536);
    EXPECT_EQ(static_cast<unsigned short>(tick.before - tick.after), 130);
    EXPECT_EQ(tick.predicted, 130);
    // The count-resolution reading wraps: 65500 + 90 is 54, and 130 later it is 65460.
    const Seen count = across_a_tick(65500);
    EXPECT_EQ(count.before, 54);
    EXPECT_EQ(count.after, 65460);
    EXPECT_EQ(static_cast<unsigned short>(count.before - count.after), 130);
}

// Spacings measured by the two receivers across the wrap.
TEST_F(TimeBaseTest, BothReceiversMeasureAcrossTheWrap) {
    // Wiegand input, at tick resolution: two edges three ticks apart, with
    // the time base going through 0 between them: 540 counts, a bit.
    t().board().wiegand_reader();
    ASSERT_EQ(app->write("E"), 1);
    const Time tick = tb->next_tick(t().now() + milliseconds(1));
    t().run_for(tick + microseconds(20) - t().now());
    time_base() = 200;
    auto &reader = t().board().wiegand_reader();
    reader.set_bit_interval(3 * tb->tick());
    reader.send("01", tick + microseconds(100) - reader.pulse_width());
    ASSERT_EQ(
        tb->ticks_between(tick + microseconds(100), tick + microseconds(100) + 3 * tb->tick()), 3);
    auto frame = app->read(64, milliseconds(200));
    EXPECT_EQ(frame, "[_+]");
    EXPECT_EQ(app->read(64, milliseconds(1)), std::string(1, '\0'));

    // The intercom receiver, at count resolution: a restart, a low level,
    // then a high level of 175 units (a 1) with the time base going through
    // 0 inside it.
    std::vector<Units> levels = {{0, 300}, {1, 1600}, {0, 200}, {1, 175, true}, {0, 300}};
    std::vector<Time> edges;
    for (;; levels[2].units += 50) {
        edges = plan(levels, t().now() + milliseconds(1));
        if (tb->ticks_between(edges[3], edges[4]) == 1) break;
    }
    const Time wrap = tb->next_tick(edges[3]);
    const std::int64_t n = tb->ticks_between(t().now(), wrap);
    ASSERT_LT(n, 360);
    time_base() =
        static_cast<unsigned short>(180 * (n - 1) + 90);  // 90 before that tick, 65446 after
    send_planned(levels, edges);
    t().run_for(wrap - t().now() - microseconds(1));
    EXPECT_EQ(time_base(), 90);
    t().run_for(edges[4] - t().now() + microseconds(10));
    EXPECT_EQ(time_base(), 65446);
    EXPECT_EQ(var("itc_databit"), 1);
    EXPECT_EQ(var("_id"), 2);
}

// After a bell the reload stays 227: ticks come less often and the time base
// falls by 227 a tick, so it still counts timer-2 counts and the thresholds
// keep their meaning.
TEST_F(TimeBaseTest, AfterABellTheReloadIs227AndTheUnitIsKept) {
    ASSERT_EQ(app->write("!"), 1);
    ASSERT_TRUE(t().run_until([&] { return var("itcbell_status") == 0; }, seconds(3)));
    EXPECT_EQ(t().soc().bus.read(0xF1000024u), 227u);
    t().run_for(milliseconds(1));
    tb = std::make_unique<Timer2Clock>(t());
    ASSERT_EQ(tb->reload(), 227u);
    EXPECT_EQ(tb->tick(), microseconds(583) + nanoseconds(680));

    const auto ticks = t().kernel().irq_line(12).count;
    const unsigned short before = time_base();
    const Time from = t().now();
    t().run_for(milliseconds(100));
    const auto n = t().kernel().irq_line(12).count - ticks;
    EXPECT_EQ(static_cast<std::int64_t>(n),
              tb->ticks_between(from, t().now()));  // 171 or 172 in 100 ms
    EXPECT_NEAR(static_cast<double>(n), 100e6 / 583680.0, 1.0);
    EXPECT_EQ(static_cast<unsigned short>(before - time_base()),
              static_cast<unsigned short>(227 * n));

    // Wiegand input: 15000 counts of quiet are now 67 ticks (15209), not 66 (14982).
    t().board().wiegand_reader();
    ASSERT_EQ(app->write("E"), 1);
    auto &reader = t().board().wiegand_reader();
    const std::string bits = wg::encode({wg::Format::H10301, 77, 7777});
    const Time start = t().now() + milliseconds(1);
    reader.send(bits, start);
    const Time last =
        start + static_cast<Time>(bits.size() - 1) * reader.bit_interval() + reader.pulse_width();
    const Time over = tb->next_tick(last) + 66 * tb->tick();
    auto frame = app->read(64, milliseconds(200));
    EXPECT_EQ(frame, "[" + wg::as_text(bits) + "]");
    EXPECT_GE(t().now(), over);
    EXPECT_LT(t().now(), over + milliseconds(10) + microseconds(50));
    EXPECT_EQ(app->read(64, milliseconds(1)), std::string(1, '\0'));

    // The intercom receiver: 180 units is still a 1 and 181 a 0.
    CallUnits c;
    c.one = {200, 180, true};
    EXPECT_EQ(events_until(send_call(1, 7, c)), "I");
    c.one = {200, 181, true};
    EXPECT_EQ(events_until(send_call(1, 7, c)), "");
    EXPECT_EQ(var("id"), 0);
}

}  // namespace
