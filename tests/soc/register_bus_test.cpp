// The bus takes plain reads straight from the words the models expose; they
// must always hold what the model's own read returns.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "busy_mix.h"
#include "soc/s3c2410.h"
#include "terminal.h"

namespace {

// Every register of the block whose read the bus may take directly.
void expect_direct_words_agree(sim::MmioDevice &d, std::uint32_t size, const std::string &when) {
    for (std::uint32_t off = 0; off < size; off += 4) {
        const std::uint32_t *word = d.read_word(off);
        if (word == nullptr) continue;
        std::uint32_t value = 0;
        ASSERT_TRUE(d.read(off, value)) << d.name() << " +0x" << std::hex << off;
        EXPECT_EQ(*word, value) << d.name() << " +0x" << std::hex << off << " " << when;
    }
}

TEST(RegisterBus, DirectReadsMatchTheModelsThroughABusyRun) {
    sim::Terminal t;
    sim::BusyMix mix(t, false);
    ASSERT_TRUE(mix.start());
    auto &soc = t.soc();
    // Most registers go direct; the computed ones never do.
    EXPECT_NE(soc.gpio.read_word(0x54), nullptr);  // GPFDAT, kept as it reads
    EXPECT_EQ(soc.pwm.read_word(sim::PwmTimers::TCNTO2), nullptr);
    EXPECT_EQ(soc.iic.read_word(sim::IicController::IICSTAT), nullptr);
    EXPECT_EQ(soc.wdt.read_word(sim::Watchdog::WTCNT), nullptr);
    EXPECT_EQ(soc.gpio.read_word(0x02), nullptr);  // not a register
    for (int step = 0; step < 600; ++step) {
        mix.run_for(sim::microseconds(4999));  // lands all over the I2C phases and timer periods
        const std::string when = "at step " + std::to_string(step);
        expect_direct_words_agree(soc.gpio, 0x100, when);
        expect_direct_words_agree(soc.intc, 0x20, when);
        expect_direct_words_agree(soc.pwm, 0x44, when);
        expect_direct_words_agree(soc.wdt, 0x0C, when);
        expect_direct_words_agree(soc.iic, 0x10, when);
        if (HasFailure()) break;
    }
    mix.stop();
}

// What a write leaves in a register is the table's: writable bits take the
// value, clear-on-write bits are cleared by a 1 (or, IICCON's pending flag,
// by a 0), read-only registers keep theirs.
struct MaskCase {
    const char *name;
    std::uint32_t base, offset;
    std::function<void(sim::S3c2410 &)> before;  // sets bits up
    std::uint32_t written, stored;
};

class WriteMaskTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(WriteMaskTest, AWriteChangesOnlyTheBitsTheTableNames) {
    using S = sim::S3c2410;
    const MaskCase &c = GetParam();
    sim::EventQueue q;
    sim::Diagnostics diagnostics{q};
    S soc{q, diagnostics};
    if (c.before) c.before(soc);
    soc.bus.write(c.base + c.offset, c.written);
    const sim::RegisterBlock *block = c.base == S::kPwmBase   ? &soc.pwm
                                      : c.base == S::kWdtBase ? &soc.wdt
                                      : c.base == S::kIicBase ? &soc.iic
                                      : c.base == S::kIntcBase
                                          ? static_cast<sim::RegisterBlock *>(&soc.intc)
                                          : &soc.gpio;
    EXPECT_EQ(block->stored(c.offset), c.stored) << std::hex << block->stored(c.offset);
    EXPECT_TRUE(diagnostics.errors().empty());
}

using S = sim::S3c2410;
INSTANTIATE_TEST_SUITE_P(
    Registers, WriteMaskTest,
    ::testing::Values(
        MaskCase{"TCNTB2", S::kPwmBase, sim::PwmTimers::TCNTB2, nullptr, 0xFFFFFFFFu, 0xFFFFu},
        MaskCase{"TCMPB0", S::kPwmBase, sim::PwmTimers::TCMPB0, nullptr, 0x00012345u, 0x2345u},
        MaskCase{"TCNTO0", S::kPwmBase, sim::PwmTimers::TCNTO0, nullptr, 0x1234u, 0},
        MaskCase{"WTDAT", S::kWdtBase, sim::Watchdog::WTDAT, nullptr, 0x12345678u, 0x5678u},
        MaskCase{"IICCON", S::kIicBase, sim::IicController::IICCON, nullptr, 0xFFFFFFFFu, 0xEFu},
        MaskCase{"IICSTAT", S::kIicBase, sim::IicController::IICSTAT, nullptr, 0xDFu, 0xD0u},
        MaskCase{"IICDS", S::kIicBase, sim::IicController::IICDS, nullptr, 0x1A5u, 0xA5u},
        MaskCase{"SRCPND", S::kIntcBase, sim::Intc::SRCPND,
                 [](S &soc) {
                     soc.intc.request(10);
                     soc.intc.request(12);
                 },
                 (1u << 10) | (1u << 11), 1u << 12},
        MaskCase{"INTOFFSET", S::kIntcBase, sim::Intc::INTOFFSET, nullptr, 7, 0},
        MaskCase{"INTMSK", S::kIntcBase, sim::Intc::INTMSK, nullptr, 0x0F0F0F0Fu, 0x0F0F0F0Fu},
        MaskCase{"EINTPEND", S::kGpioBase, sim::Gpio::EINTPEND,
                 [](S &soc) {
                     // EINT8 and EINT9 on GPG0 and GPG1 latch on a falling edge.
                     soc.gpio.set_trigger(8, 2);
                     soc.gpio.set_trigger(9, 2);
                     soc.gpio.drive({6, 0}, 0);
                     soc.gpio.drive({6, 1}, 0);
                 },
                 1u << 8, 1u << 9}),
    [](const auto &info) { return std::string(info.param.name); });


// Accesses off the registers' words, through the bus's direct paths or not:
// each is refused and reported, and changes nothing.
struct StrayAccess {
    const char *what;
    std::uint32_t addr;
};
const StrayAccess kStrayAccesses[] = {
    {"misaligned in GPIO", sim::S3c2410::kGpioBase + 0x56},
    {"unmodelled word in GPIO", sim::S3c2410::kGpioBase + 0xB4},
    {"past GPIO's table, inside its mapping", sim::S3c2410::kGpioBase + 0xFC},
    {"past the PWM block's mapping", sim::S3c2410::kPwmBase + 0x44},
    {"an unmapped page", 0xF7000000u},
};

class StrayAccessTest : public ::testing::TestWithParam<StrayAccess> {};

TEST_P(StrayAccessTest, ReadsAndWritesAreReportedAndChangeNothing) {
    sim::EventQueue q;
    sim::Diagnostics diagnostics{q};
    sim::S3c2410 soc{q, diagnostics};
    const std::uint32_t gpfdat = soc.gpio.stored(0x54);
    EXPECT_EQ(soc.bus.read(GetParam().addr), 0u);
    soc.bus.write(GetParam().addr, 0xFFFFFFFFu);
    EXPECT_EQ(diagnostics.errors().size(), 2u) << GetParam().what;
    EXPECT_EQ(soc.gpio.stored(0x54), gpfdat);
}

INSTANTIATE_TEST_SUITE_P(Each, StrayAccessTest, ::testing::ValuesIn(kStrayAccesses));

// While recording, every access is noted, those the bus takes directly
// otherwise too, and still reaches its register.
TEST(RegisterBus, RecordingNotesDirectReadsAndWrites) {
    sim::EventQueue q;
    sim::Diagnostics diagnostics{q};
    sim::S3c2410 soc{q, diagnostics};
    const std::uint32_t tcntb2 = sim::S3c2410::kPwmBase + sim::PwmTimers::TCNTB2;
    soc.bus.write(tcntb2, 7);  // before recording: not noted
    soc.bus.set_recording(true);
    soc.bus.write(tcntb2, 180);
    EXPECT_EQ(soc.bus.read(tcntb2), 180u);
    soc.bus.set_recording(false);
    soc.bus.write(tcntb2, 227);
    EXPECT_EQ(soc.bus.read(tcntb2), 227u);
    ASSERT_EQ(soc.bus.record().size(), 2u);
    EXPECT_TRUE(soc.bus.record()[0].write);
    EXPECT_EQ(soc.bus.record()[0].value, 180u);
    EXPECT_FALSE(soc.bus.record()[1].write);
    EXPECT_EQ(soc.bus.record()[1].addr, tcntb2);
    EXPECT_EQ(soc.bus.record()[1].value, 180u);
    EXPECT_TRUE(diagnostics.errors().empty());
}

}  // namespace
