// The bus takes plain reads straight from the words the models expose; they
// must always hold what the model's own read returns.
#include <gtest/gtest.h>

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

}  // namespace
