// The PCA9535 model over the bus, and its /INT on GPG8 (EINT16).
#include "iic/raw_master.h"
#include "support/fixture.h"

namespace {

using namespace tz2test;

const sim::PinId kGpg8{6, 8};

class ExpanderTest : public TerminalTest {
  protected:
    void SetUp() override {
        TerminalTest::SetUp();
        m = std::make_unique<RawMaster>(t());
    }
    sim::Pca9535 &x() { return t().board().expander; }
    std::uint8_t read(std::uint8_t command) { return m->read_reg(command)[0]; }
    // Rows driven 0, columns inputs, port 1 snapshot taken.
    void arm() {
        m->write_reg(6, {0x00});
        m->write_reg(2, {0x11});
        read(1);
    }
    int int_line() { return t().soc().gpio.level(kGpg8); }
    std::unique_ptr<RawMaster> m;
};

TEST_F(ExpanderTest, PowerOnRegisters) {
    const std::uint8_t expected[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF};
    for (std::uint8_t c = 0; c < 8; ++c) EXPECT_EQ(read(c), expected[c]) << "register " << int(c);
    EXPECT_FALSE(x().int_asserted());
    EXPECT_EQ(int_line(), 1);
}

TEST_F(ExpanderTest, FurtherBytesToggleWithinTheRegisterPair) {
    m->write_reg(2, {0xA1, 0xB2, 0xC3});
    EXPECT_EQ(x().reg(2), 0xC3);
    EXPECT_EQ(x().reg(3), 0xB2);
    m->write_reg(5, {0x11, 0x22});
    EXPECT_EQ(x().reg(5), 0x11);
    EXPECT_EQ(x().reg(4), 0x22);
    m->write_reg(6, {0x0F, 0xF0});
    EXPECT_EQ(m->read_reg(6, 3), (std::vector<std::uint8_t>{0x0F, 0xF0, 0x0F}));
    const std::uint8_t input0 = x().reg(0);
    m->write_reg(0, {static_cast<std::uint8_t>(~input0)});  // input registers take no writes
    EXPECT_EQ(x().reg(0), input0);
}

TEST_F(ExpanderTest, PolarityInversionFlipsOnlyTheInputRegister) {
    m->write_reg(5, {0x0F});
    EXPECT_EQ(read(1), 0xF0);
    EXPECT_EQ(x().port_levels(1), 0xFF);
    EXPECT_FALSE(x().int_asserted());
}

TEST_F(ExpanderTest, OutputsDriveOnlyPinsConfiguredAsOutputs) {
    m->write_reg(2, {0x00});
    EXPECT_EQ(x().port_levels(0), 0xFF) << "all pins still inputs";
    m->write_reg(6, {0xF0});
    EXPECT_EQ(x().port_levels(0), 0xF0);
    EXPECT_EQ(read(0), 0xF0) << "the input register reads the pins, outputs included";
    EXPECT_EQ(read(2), 0x00) << "the output register reads its flip-flops";
    EXPECT_EQ(x().history(0, 0).size(), 2u);
    EXPECT_EQ(x().history(0, 0).back().level, 0);
}

TEST_F(ExpanderTest, InputChangeAssertsIntUntilThatPortIsRead) {
    arm();
    EXPECT_EQ(int_line(), 1);
    const sim::Time pressed = t().now();
    t().board().keys.press('5');
    EXPECT_TRUE(x().int_asserted());
    EXPECT_EQ(int_line(), 0);
    EXPECT_EQ(t().soc().gpio.history(kGpg8).back().time, pressed);
    read(0);
    EXPECT_TRUE(x().int_asserted()) << "a read of port 0 does not release a port-1 interrupt";
    read(1);
    EXPECT_FALSE(x().int_asserted());
    EXPECT_EQ(int_line(), 1);
    // Released at the acknowledge clock of the byte read.
    const auto &rec = t().soc().i2c.record();
    const sim::I2cRecord *last_read = nullptr;
    for (const auto &r : rec)
        if (r.kind == sim::I2cRecord::Kind::Read) last_read = &r;
    ASSERT_NE(last_read, nullptr);
    EXPECT_EQ(t().soc().gpio.history(kGpg8).back().time, last_read->end);
}

TEST_F(ExpanderTest, PinReturningToItsOldLevelReleasesInt) {
    arm();
    t().board().keys.press('K');
    EXPECT_TRUE(x().int_asserted());
    t().board().keys.release('K');
    EXPECT_FALSE(x().int_asserted());
    EXPECT_EQ(t().soc().gpio.history(kGpg8).size(), 3u);
}

TEST_F(ExpanderTest, OutputPinsNeverInterrupt) {
    arm();
    m->write_reg(2, {0x1D});  // RF, indicators and bit 1 change
    m->write_reg(2, {0x10});
    EXPECT_FALSE(x().int_asserted());
    EXPECT_EQ(t().soc().gpio.history(kGpg8).size(), 1u);
}

TEST_F(ExpanderTest, OutputTurnedInputInterruptsWhenItDiffersFromTheSnapshot) {
    arm();
    read(0);                  // snapshot of port 0 with bit 1 driven 0
    m->write_reg(6, {0x02});  // bit 1 floats high
    EXPECT_TRUE(x().int_asserted());
    read(1);
    EXPECT_TRUE(x().int_asserted()) << "a read of port 1 does not release a port-0 interrupt";
    read(0);
    EXPECT_FALSE(x().int_asserted());
}

TEST_F(ExpanderTest, LowLevelEint16LatchesAndRelatchesWhileIntIsLow) {
    ASSERT_TRUE(t().run_in_kernel([] { EXPECT_EQ(set_external_irq(44, 0, 0), 0); }));
    arm();
    auto &gpio = t().soc().gpio;
    EXPECT_EQ(gpio.eint_pending() & (1u << 16), 0u);
    t().board().keys.press('1');
    EXPECT_NE(gpio.eint_pending() & (1u << 16), 0u);
    EXPECT_TRUE(t().soc().intc.pending(5)) << "EINT8-23 share SRCPND bit 5";
    t().soc().bus.write(0xF60000A8, 1u << 16);
    EXPECT_NE(gpio.eint_pending() & (1u << 16), 0u) << "still low: latched again at once";
    read(1);
    t().soc().bus.write(0xF60000A8, 1u << 16);
    EXPECT_EQ(gpio.eint_pending() & (1u << 16), 0u);
}

}  // namespace
