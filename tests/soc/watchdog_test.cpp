// The watchdog model on its own: the kernel's rate, WTCNT from time,
// reloads from WTDAT, the interrupt and the board reset.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "soc/s3c2410.h"

namespace {

using sim::milliseconds;
using sim::nanoseconds;
using sim::Time;
using sim::Watchdog;

constexpr std::uint32_t kWdt = 0xF3000000u;
constexpr Time kCount = nanoseconds(655360);  // 20 ns x 256 x 128

class WatchdogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        soc.on_board_reset = [this](Time at) { board_resets.push_back(at); };
    }
    void TearDown() override { EXPECT_THAT(diagnostics.texts(), ::testing::IsEmpty()); }
    void w(std::uint32_t off, std::uint32_t v) { soc.bus.write(kWdt + off, v); }
    std::uint32_t r(std::uint32_t off) { return soc.bus.read(kWdt + off); }
    void run_to(Time t) {
        while (q.run_next(t)) {
        }
        if (t > q.now()) q.set_now(t);
    }
    sim::EventQueue q;
    sim::Diagnostics diagnostics{q};
    sim::S3c2410 soc{q, diagnostics};
    std::vector<Time> board_resets;
};

TEST_F(WatchdogTest, TheKernelLeftItOffAt1525Point9CountsASecond) {
    EXPECT_FALSE(soc.wdt.enabled());
    EXPECT_EQ(soc.wdt.count_period(), kCount);
    EXPECT_EQ(4575 * kCount, milliseconds(2998) + nanoseconds(272000));
    run_to(milliseconds(100));
    EXPECT_EQ(r(Watchdog::WTCNT), 0x8000u);  // not counting
}

TEST_F(WatchdogTest, ArmedWithResetItResetsTheBoardWhenTheCountReachesZero) {
    run_to(milliseconds(7));
    w(Watchdog::WTCNT, 4575);
    w(Watchdog::WTDAT, 4575);
    w(Watchdog::WTCON, r(Watchdog::WTCON) | Watchdog::kEnable | Watchdog::kResetEnable);
    const Time armed = q.now();
    run_to(armed + 1000 * kCount + 1);
    EXPECT_EQ(r(Watchdog::WTCNT), 3575u);
    // Reloading the counter restarts the interval.
    w(Watchdog::WTCNT, 4575);
    const Time fed = q.now();
    run_to(fed + 4575 * kCount - 1);
    EXPECT_TRUE(soc.wdt.resets().empty());
    run_to(fed + 4575 * kCount);
    ASSERT_EQ(soc.wdt.resets().size(), 1u);
    EXPECT_EQ(soc.wdt.resets()[0], fed + 4575 * kCount);
    EXPECT_EQ(board_resets, soc.wdt.resets());
    // The reset put the SoC back: watchdog off, timers stopped.
    EXPECT_FALSE(soc.wdt.enabled());
    EXPECT_FALSE(soc.pwm.counting(0));
}

TEST_F(WatchdogTest, WithoutResetItRequestsItsInterruptAndReloadsFromWtdat) {
    w(Watchdog::WTDAT, 100);
    w(Watchdog::WTCNT, 50);
    w(Watchdog::WTCON, r(Watchdog::WTCON) | Watchdog::kEnable | Watchdog::kInterruptEnable);
    run_to(50 * kCount);
    EXPECT_TRUE(soc.intc.pending(9));
    EXPECT_EQ(r(Watchdog::WTCNT), 100u);
    soc.intc.clear(9);
    run_to(150 * kCount - 1);
    EXPECT_FALSE(soc.intc.pending(9));
    run_to(150 * kCount);
    EXPECT_TRUE(soc.intc.pending(9));
    EXPECT_TRUE(soc.wdt.resets().empty());
}

TEST_F(WatchdogTest, DisablingHoldsTheCount) {
    w(Watchdog::WTCNT, 1000);
    w(Watchdog::WTCON, r(Watchdog::WTCON) | Watchdog::kEnable | Watchdog::kResetEnable);
    run_to(10 * kCount);
    w(Watchdog::WTCON, r(Watchdog::WTCON) & ~Watchdog::kEnable);
    run_to(milliseconds(5000));
    EXPECT_EQ(r(Watchdog::WTCNT), 990u);
    EXPECT_TRUE(soc.wdt.resets().empty());
}

}  // namespace
