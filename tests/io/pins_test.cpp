// The pin helpers: the majority read against glitches timed to its register
// reads, masked read-modify-writes, the two-step field replacement and the
// USB power switch.
#include <ostream>

#include "io/io_fixture.h"
#include "platform/regs.h"

namespace {

using namespace tz2test;
using sim::BusAccess;
using sim::Time;

class PinHelperTest : public IoTest {
  protected:
    std::vector<BusAccess> accesses_of(std::uint32_t addr, Time from = 0) {
        std::vector<BusAccess> out;
        for (const BusAccess &a : t().soc().bus.record())
            if (a.addr == addr && a.time >= from) out.push_back(a);
        return out;
    }
    void in_kernel(std::function<void()> fn) { ASSERT_TRUE(t().run_in_kernel(std::move(fn))); }
};

// ---- the majority read, through the tick's hook duty ----

struct MajorityCase {
    const char *name;
    int steady;        // the hook line's level
    int glitched;      // samples that see the other level
    const char *seen;  // events
};

void PrintTo(const MajorityCase &c, std::ostream *os) { *os << c.name; }

class MajorityReadTest : public PinHelperTest,
                         public ::testing::WithParamInterface<MajorityCase> {};

TEST_P(MajorityReadTest, GlitchCoveringSomeOfTheTenSamples) {
    const MajorityCase &c = GetParam();
    auto settle = [&] {
        t().board().hook.set_level(c.steady);
        run(milliseconds(45));
        events.clear();
        t().soc().bus.set_recording(true);
    };
    // A first run finds when the tick after 45 ms samples the hook: its
    // first ten reads of GPFDAT. The terminal is deterministic, so a second
    // run samples at the same instants.
    settle();
    const Time from = t().now();
    run(milliseconds(20));
    auto reads = accesses_of(regs::GPFDAT, from);
    ASSERT_GE(reads.size(), 10u);
    reads.resize(10);
    for (std::size_t i = 1; i < reads.size(); ++i)
        ASSERT_EQ(reads[i].time - reads[i - 1].time, nanoseconds(100));

    reboot();
    settle();
    const Time first = reads[2].time - nanoseconds(50);  // from the third sample on
    const Time last = reads[2 + c.glitched - 1].time + nanoseconds(50);
    t().board().hook.glitch(first, last - first, !c.steady);
    run(milliseconds(40));
    auto again = accesses_of(regs::GPFDAT, from);
    ASSERT_GE(again.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(again[i].time, reads[i].time);
        const int high = (again[i].value >> 1) & 1u;
        const bool in_glitch = i >= 2 && i < static_cast<std::size_t>(2 + c.glitched);
        EXPECT_EQ(high, in_glitch ? !c.steady : c.steady) << "sample " << i;
    }
    EXPECT_EQ(event_text(), c.seen);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, MajorityReadTest,
    ::testing::Values(MajorityCase{"six_high_reads_high", 1, 4, ""},
                      MajorityCase{"five_high_reads_low", 1, 5, "Hh"},
                      MajorityCase{"five_high_of_low_line_reads_low", 0, 5, ""},
                      MajorityCase{"six_high_of_low_line_reads_high", 0, 6, "hH"}),
    [](const auto &info) { return std::string(info.param.name); });

// The majority read ignores the configuration half of the pin code.
TEST_F(PinHelperTest, MajorityReadUsesOnlyPortAndBit) {
    auto mread = module_fn<int(unsigned int)>("probe_mread_gpio");
    int full = -1, bare = -1;
    t().board().hook.set_level(1);
    in_kernel([&] {
        full = mread(0x00010501);
        bare = mread(0x0501);
    });
    EXPECT_EQ(full, 1);
    EXPECT_EQ(bare, 1);
    t().board().hook.set_level(0);
    in_kernel([&] {
        full = mread(0x00010501);
        bare = mread(0x0501);
    });
    EXPECT_EQ(full, 0);
    EXPECT_EQ(bare, 0);
}

// ---- set and clear ----

TEST_F(PinHelperTest, SetAndClearChangeOnlyTheMaskAndReadBackOnce) {
    auto set = module_fn<void(unsigned long, unsigned int)>("probe_gpio_set_bits");
    auto clear = module_fn<void(unsigned long, unsigned int)>("probe_gpio_clear_bits");
    sim::RegisterBus &bus = t().soc().bus;
    bus.write(regs::GPDDAT, 0xA5A5u);
    bus.set_recording(true);
    in_kernel([&] {
        set(regs::GPDDAT, 1u << 9);
        clear(regs::GPDDAT, 1u << 13);
    });
    const auto a = accesses_of(regs::GPDDAT);
    // Read, write back what was read with the mask's bits changed, read once more.
    ASSERT_EQ(a.size(), 6u);
    EXPECT_FALSE(a[0].write);
    EXPECT_EQ(a[0].value & 0xFF00u, 0xA500u);  // the outputs GPD8-15
    EXPECT_TRUE(a[1].write);
    EXPECT_EQ(a[1].value, a[0].value | (1u << 9));
    EXPECT_FALSE(a[2].write);
    EXPECT_EQ(a[2].value & 0xFF00u, 0xA700u);
    EXPECT_FALSE(a[3].write);
    EXPECT_TRUE(a[4].write);
    EXPECT_EQ(a[4].value, a[3].value & ~(1u << 13));
    EXPECT_FALSE(a[5].write);
    EXPECT_EQ(a[5].value & 0xFF00u, 0x8700u);
}

TEST_F(PinHelperTest, AHandlerCallingAPinHelperStaysMaskedAndNothingNests) {
    auto set = module_fn<void(unsigned long, unsigned int)>("probe_gpio_set_bits");
    // The helper's register accesses carry the handler past a timer-0
    // reload, so IRQ 10 is pending when the helper finishes.
    run_to_next_period(-nanoseconds(150));
    bool masked_after = false;
    unsigned long ticks_inside = 0, ticks_before = 0;
    t().kernel().inject_interrupt(t().now(), [&] {
        ticks_before = ticks();
        set(regs::GPDDAT, 1u << 9);
        masked_after = t().kernel().irqs_masked();
        ticks_inside = ticks();
    });
    run(milliseconds(1));
    EXPECT_TRUE(masked_after);
    EXPECT_EQ(ticks_inside, ticks_before);  // the tick waited for the handler to return
    EXPECT_EQ(ticks(), ticks_before + 1);
    EXPECT_EQ(t().level(sim::gpd(9)), 1);
}

// ---- fields ----

TEST_F(PinHelperTest, AConfiguredFieldPassesThroughZeroEvenWhenItHoldsTheNewValue) {
    sim::RegisterBus &bus = t().soc().bus;
    ASSERT_EQ(write("F"), 1);
    bus.set_recording(true);
    ASSERT_EQ(write("F"), 1);  // the fields already hold 10 and 1
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;  // register, value
    const auto &rec = bus.record();
    for (std::size_t i = 0; i < rec.size(); ++i) {
        if (!rec[i].write || (rec[i].addr != regs::GPBCON && rec[i].addr != regs::GPBUP)) continue;
        writes.emplace_back(rec[i].addr, rec[i].value);
        ASSERT_LT(i + 1, rec.size());
        EXPECT_FALSE(rec[i + 1].write);  // each write is followed by one read of it
        EXPECT_EQ(rec[i + 1].addr, rec[i].addr);
    }
    ASSERT_EQ(writes.size(), 8u);
    // GPB0: function field bits 1-0, then pull-up bit 0; then GPB1.
    EXPECT_EQ(writes[0].first, regs::GPBCON);
    EXPECT_EQ(writes[0].second & 0x3u, 0u);
    EXPECT_EQ(writes[1].second & 0x3u, 2u);
    EXPECT_EQ(writes[2].first, regs::GPBUP);
    EXPECT_EQ(writes[2].second & 0x1u, 0u);
    EXPECT_EQ(writes[3].second & 0x1u, 1u);
    EXPECT_EQ(writes[4].second & 0xCu, 0u);
    EXPECT_EQ(writes[5].second & 0xCu, 8u);
    EXPECT_EQ(writes[6].second & 0x2u, 0u);
    EXPECT_EQ(writes[7].second & 0x2u, 2u);
}

// ---- the USB power switch ----

struct UsbCase {
    unsigned int code;
    int nqm;
    int on;
    int level;
};

void PrintTo(const UsbCase &c, std::ostream *os) {
    *os << std::hex << "code 0x" << c.code << std::dec << " nqm " << c.nqm << " on " << c.on;
}

class UsbPowerTest : public PinHelperTest, public ::testing::WithParamInterface<UsbCase> {};

TEST_P(UsbPowerTest, OnDrivesHighUnlessTheVariantInvertsIt) {
    const UsbCase &c = GetParam();
    auto usb = module_fn<void(unsigned int, int)>("probe_usb_pwr");
    var<int>("s_bNQM") = c.nqm;
    const sim::PinId pin{6, c.code & 0xFFu};
    force_pin(pin, !c.level);
    in_kernel([&] { usb(c.code, c.on); });
    EXPECT_EQ(t().soc().gpio.level(pin), c.level);
}

INSTANTIATE_TEST_SUITE_P(Codes, UsbPowerTest,
                         ::testing::Values(UsbCase{0x0101060E, 0, 1, 1},
                                           UsbCase{0x0101060E, 0, 0, 0},
                                           UsbCase{0x0101060E, 1, 1, 0},
                                           UsbCase{0x0101060E, 1, 0, 1}, UsbCase{0x060E, 0, 1, 1},
                                           UsbCase{0x060E, 1, 1, 0}, UsbCase{0x060F, 0, 0, 0},
                                           UsbCase{0x0101060F, 1, 0, 1}));

}  // namespace
