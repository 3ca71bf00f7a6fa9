// The module's intercom time base as a test predicts it from timer 2.
//
// The time base falls by the reload value at each timer-2 tick; a reading
// at count resolution is that plus TCNTO2. A period is reload + 1 counts,
// so such a reading falls by one a count except across a reload, where it
// holds one count longer; at tick resolution it falls by the reload once a
// period. Valid while timer 2 runs with one reload value (no bell).
#pragma once

#include <cstdint>

#include "terminal.h"

namespace tz2test {

class Timer2Clock {
  public:
    explicit Timer2Clock(sim::Terminal &t)
        : pwm_(t.soc().pwm),
          anchor_(pwm_.period_start(2)),
          count_(pwm_.count_period(2)),
          reload_(pwm_.live_count(2)) {}

    sim::Time count() const { return count_; }
    std::uint32_t reload() const { return reload_; }
    sim::Time tick() const { return count_ * (reload_ + 1); }

    // By how much a count-resolution reading at `b` is below one at `a`.
    std::int64_t units_between(sim::Time a, sim::Time b) const { return units(b) - units(a); }
    // The middle of the first count whose reading is `n` below the reading at
    // `from` (a time in the middle of a count, as this gives them).
    sim::Time after_units(sim::Time from, std::int64_t n) const {
        const std::int64_t target = units(from) + n;
        const std::int64_t r = reload_;
        std::int64_t g = target + floordiv(target, r + 1) - 2;  // below the answer
        while (g - floordiv(g, r + 1) < target) ++g;
        return anchor_ + g * count_ + count_ / 2;
    }
    // The middle of the count `n` counts after (or before) the one holding t.
    sim::Time counts_after(sim::Time t, std::int64_t n) const {
        return anchor_ + (floordiv(t - anchor_, count_) + n) * count_ + count_ / 2;
    }
    // Timer-2 reloads (ticks) in (a, b].
    std::int64_t ticks_between(sim::Time a, sim::Time b) const {
        return floordiv(b - anchor_, tick()) - floordiv(a - anchor_, tick());
    }
    // The first reload at or after t.
    sim::Time next_tick(sim::Time t) const {
        const std::int64_t k = floordiv(t - anchor_ + tick() - 1, tick());
        return anchor_ + k * tick();
    }

  private:
    static std::int64_t floordiv(std::int64_t a, std::int64_t b) {
        return a >= 0 ? a / b : -((-a + b - 1) / b);
    }
    std::int64_t units(sim::Time t) const {
        const std::int64_t g = floordiv(t - anchor_, count_);
        return g - floordiv(g, static_cast<std::int64_t>(reload_) + 1);
    }

    const sim::PwmTimers &pwm_;
    sim::Time anchor_;
    sim::Time count_;
    std::uint32_t reload_;
};

// The I/O tick (timer 0) keeps interrupts masked for a few microseconds;
// an edge that must be timed to the count has to avoid it.
inline bool io_tick_near(sim::Terminal &t, sim::Time at, sim::Time window = sim::microseconds(30)) {
    const sim::PwmTimers &pwm = t.soc().pwm;
    if (!pwm.counting(0)) return false;
    const sim::Time period = pwm.count_period(0) * (pwm.live_count(0) + 1);
    const sim::Time since = (at - pwm.period_start(0)) % period;
    const sim::Time phase = since < 0 ? since + period : since;
    return phase < window || period - phase < sim::microseconds(2);
}

}  // namespace tz2test
