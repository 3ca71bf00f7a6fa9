// Indicator and RF bits: recorded by the command interpreter (played here by
// the test variant of the module), carried to port 0 by the keypad thread.
#include "support/event_reader.h"
#include "support/fixture.h"
#include "support/i2c_record.h"

namespace {

using namespace tz2test;

class OutputsTest : public ProbeTest {
  protected:
    void SetUp() override {
        ProbeTest::SetUp();
        ASSERT_EQ(t().load(), 0);
        t().run_for(milliseconds(1));
    }
    void request(unsigned char leds, unsigned char rf) {
        ASSERT_TRUE(t().run_in_kernel(
            [&] { module_fn<void(unsigned char, unsigned char)>("probe_set_outputs")(leds, rf); }));
    }
    const sim::IrqLine &irq44() { return t().kernel().irq_line(44); }
    sim::I2cBus &bus() { return t().soc().i2c; }
};

struct OutCase {
    const char *name;
    unsigned char leds;
    unsigned char rf;
    char held;  // 0: no key down
};
void PrintTo(const OutCase &c, std::ostream *os) { *os << c.name; }

class OutputsCaseTest : public OutputsTest, public ::testing::WithParamInterface<OutCase> {};

TEST_P(OutputsCaseTest, PassAfterTheRequestLeavesTheBitsOnPort0) {
    const OutCase &c = GetParam();
    if (c.held != 0) {
        t().board().keys.press(c.held);
        t().run_for(milliseconds(700));  // past the held key's polls
    }
    const std::uint64_t before = bus().transfers();
    const sim::Time t0 = t().now();
    request(c.leds, c.rf);
    EXPECT_FALSE(irq44().enabled) << "the request masks IRQ 44 and wakes the thread";
    t().run_for(milliseconds(100));
    EXPECT_TRUE(irq44().enabled) << "the pass unmasks it";
    EXPECT_EQ(t().board().indicators(), c.leds);
    EXPECT_EQ(t().board().rf_power(), c.rf);
    const auto ts = expander_transfers(bus(), before);
    ASSERT_FALSE(ts.empty());
    EXPECT_GE(ts.front().start, t0);
    const auto out0 = writes_of(ts, 2);
    ASSERT_FALSE(out0.empty());
    for (int v : out0) EXPECT_EQ(v & 0x0F, c.leds | c.rf) << std::hex << v;
    EXPECT_EQ(out0.back(), 0x10 | c.leds | c.rf);
    // Later passes keep them.
    t().run_for(seconds(3));
    EXPECT_EQ(t().board().indicators(), c.leds);
    EXPECT_EQ(t().board().rf_power(), c.rf);
    EXPECT_LE(t().board().expander.history(0, 0).back().time, t0 + milliseconds(100));
}

INSTANTIATE_TEST_SUITE_P(Commands, OutputsCaseTest,
                         ::testing::Values(OutCase{"Indicator1", 4, 1, 0},
                                           OutCase{"Indicator2KeyDown", 8, 1, '5'},
                                           OutCase{"Indicator3RfOff", 12, 0, 0},
                                           OutCase{"RfOffKeyDown", 0, 0, 'K'},
                                           OutCase{"Indicator1RfOffKeyDown", 4, 0, '*'}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(OutputsTest, HeldKeyIsNotReportedAgainByThePassOfARequest) {
    EventReader r(t());
    t().board().keys.press('3');
    r.run_for(milliseconds(200));
    request(8, 1);
    r.run_for(milliseconds(200));
    EXPECT_EQ(r.text(), "3");
    EXPECT_EQ(t().board().indicators(), 8u);
}

TEST_F(OutputsTest, RequestDuringAPassTakesEffectInThatPass) {
    t().run_for(milliseconds(300));
    const std::uint64_t c = bus().transfers();
    // A timeout pass of about 48 ms starts.
    ASSERT_TRUE(t().run_until([&] { return bus().transfers() > c; }, seconds(2)));
    t().run_for(milliseconds(5));
    const std::uint64_t transfers = bus().transfers();
    request(4, 0);  // the pass in progress writes port 0 after this
    t().run_for(milliseconds(60));
    EXPECT_EQ(t().board().indicators(), 4u);
    EXPECT_EQ(t().board().rf_power(), 0);
    EXPECT_TRUE(irq44().enabled) << "the pass in progress unmasks IRQ 44";
    EXPECT_LT(bus().transfers() - transfers, 2u * (12 + 33) + 23) << "no second pass";
}

class RequestPhaseTest : public OutputsTest, public ::testing::WithParamInterface<std::uint64_t> {};

// A timeout pass with no key is 113 transfers; its last output 0 write is
// transfers 107-110 and the read of port 1 after it 111-113.
TEST_P(RequestPhaseTest, RequestAtAnyPointOfAPassReachesPort0WithinOneMorePass) {
    t().run_for(milliseconds(300));
    const std::uint64_t c = bus().transfers();
    ASSERT_TRUE(t().run_until([&] { return bus().transfers() > c; }, seconds(2)));
    const std::uint64_t start = bus().transfers() - 1;
    ASSERT_TRUE(t().run_until([&] { return bus().transfers() >= start + GetParam(); }, seconds(1)));
    const sim::Time t0 = t().now();
    request(8, 0);
    ASSERT_TRUE(t().run_until(
        [&] { return t().board().indicators() == 8u && t().board().rf_power() == 0; },
        milliseconds(100)))
        << "two passes of about 48 ms";
    t().run_for(milliseconds(100));
    EXPECT_TRUE(irq44().enabled);
    EXPECT_EQ(t().board().expander.reg(2), 0x10 | 8);
    EXPECT_LT(t().now() - t0, milliseconds(300));
}

INSTANTIATE_TEST_SUITE_P(Transfers, RequestPhaseTest,
                         ::testing::Values(1, 40, 90, 107, 109, 111, 113));

}  // namespace
