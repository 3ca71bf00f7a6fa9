// Wiegand input end to end: a card reader on GPG9 and GPG10, the module's
// edge handlers and tasklet, and a process reading the device node.
#include <optional>
#include <string>
#include <tuple>

#include "board/wiegand_reader.h"
#include "support/app.h"
#include "support/fixture.h"
#include "support/timebase.h"
#include "vcd.h"

namespace {

using namespace tz2test;
using sim::Time;
using sim::WiegandReader;
namespace wg = sim::wiegand;

const std::string kDiscarded = "Previous string not read. New data will be discarded\n";
constexpr unsigned kFrameGap = 15000;  // counts of quiet that end a frame

std::string frame_text(const std::string &bits) { return "[" + wg::as_text(bits) + "]"; }

class WiegandInputTest : public ProbeTest {
  protected:
    void SetUp() override {
        ProbeTest::SetUp();
        t().board().wiegand_reader();  // plugged in: the lines idle high
        ASSERT_EQ(t().load(), 0);
        app = std::make_unique<App>(t());
        // The first ticks report the idle input lines (X, Y); take them.
        t().run_for(milliseconds(50));
        while (app->read(16, milliseconds(20))) {
        }
    }
    void TearDown() override {
        app->close();
        ProbeTest::TearDown();
    }
    void command(const std::string &c) { ASSERT_EQ(app->write(c), static_cast<long>(c.size())); }
    WiegandReader &reader() { return t().board().wiegand_reader(); }
    int frame_len() { return module_fn<int()>("probe_frame_len")(); }
    int frame_pos() { return module_fn<int()>("probe_frame_pos")(); }
    unsigned char slot() { return module_fn<unsigned char()>("probe_slot")(); }

    // One frame as a reader sees it: the text, then a read of the byte 0.
    std::optional<std::string> read_frame(Time timeout = seconds(1)) {
        auto text = app->read(512, timeout);
        if (!text) return std::nullopt;
        EXPECT_EQ(app->read(512, milliseconds(1)), std::string(1, '\0'));
        return text;
    }
    // The time of the first I/O tick at or after t.
    Time next_io_tick(Time t0) {
        const sim::PwmTimers &pwm = t().soc().pwm;
        const Time period = pwm.count_period(0) * (pwm.live_count(0) + 1);
        const Time start = pwm.period_start(0);
        return start + ((t0 - start + period - 1) / period) * period;
    }
    // A rising edge of a reader pulse that starts at `start` (its bit k).
    Time rise_of(Time start, std::size_t k) {
        return start + static_cast<Time>(k) * reader().bit_interval() + reader().pulse_width();
    }

    std::unique_ptr<App> app;
};

TEST_F(WiegandInputTest, H10301CardIsReadAsBracketedTextThenTheByteZero) {
    command("E");
    const std::string bits = wg::encode({wg::Format::H10301, 18, 12345});
    reader().send(bits, t().now() + milliseconds(1));
    ASSERT_TRUE(t().run_until([&] { return frame_len() != 0; }, seconds(1)));
    EXPECT_EQ(frame_len(), 28);
    EXPECT_EQ(frame_pos(), 0);
    EXPECT_EQ(slot(), '[');
    EXPECT_EQ(app->read(512, milliseconds(1)), frame_text(bits));
    EXPECT_EQ(app->read(512, milliseconds(1)), std::string(1, '\0'));
    EXPECT_EQ(frame_len(), 0);
    EXPECT_EQ(t().log_count(kDiscarded), 0u);
}

class FrameShapes : public WiegandInputTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(FrameShapes, ComeBackBitForBit) {
    command("E");
    const std::string bits = GetParam();
    reader().send(bits, t().now() + milliseconds(1));
    const auto text = read_frame(seconds(2));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, frame_text(bits));
    EXPECT_EQ(text->size(), bits.size() + 2);
}

std::string mixed(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(((i * 7 + i / 3) % 5) < 2 ? '1' : '0');
    return s;
}

std::string shape_name(const ::testing::TestParamInfo<std::string> &info) {
    const std::string &b = info.param;
    const bool zeros = b.find('1') == std::string::npos;
    const bool ones = b.find('0') == std::string::npos;
    return std::string(zeros ? "AllZero" : ones ? "AllOne" : "Mixed") + std::to_string(b.size());
}

INSTANTIATE_TEST_SUITE_P(Wiegand, FrameShapes,
                         ::testing::Values(std::string(26, '0'), std::string(26, '1'),
                                           std::string("0"), std::string("1"), mixed(255),
                                           mixed(256)),
                         shape_name);

TEST_F(WiegandInputTest, AFullFrameFillsAllOfTheText) {
    command("E");
    const std::string bits = mixed(256);
    reader().send(bits, t().now() + milliseconds(1));
    ASSERT_TRUE(t().run_until([&] { return frame_len() != 0; }, seconds(2)));
    EXPECT_EQ(frame_len(), 258);
    const char *str = &module_global<char>("wieg_in_str");
    ASSERT_NE(str, nullptr);
    EXPECT_EQ(std::string(str, 258), frame_text(bits));
}

// Cards of every format through readers of both common timings, with some
// jitter on each bit.
class ReaderTimings
    : public WiegandInputTest,
      public ::testing::WithParamInterface<std::tuple<wg::Format, std::tuple<int, int>>> {};

TEST_P(ReaderTimings, DeliverTheCardUnchanged) {
    const auto [format, timing] = GetParam();
    const auto [width_us, interval_us] = timing;
    command("E");
    reader().set_pulse_width(microseconds(width_us));
    reader().set_bit_interval(microseconds(interval_us));
    reader().set_jitter(microseconds(interval_us / 20), t().rng());
    const wg::Card card{format, format == wg::Format::W35 ? 0xA5Cu : 0x5Au, 0x1B2Fu};
    const std::string bits = wg::encode(card);
    reader().present(card, t().now() + milliseconds(3));
    const auto text = read_frame(seconds(1));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, frame_text(bits));
    EXPECT_TRUE(wg::parity_ok(format, bits));
}

std::string timing_name(const ::testing::TestParamInfo<ReaderTimings::ParamType> &info) {
    static const char *const names[] = {"Raw", "H10301", "Bits34", "Bits35", "H10304"};
    const auto [w, i] = std::get<1>(info.param);
    return std::string(names[static_cast<int>(std::get<0>(info.param))]) + "_" + std::to_string(w) +
           "us_every_" + std::to_string(i) + "us";
}

INSTANTIATE_TEST_SUITE_P(
    Wiegand, ReaderTimings,
    ::testing::Combine(::testing::Values(wg::Format::H10301, wg::Format::W34, wg::Format::W35,
                                         wg::Format::W37),
                       ::testing::Values(std::make_tuple(50, 2000), std::make_tuple(100, 1000))),
    timing_name);

TEST_F(WiegandInputTest, A300EdgeBurstIs256BitsALostEdgeAndA43BitFrame) {
    command("E");
    std::string bits;
    for (int i = 0; i < 300; ++i) bits.push_back((t().rng()() & 1) ? '1' : '0');
    reader().send(bits, t().now() + milliseconds(1));
    // Read as frames come: the 257th edge ends the first and is lost; the
    // 43 after it form the second.
    const auto first = read_frame(seconds(2));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, frame_text(bits.substr(0, 256)));
    const auto second = read_frame(seconds(2));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, frame_text(bits.substr(257)));
    EXPECT_EQ(second->size(), 45u);
    EXPECT_EQ(t().log_count(kDiscarded), 0u);
}

TEST_F(WiegandInputTest, TheSecondFrameOfABurstIsDroppedWhileTheFirstIsUnread) {
    command("E");
    const std::string bits = mixed(300);
    const Time end = reader().send(bits, t().now() + milliseconds(1));
    t().run_for(end - t().now() + milliseconds(100));
    EXPECT_EQ(t().log_count(kDiscarded), 1u);
    EXPECT_EQ(frame_len(), 258);
    const auto first = read_frame();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, frame_text(bits.substr(0, 256)));
    EXPECT_FALSE(read_frame(milliseconds(200)).has_value());
}

TEST_F(WiegandInputTest, ADroppedFrameLeavesTheSlotAndTheTextAlone) {
    command("E");
    const std::string one = wg::encode({wg::Format::H10301, 1, 2});
    const std::string two = wg::encode({wg::Format::H10301, 3, 4});
    Time end = reader().send(one, t().now() + milliseconds(1));
    ASSERT_TRUE(t().run_until([&] { return frame_len() != 0; }, seconds(1)));
    // Half of the text read, then a keypad pass empties the slot.
    EXPECT_EQ(app->read(10, milliseconds(1)), frame_text(one).substr(0, 10));
    t().kernel().inject_interrupt(t().now(),
                                  [fn = module_fn<void()>("probe_clear_slot")] { fn(); });
    t().run_for(microseconds(10));
    ASSERT_EQ(slot(), 0);
    end = reader().send(two, t().now() + milliseconds(1));
    t().run_for(end - t().now() + milliseconds(100));
    EXPECT_EQ(t().log_count(kDiscarded), 1u);
    EXPECT_EQ(slot(), 0) << "a dropped frame reports nothing";
    EXPECT_EQ(frame_pos(), 10);
    // The rest of the first text is still there.
    EXPECT_EQ(app->read(512, milliseconds(1)), frame_text(one).substr(10));
}

TEST_F(WiegandInputTest, EdgesWhileInputIsOffGiveNoBitsButAreAcknowledged) {
    const std::string bits = wg::encode({wg::Format::W34, 0xFFFF, 0});
    const auto runs45 = t().kernel().irq_line(45).count, runs46 = t().kernel().irq_line(46).count;
    const Time end = reader().send(bits, t().now() + milliseconds(1));
    t().run_for(end - t().now() + milliseconds(100));
    EXPECT_EQ(t().kernel().irq_line(45).count - runs45, 17u);  // the 0 bits
    EXPECT_EQ(t().kernel().irq_line(46).count - runs46, 17u);  // the 1 bits
    EXPECT_EQ(t().soc().gpio.eint_pending() & 0x60000u, 0u);
    EXPECT_EQ(frame_len(), 0);
    EXPECT_EQ(module_global<unsigned short>("win_active"), 0);
    // Whatever the input monitor saw of the short pulses, no frame event.
    while (auto r = app->read(16, milliseconds(20))) EXPECT_EQ(r->find('['), std::string::npos);
}

// Two pulses on one line within one timer-2 tick: the second edge's spacing
// is 0 on the time base.
TEST_F(WiegandInputTest, AGlitchWithinAFrameAddsNoBit) {
    command("E");
    const std::string bits = wg::encode({wg::Format::H10301, 200, 40000});
    Timer2Clock tb(t());
    for (std::size_t k : {0u, 5u, 25u}) {
        // Start the frame so that bit k's rise comes 40 us after a reload.
        const Time reload = tb.next_tick(t().now() + milliseconds(5) + rise_of(0, k));
        const Time start = reload + microseconds(40) - rise_of(0, k);
        ASSERT_GT(start, t().now());
        reader().send(bits, start);
        const int other = bits[k] == '1' ? 0 : 1;
        reader().glitch(other, rise_of(start, k) + microseconds(20), microseconds(3));
        reader().glitch(1 - other, rise_of(start, k) + microseconds(60), microseconds(3));
        ASSERT_EQ(tb.ticks_between(rise_of(start, k), rise_of(start, k) + microseconds(63)), 0);
        const auto text = read_frame();
        ASSERT_TRUE(text) << "glitches after bit " << k;
        EXPECT_EQ(*text, frame_text(bits)) << "glitches after bit " << k;
    }
}

// With input off, a frame stays in progress and the time base runs on. A
// spacing of 2549 ticks is 2549 * 180 = 68 counts modulo 65536: an edge there
// is a glitch, ignored, and the next edge is measured from it. An edge 83
// ticks later is then 14940 counts on, a bit; measured from the frame's last
// edge it would be 15008 and end the frame.
TEST_F(WiegandInputTest, AGlitchMovesTheReferenceOfTheNextSpacing) {
    Timer2Clock tb(t());
    ASSERT_EQ(tb.reload(), 180u);
    command("E");
    const std::string head = "10110";
    const Time s0 = tb.next_tick(t().now() + milliseconds(2)) + microseconds(100);
    const Time x = rise_of(s0, head.size() - 1);  // the frame's last edge so far
    reader().send(head, s0);
    t().run_for(x - t().now() + milliseconds(5));
    command("e");
    const Time x_tick = tb.next_tick(x) - tb.tick();  // the reload before x
    const Time g = x_tick + 2549 * tb.tick() + microseconds(200);
    // Input back on after the I/O tick before the glitch, so no tick check
    // sees the wrapped spacing first.
    const Time last_io = next_io_tick(g) - milliseconds(10);
    ASSERT_LT(last_io + microseconds(100), g - microseconds(200));
    t().run_for(last_io + microseconds(100) - t().now());
    command("E");
    reader().glitch(0, g - microseconds(3), microseconds(3));
    const Time b = x_tick + (2549 + 83) * tb.tick() + microseconds(300);
    reader().send("1", b - reader().pulse_width());
    ASSERT_EQ(tb.ticks_between(x, g), 2549);
    ASSERT_EQ(tb.ticks_between(g, b), 83);
    const auto text = read_frame(seconds(1));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, frame_text(head + "1"));
}

TEST_F(WiegandInputTest, TheTickEndsAFrameOnceTheSpacingPasses15000Counts) {
    command("E");
    Timer2Clock tb(t());
    const std::string bits = wg::encode({wg::Format::W37, 7, 77});
    const Time start = t().now() + milliseconds(1);
    reader().send(bits, start);
    const Time last = rise_of(start, bits.size() - 1);
    // At tick resolution the spacing is 180 a tick: 84 ticks are the first
    // above 15000; the next I/O tick after that sees it.
    const Time over = tb.next_tick(last) + (kFrameGap / 180) * tb.tick();
    const Time expected = next_io_tick(over);
    ASSERT_TRUE(t().run_until([&] { return frame_len() != 0; }, seconds(1)));
    EXPECT_GE(t().now(), expected);
    EXPECT_LT(t().now(), expected + microseconds(50));
    const auto text = read_frame();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, frame_text(bits));
}

// An edge after more than 15000 counts of quiet, before the tick has looked,
// ends the frame and is lost; an edge in idle is taken whatever its spacing.
TEST_F(WiegandInputTest, ALateEdgeEndsTheFrameAndIsLostTheNextStartsOne) {
    command("E");
    Timer2Clock tb(t());
    const std::string bits = wg::encode({wg::Format::W34, 0x1234, 0x5678});
    Time start = t().now() + milliseconds(1);
    Time late = 0;
    // Find a start whose quiet passes 15000 counts well before an I/O tick.
    for (;; start += milliseconds(3)) {
        const Time over =
            tb.next_tick(rise_of(start, bits.size() - 1)) + (kFrameGap / 180) * tb.tick();
        if (next_io_tick(over) - over > milliseconds(4)) {
            late = over + milliseconds(1);
            break;
        }
    }
    reader().send(bits, start);
    reader().send("1", late - reader().pulse_width());
    reader().send("0", late + milliseconds(2) - reader().pulse_width());
    ASSERT_TRUE(t().run_until([&] { return frame_len() != 0; }, seconds(1)));
    EXPECT_GE(t().now(), late);
    EXPECT_LT(t().now(), late + microseconds(5)) << "published at the late edge";
    auto first = read_frame();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, frame_text(bits));
    auto second = read_frame();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, frame_text("0"));
}

// The 257th edge ends a frame; an edge in the same timer-2 tick (spacing 0)
// then finds no frame in progress and starts the next.
TEST_F(WiegandInputTest, AnEdgeInIdleIsTakenEvenAtASpacingOfZero) {
    command("E");
    Timer2Clock tb(t());
    const std::string bits = mixed(257);
    const Time reload = tb.next_tick(t().now() + milliseconds(5) + rise_of(0, 256));
    const Time start = reload + microseconds(40) - rise_of(0, 256);
    reader().send(bits, start);
    const Time x = rise_of(start, 256);
    reader().glitch(1, x + microseconds(30), microseconds(3));
    reader().send("00", x + milliseconds(2) - reader().pulse_width());
    ASSERT_EQ(tb.ticks_between(x, x + microseconds(33)), 0);
    const auto first = read_frame(seconds(2));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, frame_text(bits.substr(0, 256)));
    const auto second = read_frame(seconds(1));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, frame_text("100"));
}

TEST_F(WiegandInputTest, TheRecordedReaderIsReadAsItsTwo34BitFrames) {
    std::string err;
    auto vcd = sim::Vcd::load(std::string(TZ2_TEST_DATA_DIR) + "/wiegand-34bit-reader.vcd", &err);
    ASSERT_TRUE(vcd) << err;
    command("E");
    const std::size_t changes = t().board().line_replay().start(
        *vcd, {{"D0", WiegandReader::kData0}, {"D1", WiegandReader::kData1}},
        t().now() + milliseconds(1));
    EXPECT_EQ(changes, 2u * 68 + 2);
    // The frame the capture holds, by its pulses; its parity bits agree.
    const std::string bits = "0010001010011001000000100100010000";
    ASSERT_TRUE(wg::parity_ok(wg::Format::W34, bits));
    const auto first = read_frame(seconds(2));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, frame_text(bits));
    const auto second = read_frame(seconds(2));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, frame_text(bits));
    EXPECT_EQ(t().log_count(kDiscarded), 0u);
}

}  // namespace
