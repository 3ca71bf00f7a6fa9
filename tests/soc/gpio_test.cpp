// The external-interrupt logic: what each of the eight trigger codes of
// EXTINTn latches, on a line that goes straight to the interrupt controller
// (EINT0) and on one behind EINTPEND (EINT8).
#include <gtest/gtest.h>

#include <string>

#include "soc/s3c2410.h"

namespace {

using sim::Gpio;
using Trigger = sim::Gpio::Trigger;

struct TriggerCase {
    unsigned code;
    Trigger kind;
    // Whether the line is pending after each step of: pin high, code set,
    // acknowledged (A); pin low (B); acknowledged (C); pin high (D);
    // acknowledged (E). An acknowledge lets a level that still holds latch again.
    const char *pending;
};

const TriggerCase kTriggerCases[] = {
    {0, Trigger::LowLevel, "01110"},    {1, Trigger::HighLevel, "11011"},
    {2, Trigger::FallingEdge, "01000"}, {3, Trigger::FallingEdge, "01000"},
    {4, Trigger::RisingEdge, "00010"},  {5, Trigger::RisingEdge, "00010"},
    {6, Trigger::BothEdges, "01010"},   {7, Trigger::BothEdges, "01010"},
};

class TriggerTest : public ::testing::TestWithParam<std::tuple<TriggerCase, unsigned>> {
  protected:
    sim::PinId pin() const {
        return eint() < 8 ? sim::PinId{5, eint()} : sim::PinId{6, eint() - 8};
    }
    unsigned eint() const { return std::get<1>(GetParam()); }
    bool pending() const {
        return eint() < 4 ? soc.intc.pending(eint()) : ((soc.gpio.eint_pending() >> eint()) & 1u);
    }
    // As the kernel and a handler do: the kernel acknowledges the main
    // source; a handler of EINT4-23 clears its EINTPEND bit first.
    void acknowledge() {
        if (eint() < 4) {
            soc.ack_irq(static_cast<int>(eint()));
            return;
        }
        soc.bus.write(sim::S3c2410::kGpioBase + Gpio::EINTPEND, 1u << eint());
        soc.ack_irq(static_cast<int>(28 + eint()));
    }
    char step() const { return pending() ? '1' : '0'; }

    sim::EventQueue q;
    sim::Diagnostics diagnostics{q};
    sim::S3c2410 soc{q, diagnostics};
};

TEST_P(TriggerTest, EachCodeLatchesOnItsLevelOrEdge) {
    const TriggerCase &c = std::get<0>(GetParam());
    EXPECT_EQ(Gpio::trigger_of(c.code), c.kind);
    ASSERT_EQ(soc.gpio.function(pin()), Gpio::kInput);
    soc.gpio.drive(pin(), 1);
    soc.gpio.set_trigger(eint(), c.code);
    EXPECT_EQ(soc.gpio.trigger(eint()), c.code);
    std::string seen;
    acknowledge();
    seen += step();
    soc.gpio.drive(pin(), 0);
    seen += step();
    acknowledge();
    seen += step();
    soc.gpio.drive(pin(), 1);
    seen += step();
    acknowledge();
    seen += step();
    EXPECT_EQ(seen, c.pending);
    EXPECT_TRUE(diagnostics.errors().empty());
}

INSTANTIATE_TEST_SUITE_P(EveryCode, TriggerTest,
                         ::testing::Combine(::testing::ValuesIn(kTriggerCases),
                                            ::testing::Values(0u, 8u)),
                         [](const auto &info) {
                             return "Code" + std::to_string(std::get<0>(info.param).code) + "Eint" +
                                    std::to_string(std::get<1>(info.param));
                         });

// The code written through EXTINTn, as the module could, acts as set_trigger's.
TEST(TriggerRegister, AWrittenCodeTakesEffectAtOnce) {
    sim::EventQueue q;
    sim::Diagnostics diagnostics{q};
    sim::S3c2410 soc{q, diagnostics};
    const sim::PinId gpg1{6, 1};  // EINT9: EXTINT1 bits 4-6
    soc.gpio.drive(gpg1, 1);
    soc.bus.write(sim::S3c2410::kGpioBase + Gpio::EXTINT1, 1u << 4);  // high level
    EXPECT_EQ(soc.gpio.trigger(9), 1u);
    EXPECT_TRUE((soc.gpio.eint_pending() >> 9) & 1u);
}

}  // namespace
