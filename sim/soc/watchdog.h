// S3C2410 watchdog timer.
//
// Bus side: WTCON (15-8 prescaler, 5 enable, 4-3 division 16/32/64/128,
// 2 interrupt enable, 0 reset enable), WTDAT (reload value) and WTCNT (the
// down-counter, loaded by a write, computed from simulated time on a read).
// The kernel left prescaler 255 and division 128 with the watchdog off, so
// a count is 20 ns x 256 x 128 = 655.36 us (1525.9 counts a second).
//
// While enabled the counter counts down; when it reaches 0 it requests the
// watchdog interrupt (INTC bit 9) if enabled, resets the board if reset is
// enabled, and otherwise reloads from WTDAT and goes on. One event per
// expiry, never one per count.
//
// A reset is recorded with its time (resets()) and handed to on_reset; the
// S3C2410 then puts its peripherals back to their reset state and the
// terminal halts its kernel model (see S3c2410::on_board_reset).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "intc.h"
#include "regbus.h"

namespace sim {

class Watchdog : public RegisterBlock {
  public:
    enum : std::uint32_t { WTCON = 0x0, WTDAT = 0x4, WTCNT = 0x8 };
    static constexpr std::uint32_t kBootWtcon =
        (255u << 8) | (3u << 3);  // off, prescaler 255, 1/128
    static constexpr std::uint32_t kEnable = 1u << 5, kInterruptEnable = 1u << 2,
                                   kResetEnable = 1u << 0;
    static constexpr Time kPclkPeriod = nanoseconds(20);

    Watchdog(EventQueue &events, Intc &intc);

    // ---- backend ----
    Time count_period() const { return count_period_of(stored(WTCON)); }
    bool enabled() const { return (stored(WTCON) & kEnable) != 0; }
    std::uint32_t count() const;
    // When the running counter reaches 0, or kNever.
    Time expiry() const;
    const std::vector<Time> &resets() const { return resets_; }
    std::function<void(Time)> on_reset;

    // The SoC's reset: registers to their boot values, counter stopped.
    void reset();

  protected:
    bool computed_read(std::uint32_t offset) const override { return offset == WTCNT; }
    std::uint32_t on_read(std::uint32_t offset, std::uint32_t value) override;
    void on_write(std::uint32_t offset, std::uint32_t before, std::uint32_t written) override;

  private:
    static Time count_period_of(std::uint32_t wtcon);
    void start(std::uint32_t from, Time tick);
    void expire();

    EventQueue &events_;
    Intc &intc_;
    bool counting_ = false;
    std::uint32_t held_ = 0x8000;  // the counter while stopped
    Time t0_ = 0;                  // when the running counter held from_
    std::uint32_t from_ = 0;
    Time tick_ = 0;
    EventQueue::Id expiry_ev_ = 0;
    std::vector<Time> resets_;
};

}  // namespace sim
