// S3C2410 PWM timers 0 to 2 (timers 3 and 4 belong to the kernel).
//
// Bus side: TCFG0, TCFG1, TCON and per timer the buffers TCNTBn and TCMPBn
// and the observation register TCNTOn. The buffers are copied into the live
// count and compare registers at a manual update and, with auto-reload on,
// at each reload. A timer counts down from its live count: a period is
// count + 1 counts, and at its end the timer reloads and requests its
// interrupt (timer 0: INTC bit 10, timer 1: 11, timer 2: 12). TCNTOn is
// computed from simulated time, exactly.
//
// TOUTn (timer 0 on GPB0, 1 on GPB1, 2 on GPB2, shown when the pin's
// function is 10): with the inverter off the output is low from a reload (or
// a manual update) until the down-count reaches the compare value, then high
// for the last compare + 1 counts of the period; a compare value equal to or
// above the count never toggles it. The inverter flips the level.
//
// Event-driven: one event per reload, plus one at the compare point when the
// output toggles in that period (timers 0 and 1 always, timer 2 only while
// GPB2 is routed to it), never one per count.
//
// The kernel's share: TCFG0 prescaler 1 (timers 2-4), TCFG1's timer 3 and 4
// fields, TCON bits 16-22 and the timer 3 and 4 registers. The kernel set
// them at boot (prescaler 0 = 0, prescaler 1 = 15, timer 4 running its
// 10 ms tick); a write that changes them is a model error, since the module
// would have broken the kernel's tick.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "gpio.h"
#include "intc.h"
#include "regbus.h"

namespace sim {

class PwmTimers : public RegisterBlock {
  public:
    // clang-format off
    enum : std::uint32_t {
        TCFG0 = 0x00, TCFG1 = 0x04, TCON = 0x08,
        TCNTB0 = 0x0C, TCMPB0 = 0x10, TCNTO0 = 0x14,
        TCNTB1 = 0x18, TCMPB1 = 0x1C, TCNTO1 = 0x20,
        TCNTB2 = 0x24, TCMPB2 = 0x28, TCNTO2 = 0x2C,
        TCNTB3 = 0x30, TCMPB3 = 0x34, TCNTO3 = 0x38,
        TCNTB4 = 0x3C, TCNTO4 = 0x40,
    };
    // clang-format on
    static constexpr unsigned kTimers = 3;                // modelled: 0, 1, 2
    static constexpr Time kPclkPeriod = nanoseconds(20);  // PCLK 50 MHz
    // The kernel's boot values.
    static constexpr std::uint32_t kBootTcfg0 = 15u << 8;  // prescaler 1 = 15, prescaler 0 = 0
    static constexpr std::uint32_t kBootTcon =
        (1u << 20) | (1u << 22);                         // timer 4 runs, auto-reload
    static constexpr std::uint32_t kBootTcntb4 = 15624;  // 10 ms at 1.5625 MHz

    PwmTimers(EventQueue &events, Intc &intc, Gpio &gpio, Diagnostics &diagnostics);

    // ---- backend ----
    // Board setting: the prescaler 1 the kernel left (timer 2's rate). Only
    // before the module programs the timers; not a bus access.
    void set_kernel_prescaler1(unsigned value);
    // Nanoseconds per count of timer n with the current TCFG0 and TCFG1.
    Time count_period(unsigned n) const { return count_period_.at(n); }
    bool counting(unsigned n) const { return timers_.at(n).counting; }
    // The live count and compare registers, and the live down-count.
    std::uint32_t live_count(unsigned n) const { return timers_.at(n).cnt; }
    std::uint32_t live_compare(unsigned n) const { return timers_.at(n).cmp; }
    std::uint32_t count(unsigned n) const;
    // TOUTn as the timer drives it (whatever the pin's function).
    int tout(unsigned n) const;
    std::uint64_t reloads(unsigned n) const { return timers_.at(n).reloads; }
    // When the current period of timer n began (the last reload or start).
    Time period_start(unsigned n) const { return timers_.at(n).t0; }
    // Observers, called after a reload of timer n was taken.
    std::function<void(unsigned)> on_reload;
    // A stimulus: timer n, if counting, counts out now. Its reload and
    // interrupt come now in place of the ones that were due, and its next
    // periods run from here.
    void expire_now(unsigned n);

    // The SoC's reset: every timer stops, the registers go back to the boot values.
    void reset();

  protected:
    bool computed_read(std::uint32_t offset) const override {
        return offset == TCNTO0 || offset == TCNTO1 || offset == TCNTO2;
    }
    std::uint32_t on_read(std::uint32_t offset, std::uint32_t value) override;
    void on_write(std::uint32_t offset, std::uint32_t before, std::uint32_t written) override;

  private:
    struct Timer {
        std::uint32_t cnt = 0;  // live count register (period = cnt + 1 counts)
        std::uint32_t cmp = 0;  // live compare register
        bool counting = false;
        Time t0 = 0;               // when the down-count held cnt
        Time tick = 0;             // nanoseconds per count in this period
        std::uint32_t held = 0;    // the count while not counting
        bool held_second = false;  // the output phase while not counting
        std::uint64_t reloads = 0;
    };
    // One per timer, so that each reload is compiled for its timer (timer 2's
    // is the event queue's hot event).
    template <unsigned N>
    static void fire_reload(void *self, unsigned);
    static void fire_compare(void *self, unsigned n);
    static unsigned tcon_shift(unsigned n) { return n == 0 ? 0 : 4 * n + 4; }
    static std::uint32_t tcntb(unsigned n) { return 0x0C + 0x0C * n; }
    static std::uint32_t tcmpb(unsigned n) { return 0x10 + 0x0C * n; }
    bool tcon_bit(unsigned n, unsigned bit) const {
        return (stored_at(tcon_i_) >> (tcon_shift(n) + bit)) & 1u;
    }
    bool second_phase(unsigned n) const;
    void start_period(unsigned n, std::uint32_t from_count);
    void stop(unsigned n);
    void cancel_events(unsigned n);
    void reload(unsigned n);
    void refresh_pin(unsigned n);
    bool compare_event_wanted(unsigned n) const;
    void tcon_written(std::uint32_t before, std::uint32_t after);
    void fail(const std::string &what);
    // Kept, since every reload asks: after each change of TCFG0 or TCFG1.
    void update_count_periods();

    EventQueue &events_;
    Intc &intc_;
    Gpio &gpio_;
    Diagnostics &diagnostics_;
    std::array<Timer, kTimers> timers_;
    std::array<Time, kTimers> count_period_{};
    // Register indices, looked up once: every reload reads them.
    int tcfg0_i_ = register_index(TCFG0), tcfg1_i_ = register_index(TCFG1),
        tcon_i_ = register_index(TCON);
    std::array<int, kTimers> tcntb_i_{register_index(tcntb(0)), register_index(tcntb(1)),
                                      register_index(tcntb(2))};
    std::array<int, kTimers> tcmpb_i_{register_index(tcmpb(0)), register_index(tcmpb(1)),
                                      register_index(tcmpb(2))};
    // The events of each timer: its reload, and its compare point.
    // Timer 2's reloads, some 2000 a second, are the queue's hot event.
    std::array<sim::Timer, kTimers> reload_ev_{
        {{&fire_reload<0>, this, 0},
         {&fire_reload<1>, this, 1},
         {&fire_reload<2>, this, 2, sim::Timer::Rate::Frequent}}};
    std::array<sim::Timer, kTimers> compare_ev_{
        {{&fire_compare, this, 0}, {&fire_compare, this, 1}, {&fire_compare, this, 2}}};
};

}  // namespace sim
