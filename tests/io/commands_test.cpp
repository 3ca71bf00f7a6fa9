// The command interpreter, as a writer of the node sees it: pins, settings,
// log lines, Wiegand runs, the LCD command, the expander hand-over, the
// watchdog and writes whose buffer cannot be read.
#include <ostream>
#include <string>

#include "io/io_fixture.h"
#include "platform/regs.h"

namespace {

using namespace tz2test;
using sim::Time;

class CommandTest : public IoTest {
  protected:
    // Every pin level change of the command outputs so far.
    std::size_t output_changes() {
        std::size_t n = 0;
        for (const sim::PinId &p : command_output_pins()) n += t().soc().gpio.history(p).size();
        return n;
    }
    std::string queued() {
        const int len = var<int>("wieg_out_len");
        return std::string(&module_global<char>("wieg_out_str"),
                           static_cast<std::size_t>(len));
    }
};

// ---- the table ----

struct Row {
    // Becomes the test's name suffix, so it must be unique and hold only letters, digits and
    // underscores. That is why "!" is listed as bell and "@" as at.
    const char *name;
    const char *bytes;
    const char *pin = nullptr;  // board pin name, forced to the other level first
    int level = 0;
    const char *var = nullptr;  // module variable, set to another value first
    int value = 0;
    bool byte_var = false;
    // Zero means the row has no register check, just as a null pin or var skips those steps.
    std::uint32_t reg = 0;  // register field: set to `pre` first, then expected `expect`
    std::uint32_t mask = 0, pre = 0, expect = 0;
    const char *message = nullptr;  // the one log line, exactly; none if null
};

// GoogleTest finds this by argument lookup and prints the name on failure instead of dumping the
// struct's raw bytes.
void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

// Leaves message null, so such a row also demands that the command logs nothing.
Row pin(const char *name, const char *bytes, const char *p, int level) {
    Row r;
    r.name = name;
    r.bytes = bytes;
    r.pin = p;
    r.level = level;
    return r;
}
// A null v skips the variable steps, as rows F, f and watchdog do. byte_var must match the width
// of the module's variable, since access through int would also touch the bytes beside a one-byte
// one.
Row setting(const char *name, const char *bytes, const char *v, int value, const char *message,
            bool byte_var = false) {
    Row r;
    r.name = name;
    r.bytes = bytes;
    r.var = v;
    r.value = value;
    r.byte_var = byte_var;
    r.message = message;
    return r;
}
// Takes the row by value and returns the changed copy, so the helpers nest, as in the bell row.
// pre is ORed in without masking and must lie inside mask. Row F starts the low four bits of
// GPBCON at 0x5 and expects 0xA: two two-bit pin fields going from 1 to 2.
Row with_reg(Row r, std::uint32_t reg, std::uint32_t mask, std::uint32_t pre,
             std::uint32_t expect) {
    r.reg = reg;
    r.mask = mask;
    r.pre = pre;
    r.expect = expect;
    return r;
}
// Adds a pin check to a setting row. "Q" alone drives USB_PWR1 to 1, but "@Q" expects 0; the pin
// is forced to 1 first, so the row passes only if "@" changed what the following "Q" does.
Row with_pin(Row r, const char *p, int level) {
    r.pin = p;
    r.level = level;
    return r;
}

// clang-format off
const Row kRows[] = {
    pin("A", "A", "WIEG_OUT_D0", 1), pin("a", "a", "WIEG_OUT_D0", 0),
    pin("B", "B", "WIEG_OUT_D1", 1), pin("b", "b", "WIEG_OUT_D1", 0),
    pin("C", "C", "GPD9", 1),        pin("c", "c", "GPD9", 0),
    pin("D", "D", "GPG4", 1),        pin("d", "d", "GPG4", 0),
    pin("I", "I", "GPD11", 0),       pin("i", "i", "GPD11", 1),
    pin("J", "J", "GPD14", 1),       pin("j", "j", "GPD14", 0),
    pin("K", "K", "GPD15", 1),       pin("k", "k", "GPD15", 0),
    pin("N", "N", "GPG12", 0),       pin("n", "n", "GPG12", 1),
    pin("R", "R", "GPG0", 1),        pin("r", "r", "GPG0", 0),
    pin("S", "S", "GPD10", 1),       pin("s", "s", "GPD10", 0),
    pin("U", "U", "GPD12", 1),       pin("u", "u", "GPD12", 0),
    pin("Q", "Q", "USB_PWR1", 1),    pin("q", "q", "USB_PWR1", 0),
    pin("W", "W", "USB_PWR2", 1),    pin("w", "w", "USB_PWR2", 0),
    with_pin(setting("NQM_then_Q", "@Q", "s_bNQM", 1, "Switching to NQM mode\n"), "USB_PWR1", 0),
    with_pin(setting("NQM_then_w", "@w", "s_bNQM", 1, "Switching to NQM mode\n"), "USB_PWR2", 1),
    with_pin(setting("V", "V", "RFON", 1, nullptr, true), "RF_PWR", 0),
    with_pin(setting("v", "v", "RFON", 0, nullptr, true), "RF_PWR", 1),
    setting("led0", "0", "nLEDStat", 0x00, nullptr, true),
    setting("led1", "1", "nLEDStat", 0x04, nullptr, true),
    setting("led2", "2", "nLEDStat", 0x08, nullptr, true),
    setting("led3", "3", "nLEDStat", 0x0C, nullptr, true),
    setting("at", "@", "s_bNQM", 1, "Switching to NQM mode\n"),
    setting("E", "E", "g_wiegand_input_enabled", 1, "Wiegand Input enabled\n"),
    setting("e", "e", "g_wiegand_input_enabled", 0, "Wiegand Input disabled\n"),
    setting("T", "T", "tamper_mode", 0, "Tamper diff mode\n"),
    setting("t", "t", "tamper_mode", 1, "Tamper poll mode\n"),
    setting("Z", "Z", "tamper2_enabled", 1, "Bracket Tamper enabled\n"),
    setting("z", "z", "tamper2_enabled", 0, "Bracket Tamper disabled\n"),
    with_reg(with_pin(setting("bell", "!", "itcbell_status", 1, "Intercom Call\n"), "BELL_ON", 1), regs::TCNTB2,
             0xFFFF, 227, 180),
    with_reg(setting("F", "F", nullptr, 0, "Wiegand Output enabled\n"), regs::GPBCON, 0xF, 0x5, 0xA),
    with_reg(setting("f", "f", nullptr, 0, "Wiegand Output disabled\n"), regs::GPBCON, 0xF, 0xA, 0x5),
    // Enable and reset on expiry; the kernel's prescaler 255 and 1/128 kept.
    with_reg(setting("watchdog", "&", nullptr, 0, "Watchdog timeout in 3 seconds\n"), regs::WTCON, 0xFFFF,
             0xFF18, 0xFF39),
};
// clang-format on

class CommandTableTest : public CommandTest, public ::testing::WithParamInterface<Row> {};

// Everything the row checks is first put in a state other than the expected one, so a command that
// does nothing cannot pass by luck.
TEST_P(CommandTableTest, SetsItsPinOrSettingAndLogsExactlyItsMessage) {
    const Row &r = GetParam();
    sim::RegisterBus &bus = t().soc().bus;
    std::optional<sim::PinId> p;
    if (r.pin) {
        p = t().board().pin(r.pin);
        ASSERT_TRUE(p.has_value());
        force_pin(*p, !r.level);
        ASSERT_EQ(t().soc().gpio.level(*p), !r.level);
    }
    if (r.var) {
        // Any value other than the expected one will do: led3 expects 0x0C and starts from 0, led0
        // expects 0 and starts from 1.
        const int other = r.value == 0 ? 1 : 0;
        if (r.byte_var)
            var<unsigned char>(r.var) = static_cast<unsigned char>(other);
        else
            var<int>(r.var) = other;
    }
    // Bits outside the mask keep their value. For the watchdog row the low half starts at 0xFF18
    // and must become 0xFF39, which is 0x18 with bits 5 and 0 (0x21) added.
    if (r.reg) bus.write(r.reg, (bus.read(r.reg) & ~r.mask) | r.pre);
    // Taken after the preparation, so lines logged while loading do not count against the command.
    const std::size_t log_lines = t().log().size();

    // The write must report all bytes as taken, so 2 for "@Q".
    EXPECT_EQ(write(r.bytes), static_cast<long>(std::string(r.bytes).size()));

    if (p) {
        EXPECT_EQ(t().soc().gpio.level(*p), r.level);
    }
    if (r.var) {
        EXPECT_EQ(r.byte_var ? var<unsigned char>(r.var) : var<int>(r.var), r.value);
    }
    if (r.reg) {
        EXPECT_EQ(bus.read(r.reg) & r.mask, r.expect);
    }
    std::vector<std::string> new_lines;
    for (std::size_t i = log_lines; i < t().log().size(); ++i)
        new_lines.push_back(t().log()[i].text);
    if (r.message) {
        // ElementsAre fails on an extra or repeated line as well as on a wrong one.
        EXPECT_THAT(new_lines, ::testing::ElementsAre(r.message));
    } else {
        EXPECT_THAT(new_lines, ::testing::IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandTableTest, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CommandTest, APinCommandChangesOnlyItsBit) {
    sim::RegisterBus &bus = t().soc().bus;
    // Two other bits of the same port are set first, so a command that wrote the whole register
    // instead of changing bit 9 would clear them and fail.
    force_pin(sim::gpd(10), 1);
    force_pin(sim::gpd(14), 1);
    const std::uint32_t before = bus.read(regs::GPDDAT);
    ASSERT_EQ(write("c"), 1);
    EXPECT_EQ(bus.read(regs::GPDDAT), before & ~(1u << 9));
    ASSERT_EQ(write("C"), 1);
    EXPECT_EQ(bus.read(regs::GPDDAT), before | (1u << 9));
}

TEST_F(CommandTest, BellStartResetsItsCount) {
    // Any start value other than 0 works; it shows that the command itself clears the count.
    var<int>("itcbell_count") = 77;
    ASSERT_EQ(write("!"), 1);
    EXPECT_EQ(var<int>("itcbell_count"), 0);
    EXPECT_EQ(var<int>("itcbell_status"), 1);
}

TEST_F(CommandTest, WiegandInputMessageEachTime) {
    // Two commands in one write and a third in the next give three lines, although input is
    // already enabled after the first.
    ASSERT_EQ(write("EE"), 2);
    ASSERT_EQ(write("E"), 1);
    EXPECT_EQ(t().log_count("Wiegand Input enabled\n"), 3u);
}

TEST_F(CommandTest, CountZeroDoesNothing) {
    const std::size_t changes = output_changes(), lines = t().log().size();
    EXPECT_EQ(write(""), 0);
    EXPECT_EQ(output_changes(), changes);
    EXPECT_EQ(t().log().size(), lines);
}

TEST_F(CommandTest, BytesThatAreNoCommandAreIgnored) {
    // "L", "+" and "_" are left out because they take following bytes with them, which would hide
    // how those bytes act alone.
    std::string ignored = "456789GHMOPXYghlmopxy \r\n\t{|}~";
    // The explicit length is needed because the first byte is zero; built from a plain C string,
    // this would append nothing.
    ignored += std::string("\x00\x7F\x80\xFF", 4);
    // Just after a timeout pass of the keypad thread, so that any transfer
    // in the next 100 ms comes from a hand-over of indicator or RF bits.
    const sim::I2cBus &i2c = t().soc().i2c;
    std::uint64_t before = i2c.transfers();
    ASSERT_TRUE(t().run_until([&] { return i2c.transfers() > before; }, seconds(2)));
    // Lets the pass that was just seen finish, so that the count taken next is steady.
    t().run_for(milliseconds(60));
    before = i2c.transfers();
    const unsigned char leds = var<unsigned char>("nLEDStat"), rf = var<unsigned char>("RFON");
    const std::uint32_t port0 = t().board().expander.reg(2);
    sim::RegisterBus &bus = t().soc().bus;
    // Recording starts only here, so the check at the end sees the register writes of this write
    // call and of the 100 ms after it.
    bus.set_recording(true);
    const std::size_t changes = output_changes(), lines = t().log().size();
    EXPECT_EQ(write(ignored), static_cast<long>(ignored.size()));
    EXPECT_TRUE(t().kernel().irq_line(44).enabled) << "no hand-over to the keypad thread";
    EXPECT_EQ(var<unsigned char>("nLEDStat"), leds);
    EXPECT_EQ(var<unsigned char>("RFON"), rf);
    t().run_for(milliseconds(100));
    EXPECT_EQ(i2c.transfers(), before);
    EXPECT_EQ(t().board().expander.reg(2), port0);
    EXPECT_EQ(output_changes(), changes);
    EXPECT_EQ(t().log().size(), lines);
    EXPECT_TRUE(t().lcd_calls().empty());
    EXPECT_EQ(var<int>("wieg_out_len"), 0);
    // Stricter than the level checks: a write to a port register that leaves every pin as it was
    // would still be caught here.
    for (const sim::BusAccess &a : bus.record())
        if (a.write) {
            // Only the tick's timer buffer writes.
            EXPECT_GE(a.addr, regs::TCNTB0);
            EXPECT_LE(a.addr, regs::TCMPB1);
        }
}

// ---- Wiegand runs ----

struct RunCase {
    int length;
    // For 300 this is (299 mod 256) + 1 = 44, and for 256 it is 255 + 1 = 256: a run that exactly
    // fills the queue stays whole instead of leaving nothing.
    int queued;  // ((length - 1) mod 256) + 1
};

void PrintTo(const RunCase &c, std::ostream *os) { *os << "run of " << c.length; }

class WiegandRunTest : public CommandTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(WiegandRunTest, TheLastPartOfALongRunStaysQueued) {
    const RunCase &c = GetParam();
    std::string run;
    // Gives "+__+__...", since 7i mod 3 equals i mod 3. The period of three does not divide 256,
    // so the tail of a long run differs from its head: index 0 is "+", index 256 is "_". Keeping
    // the wrong part would therefore show.
    for (int i = 0; i < c.length; ++i) run += (i * 7 % 3 == 0) ? '+' : '_';
    EXPECT_EQ(write(run), c.length);
    EXPECT_EQ(var<int>("wieg_out_len"), c.queued);
    // For 300 the expected tail starts at index 300 - 44 = 256.
    EXPECT_EQ(queued(), run.substr(static_cast<std::size_t>(c.length - c.queued)));
}

INSTANTIATE_TEST_SUITE_P(Lengths, WiegandRunTest,
                         ::testing::Values(RunCase{3, 3}, RunCase{5, 5}, RunCase{256, 256},
                                           RunCase{257, 1}, RunCase{300, 44}, RunCase{512, 256},
                                           RunCase{513, 1}),
                         [](const auto &info) {
                             return "run_of_" + std::to_string(info.param.length);
                         });

TEST_F(CommandTest, ARunEndsAtTheFirstOtherByteWhichIsACommandOfItsOwn) {
    EXPECT_EQ(write("+_+\n"), 4);
    EXPECT_EQ(queued(), "+_+");
    // Starts GPB0 low, so that the level of 1 below can only come from the "A" that ends the run.
    force_pin(sim::gpb(0), 0);
    EXPECT_EQ(write("_++A"), 4);
    EXPECT_EQ(queued(), "_++");
    EXPECT_EQ(t().level(sim::gpb(0)), 1);
    EXPECT_EQ(write("+_ __"), 5);  // the second run replaces the first
    EXPECT_EQ(queued(), "__");
}

// ---- the LCD command ----

struct LcdCase {
    const char *name;
    std::string bytes;
    // Expected driver calls in order, each as entry name and two arguments. An empty list means
    // that the driver must not be called at all.
    std::vector<std::pair<std::string, std::pair<int, int>>> calls;
};

void PrintTo(const LcdCase &c, std::ostream *os) { *os << c.name; }

class LcdCommandTest : public CommandTest, public ::testing::WithParamInterface<LcdCase> {};

TEST_P(LcdCommandTest, CallsThePanelDriver) {
    const LcdCase &c = GetParam();
    EXPECT_EQ(write(c.bytes), static_cast<long>(c.bytes.size()));
    // The calls are copied into plain pairs, which GoogleTest can compare with the expected list
    // and print on a mismatch.
    std::vector<std::pair<std::string, std::pair<int, int>>> got;
    for (const sim::LcdCall &call : t().lcd_calls())
        got.push_back({call.entry, {call.first, call.second}});
    EXPECT_EQ(got, c.calls);
}

// A register write is expected to follow a waitvsync call each time, while open and close are
// expected alone.
const std::pair<std::string, std::pair<int, int>> kVsync{"waitvsync", {0, 0}},
    kOpen{"open", {0, 0}}, kClose{"close", {0, 0}};
// The four digits split into two bytes, high one first: "L12ab" gives reg(0x12, 0xAB).
std::pair<std::string, std::pair<int, int>> reg(int hi, int lo) { return {"write", {hi, lo}}; }

// The digits are not checked for being hexadecimal. "G" counts as 16, so "G000" makes 0x10000,
// whose low 16 bits are 0. A blank counts as -16, so " 123" makes -0x10000 + 0x123, whose low 16
// bits are 0x0123.
INSTANTIATE_TEST_SUITE_P(
    Values, LcdCommandTest,
    ::testing::Values(
        LcdCase{"register_12ab", "L12ab", {kVsync, reg(0x12, 0xAB)}},
        LcdCase{"FFFF_opens", "LFFFF", {kOpen}}, LcdCase{"ffff_opens", "Lffff", {kOpen}},
        LcdCase{"FF00_closes", "LFF00", {kClose}},
        LcdCase{"two_in_a_row", "L0001LABCD", {kVsync, reg(0x00, 0x01), kVsync, reg(0xAB, 0xCD)}},
        LcdCase{"letter_G_carries", "LG000", {kVsync, reg(0x00, 0x00)}},
        LcdCase{"blank_counts_minus_16", "L 123", {kVsync, reg(0x01, 0x23)}},
        LcdCase{"three_digits_left_call_nothing", "L12a", {}}, LcdCase{"no_digits_left", "L", {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CommandTest, AByteAfterTheFourDigitsIsACommandAgain) {
    force_pin(sim::gpb(0), 0);
    EXPECT_EQ(write("L12abA"), 6);
    // Two calls are the waitvsync and the register write of one LCD command.
    EXPECT_EQ(t().lcd_calls().size(), 2u);
    EXPECT_EQ(t().level(sim::gpb(0)), 1);
    // A short "L" takes the rest of the write as its digits: nothing runs.
    EXPECT_EQ(write("LAa"), 3);
    // The count still stands at the two calls of the first write. Had the final "a" run as a
    // command, GPB0 would now be 0.
    EXPECT_EQ(t().lcd_calls().size(), 2u);
    EXPECT_EQ(t().level(sim::gpb(0)), 1);
}

// ---- the expander hand-over ----

class ExpanderUpdateTest : public CommandTest {
  protected:
    // A stand-in for the keypad thread's sleep on its queue, counting wake-ups.
    void start_waiter() {
        auto sleep = module_fn<long(long)>("probe_keypad_thread_sleep");
        // The task uses this fixture's members through this, so it must have ended before the
        // fixture goes away; TearDown sees to that.
        t().kernel().spawn(sim::TaskKind::KernelThread, "waiter", 0, [this, sleep] {
            while (!stop_) {
                const long left = sleep(5);
                // A positive remainder means the sleep was ended by a wake-up. Zero is a plain
                // timeout, which is not counted but gives the loop a chance to look at stop_.
                if (left > 0) {
                    ++wakes_;
                    // Sampled at the moment of waking, so the test can tell whether the hand-over
                    // came after the last byte or in the middle of the write.
                    seen_led_ = var<unsigned char>("nLEDStat");
                    seen_rf_ = var<unsigned char>("RFON");
                }
            }
            stopped_ = true;
        });
        // Gives the new task time to reach its sleep before the test writes anything.
        t().run_for(milliseconds(1));
    }
    void TearDown() override {
        // Order matters: the flag is set, the terminal runs until the task has left its loop, and
        // only then does the base class take the terminal down.
        stop_ = true;
        t().run_until([this] { return stopped_; }, milliseconds(200));
        CommandTest::TearDown();
    }
    bool stop_ = false, stopped_ = false;
    int wakes_ = 0;
    // -1 cannot be a byte's value, so a sample that was never taken cannot pass for a real one.
    int seen_led_ = -1, seen_rf_ = -1;
};

TEST_F(ExpanderUpdateTest, OneHandOverPerWriteAfterItsLastByte) {
    start_waiter();
    // The line starts out enabled, so finding it masked after the write shows that the hand-over
    // did it.
    ASSERT_TRUE(t().run_in_kernel([] { enable_irq(44); }));
    ASSERT_TRUE(t().kernel().irq_line(44).enabled);
    force_pin(sim::gph(10), 1);
    // All three bytes change indicator or RF bits, yet one wake-up is expected. It must see the
    // final values: 0x0C from "3", not 0 from "0", and RF on from "V".
    EXPECT_EQ(write("0V3"), 3);
    t().run_for(milliseconds(1));
    EXPECT_EQ(wakes_, 1);
    EXPECT_EQ(seen_led_, 0x0C);
    EXPECT_EQ(seen_rf_, 1);
    EXPECT_EQ(t().level(sim::gph(10)), 0);
    EXPECT_FALSE(t().kernel().irq_line(44).enabled);  // the keypad pass unmasks it
    EXPECT_EQ(write("CcZ\n"), 4);                     // no indicator or RF command: no hand-over
    t().run_for(milliseconds(1));
    EXPECT_EQ(wakes_, 1);
    EXPECT_EQ(write("v"), 1);
    t().run_for(milliseconds(1));
    EXPECT_EQ(wakes_, 2);
    EXPECT_EQ(seen_rf_, 0);
}

// ---- the watchdog ----

TEST_F(CommandTest, WatchdogArmedThenLeftAloneResetsTheBoardAfterThreeSeconds) {
    ASSERT_EQ(write("&"), 1);
    const Time armed = t().now();
    t().board().hook.set_level_in(seconds(1), 0);
    run(seconds(2) + milliseconds(990));
    EXPECT_TRUE(t().resets().empty());
    EXPECT_EQ(event_text(), "H");
    run(milliseconds(20));
    ASSERT_EQ(t().resets().size(), 1u);
    EXPECT_GT(t().resets()[0] - armed, milliseconds(2990));
    EXPECT_LE(t().resets()[0] - armed, milliseconds(3000));
    EXPECT_EQ(t().log_count("[board reset] watchdog expired\n"), 1u);
    // Nothing of the driver runs after the reset: the kernel started again
    // without it (no handler on the tick's line), and no event comes.
    t().board().hook.set_level(1);
    run(seconds(1));
    EXPECT_EQ(ticks(), 0u);
    EXPECT_EQ(t().kernel().irq_line(10).handler, nullptr);
    EXPECT_EQ(event_text(), "H");
    EXPECT_FALSE(t().loaded());
    EXPECT_EQ(t().boots(), 2u);
    EXPECT_EQ(t().soc().gpio.function(sim::gpd(9)), 0u);  // the outputs are inputs again
}

TEST_F(CommandTest, AfterAWatchdogResetEveryCallFailsAndTheModuleLoadsAgain) {
    sim::Process &app = t().spawn(0, "app");
    const int fd = app.open();
    ASSERT_GE(fd, 0);
    auto blocked = app.start_read(fd, 1);
    ASSERT_EQ(write("&"), 1);
    t().run_for(seconds(3) + milliseconds(10));
    ASSERT_EQ(t().resets().size(), 1u);
    // The call in progress ends with the board; every later one fails.
    ASSERT_TRUE(blocked->done);
    EXPECT_EQ(blocked->result, -EIO);
    EXPECT_EQ(app.write(fd, "R"), -EIO);
    EXPECT_EQ(app.close(fd), -EIO);
    EXPECT_TRUE(app.gone());
    // The new boot has no node until the module is loaded again.
    sim::Process &later = t().spawn(0, "later");
    EXPECT_EQ(later.open(), -ENOENT);
    ASSERT_EQ(t().load(), 0);
    EXPECT_TRUE(t().loaded());
    const int fd2 = later.open();
    ASSERT_GE(fd2, 0);
    EXPECT_EQ(later.write(fd2, "R"), 1);
    EXPECT_EQ(t().level("OUT_R"), 1);
    EXPECT_EQ(later.close(fd2), 0);
    EXPECT_EQ(t().unload(), 0);
    EXPECT_TRUE(t().errors().empty()) << t().errors().front();
}

TEST_F(CommandTest, WatchdogFedEveryTwoSecondsNeverResets) {
    // Six writes 2 s apart cover 12 s, four times the timeout, so the board survives only if each
    // "&" starts the count afresh.
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(write("&"), 1);
        run(seconds(2));
    }
    EXPECT_TRUE(t().resets().empty());
    EXPECT_EQ(t().log_count("Watchdog timeout in 3 seconds\n"), 6u);
    EXPECT_EQ(t().soc().bus.read(regs::WTDAT), 4575u);
}

// ---- buffers that cannot be read ----

enum class Fault { Unmapped, Unreadable, KernelAddress };

// Runs each test with three ways for a fetch to fail: a page that is not mapped, one mapped
// without read permission, and an address where user space ends.
class WriteFaultTest : public CommandTest, public ::testing::WithParamInterface<Fault> {
  protected:
    // Writes `bytes` so that the byte at `bad` and all after it cannot be fetched.
    long write_with_fault_at(const std::string &bytes, std::size_t bad) {
        std::uint32_t boundary = 0;
        switch (GetParam()) {
            case Fault::Unmapped:
                boundary = 0x31000;
                writer->map(0x30000, 0x1000, true, true);
                break;
            case Fault::Unreadable:
                boundary = 0x41000;
                writer->map(0x40000, 0x1000, true, true);
                writer->map(0x41000, 0x1000, false, true);
                break;
            case Fault::KernelAddress:
                boundary = 0xC0000000u;
                writer->map(0xBFFFF000u, 0x1000, true, true);
                break;
        }
        // Puts the byte at bad exactly on the boundary. With bad = 3 and a boundary of 0x31000 the
        // text starts at 0x30FFD, and its first three bytes are the last readable ones. If bad
        // equals the length, nothing lies past the boundary.
        const std::uint32_t at = boundary - static_cast<std::uint32_t>(bad);
        writer->poke(at, bytes);
        auto call = writer->start_write(wfd, at, bytes.size());
        EXPECT_TRUE(writer->wait(call, seconds(1)));
        return call->result;
    }
};

TEST_P(WriteFaultTest, CommandsUpToTheFaultRunAndTheirCountIsReturned) {
    force_pin(sim::gpd(9), 0);
    // "C", "c" and "C" run, then the fault stops the write. The pin ends at 1; had the fourth byte
    // run, it would be 0.
    EXPECT_EQ(write_with_fault_at("CcCcc", 3), 3);
    EXPECT_EQ(t().level(sim::gpd(9)), 1);
}

TEST_P(WriteFaultTest, AFaultAtTheFirstByteIsEfault) {
    force_pin(sim::gpd(9), 0);
    // The error is returned only when nothing was taken; after at least one command, the count is
    // returned instead.
    EXPECT_EQ(write_with_fault_at("C", 0), -EFAULT);
    EXPECT_EQ(t().level(sim::gpd(9)), 0);
}

TEST_P(WriteFaultTest, AnLcdCommandWhoseDigitsCannotAllBeFetchedIsNotRun) {
    force_pin(sim::gpb(0), 0);
    // Only the last digit is out of reach, yet the whole "L" is refused. "A" has already run, so
    // the result is 1; without it, as in the next call, it is -EFAULT.
    EXPECT_EQ(write_with_fault_at("AL12ab", 5), 1);
    EXPECT_EQ(t().level(sim::gpb(0)), 1);
    EXPECT_TRUE(t().lcd_calls().empty());
    EXPECT_EQ(write_with_fault_at("L12ab", 4), -EFAULT);
    EXPECT_TRUE(t().lcd_calls().empty());
    // Cut short by the end of the write as well: the "L" is still not taken.
    EXPECT_EQ(write_with_fault_at("AL12", 3), 1);
    EXPECT_EQ(write_with_fault_at("AL1", 2), 1);
    // Unlike the two calls above, this "L" is taken: a write that simply ends is no error, whereas
    // a digit that is there but cannot be fetched is.
    EXPECT_EQ(write_with_fault_at("AL", 2), 2) << "nothing after it to fetch";
    EXPECT_TRUE(t().lcd_calls().empty());
}

TEST_P(WriteFaultTest, AWiegandRunCutShortIsNotQueued) {
    // Queues a known run first, so that a damaged queue can be told from an untouched one.
    ASSERT_EQ(write("__"), 2);
    force_pin(sim::gpb(0), 1);
    // "a" runs and counts as 1. The run starts at index 1 and faults at index 4, so none of its
    // bytes are counted, not even the three that could be read.
    EXPECT_EQ(write_with_fault_at("a+_+_+", 4), 1);
    EXPECT_EQ(t().level(sim::gpb(0)), 0);
    EXPECT_EQ(queued().substr(0, 2), "__");
    EXPECT_EQ(write_with_fault_at("+_+", 2), -EFAULT);
    EXPECT_EQ(queued().substr(0, 2), "__");
    // The byte after a whole run is a fault of its own, not part of it.
    force_pin(sim::gpd(9), 0);
    // The run fills the queue exactly and ends just before the boundary, so it is queued in full
    // and only the "C" is lost.
    EXPECT_EQ(write_with_fault_at(std::string(256, '+') + "C", 256), 256);
    EXPECT_EQ(var<int>("wieg_out_len"), 256);
}

INSTANTIATE_TEST_SUITE_P(Buffers, WriteFaultTest,
                         ::testing::Values(Fault::Unmapped, Fault::Unreadable,
                                           Fault::KernelAddress),
                         [](const auto &info) {
                             switch (info.param) {
                                 case Fault::Unmapped:
                                     return std::string("unmapped");
                                 case Fault::Unreadable:
                                     return std::string("unreadable");
                                 default:
                                     return std::string("kernel_address");
                             }
                         });

}  // namespace
