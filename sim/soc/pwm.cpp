#include "pwm.h"

namespace sim {

namespace {

std::vector<RegisterBlock::Def> pwm_defs() {
    using B = RegisterBlock;
    // The mask makes the block drop higher bits: writing 0x12345 to TCNTB0 stores 0x2345, so a
    // live count taken from it fits in 16 bits.
    constexpr std::uint32_t k16 = 0xFFFFu;  // the timers' 16-bit buffers
    return {
        B::read_write(PwmTimers::TCFG0, "TCFG0", PwmTimers::kBootTcfg0),
        B::read_write(PwmTimers::TCFG1, "TCFG1", 0),
        B::read_write(PwmTimers::TCON, "TCON", PwmTimers::kBootTcon),
        B::read_write(PwmTimers::TCNTB0, "TCNTB0", 0, k16),
        B::read_write(PwmTimers::TCMPB0, "TCMPB0", 0, k16),
        B::read_only(PwmTimers::TCNTO0, "TCNTO0", 0),
        B::read_write(PwmTimers::TCNTB1, "TCNTB1", 0, k16),
        B::read_write(PwmTimers::TCMPB1, "TCMPB1", 0, k16),
        B::read_only(PwmTimers::TCNTO1, "TCNTO1", 0),
        B::read_write(PwmTimers::TCNTB2, "TCNTB2", 0, k16),
        B::read_write(PwmTimers::TCMPB2, "TCMPB2", 0, k16),
        B::read_only(PwmTimers::TCNTO2, "TCNTO2", 0),
        B::read_write(PwmTimers::TCNTB3, "TCNTB3", 0),
        B::read_write(PwmTimers::TCMPB3, "TCMPB3", 0),
        B::read_only(PwmTimers::TCNTO3, "TCNTO3", 0),
        B::read_write(PwmTimers::TCNTB4, "TCNTB4", PwmTimers::kBootTcntb4),
        B::read_only(PwmTimers::TCNTO4, "TCNTO4", 0),
    };
}

constexpr std::uint32_t kKernelTcfg0 = 0x0000FF00u;  // prescaler 1
constexpr std::uint32_t kKernelTcfg1 = 0x00FFF000u;  // timer 3, 4 and DMA fields
constexpr std::uint32_t kKernelTcon = 0x007F0000u;   // timers 3 and 4
constexpr unsigned kStart = 0, kManualUpdate = 1, kInverter = 2, kAutoReload = 3;

}  // namespace

bool PwmTimers::compare_event_wanted(unsigned n) const {
    // Timer 2 reloads some 2000 times a second; its compare edge matters only
    // while GPB2 shows it.
    return n < 2 || gpio_.function({1, 2}) == Gpio::kFunction;
}

void PwmTimers::refresh_pin(unsigned n) { gpio_.refresh({1, n}); }

void PwmTimers::cancel_events(unsigned n) {
    events_.cancel(reload_ev_[n]);
    events_.cancel(compare_ev_[n]);
}

// Inline: each reload of timer 2, some 2000 a second, starts a period.
[[gnu::always_inline]] inline void PwmTimers::start_period(unsigned n, std::uint32_t from_count) {
    Timer &t = timers_[n];
    cancel_events(n);
    const Time now = events_.now();
    t.counting = true;
    if (from_count > t.cnt) from_count = t.cnt;
    // t0 is set back to when the count would have held cnt, so a resumed timer keeps its place:
    // cnt 9 resumed at 4 puts t0 five ticks in the past, leaving the reload five ticks ahead.
    t.t0 = now - static_cast<Time>(t.cnt - from_count) * t.tick;
    if (t.cmp < t.cnt && compare_event_wanted(n)) {
        const Time at = t.t0 + static_cast<Time>(t.cnt - t.cmp) * t.tick;
        // A timer resumed at or past its compare point is already in its second phase, so there is
        // no edge left to schedule.
        if (at > now) events_.schedule(compare_ev_[n], at);
    }
    // The extra count is the full tick spent at 0: cnt 9 reloads ten ticks after t0.
    events_.schedule(reload_ev_[n], t.t0 + static_cast<Time>(t.cnt + 1) * t.tick);
}

// Inline into each timer's own event.
[[gnu::always_inline]] inline void PwmTimers::reload(unsigned n) {
    Timer &t = timers_[n];
    ++t.reloads;
    if (tcon_bit(n, kAutoReload)) [[likely]] {
        // The double buffers are taken here, so values written during a
        // period shape the next one.
        t.cnt = stored_at(tcntb_i_[n]);
        t.cmp = stored_at(tcmpb_i_[n]);
        // A divider changed mid-period takes effect here, since t.tick must stay fixed while
        // count() divides by it.
        t.tick = count_period_[n];
        start_period(n, t.cnt);
    } else {
        // One shot: the counter stays at 0 and the output returns to its first level.
        t.counting = false;
        t.held = 0;
        t.held_second = false;
    }
    intc_.request(10 + n);
    refresh_pin(n);
    if (on_reload) [[unlikely]]
        on_reload(n);
}

void PwmTimers::expire_now(unsigned n) {
    if (!timers_.at(n).counting) return;
    cancel_events(n);
    reload(n);
}

template <unsigned N>
void PwmTimers::fire_reload(void *self, unsigned) {
    static_cast<PwmTimers *>(self)->reload(N);
}

PwmTimers::PwmTimers(EventQueue &events, Intc &intc, Gpio &gpio, Diagnostics &diagnostics)
    : RegisterBlock("PWM", pwm_defs()),
      events_(events),
      intc_(intc),
      gpio_(gpio),
      diagnostics_(diagnostics) {
    update_count_periods();
    for (unsigned n = 0; n < kTimers; ++n)
        gpio_.set_alternate_source({1, n}, [this, n] { return tout(n); });
}

// Misuse of the kernel's timers.
void PwmTimers::fail(const std::string &what) { diagnostics_.error("PWM", what); }

void PwmTimers::set_kernel_prescaler1(unsigned value) {
    // Stored through reg(), not a bus write, so on_write does not report the kernel's field as
    // changed; the cached periods must then be refreshed by hand.
    reg(TCFG0) = (reg(TCFG0) & ~kKernelTcfg0) | ((value & 0xFFu) << 8);
    update_count_periods();
}

void PwmTimers::update_count_periods() {
    const std::uint32_t cfg0 = stored_at(tcfg0_i_);
    for (unsigned n = 0; n < kTimers; ++n) {
        // With the boot values timer 0 counts every 20 * 1 * 2 = 40 ns, and timer 2, with
        // prescaler 15, every 20 * 16 * 2 = 640 ns.
        const std::uint32_t prescaler = n < 2 ? cfg0 & 0xFFu : (cfg0 >> 8) & 0xFFu;
        const std::uint32_t mux = (stored_at(tcfg1_i_) >> (4 * n)) & 0xFu;
        // 0 to 3: 1/2, 1/4, 1/8, 1/16; above: the external TCLK, not on this board.
        const std::uint32_t divider = mux < 4 ? 2u << mux : 16u;
        count_period_[n] =
            kPclkPeriod * static_cast<Time>(prescaler + 1) * static_cast<Time>(divider);
    }
}

std::uint32_t PwmTimers::count(unsigned n) const {
    const Timer &t = timers_.at(n);
    if (!t.counting) return t.held;
    const Time k = (events_.now() - t.t0) / t.tick;
    // Clamped because the reload instant is cnt + 1 ticks after t0: a read there before the event
    // has run gives 0 instead of wrapping.
    return k >= static_cast<Time>(t.cnt) ? 0u : t.cnt - static_cast<std::uint32_t>(k);
}

bool PwmTimers::second_phase(unsigned n) const {
    const Timer &t = timers_[n];
    if (!t.counting) return t.held_second;
    return t.cmp < t.cnt && events_.now() >= t.t0 + static_cast<Time>(t.cnt - t.cmp) * t.tick;
}

int PwmTimers::tout(unsigned n) const {
    return (second_phase(n) != tcon_bit(n, kInverter)) ? 1 : 0;
}


void PwmTimers::fire_compare(void *self, unsigned n) {
    static_cast<PwmTimers *>(self)->refresh_pin(n);
}

void PwmTimers::stop(unsigned n) {
    Timer &t = timers_[n];
    // Both values must be taken while counting is still true; afterwards count() and
    // second_phase() would just return the old held ones.
    t.held = count(n);
    t.held_second = second_phase(n);
    t.counting = false;
    cancel_events(n);
}

void PwmTimers::tcon_written(std::uint32_t before, std::uint32_t after) {
    for (unsigned n = 0; n < kTimers; ++n) {
        Timer &t = timers_[n];
        const unsigned s = tcon_shift(n);
        const bool start = (after >> (s + kStart)) & 1u,
                   manual = (after >> (s + kManualUpdate)) & 1u;
        const bool was_start = (before >> (s + kStart)) & 1u,
                   was_manual = (before >> (s + kManualUpdate)) & 1u;
        // Start has no effect while manual update is also set, so the usual sequence is a write
        // with manual update, then one with start alone.
        const bool run = start && !manual, was_run = was_start && !was_manual;
        if (t.counting && !run) stop(n);
        if (manual) {
            // A manual update holds the counter loaded from the buffers and
            // puts the output at its first level.
            t.cnt = stored(tcntb(n));
            t.cmp = stored(tcmpb(n));
            t.held = t.cnt;
            t.held_second = false;
        }
        // Only a change to running starts a timer: one that finished a one-shot stays at 0 until a
        // TCON write takes it out of running and a later one starts it again.
        if (run && !was_run && !t.counting) {
            const std::uint32_t mux = (stored(TCFG1) >> (4 * n)) & 0xFu;
            if (mux >= 4)
                fail("PWM timer " + std::to_string(n) +
                     " started on the external clock TCLK, which the board does not have");
            t.tick = count_period(n);
            start_period(n, t.held);
        }
        refresh_pin(n);
    }
}

std::uint32_t PwmTimers::on_read(std::uint32_t offset, std::uint32_t value) {
    if (offset == TCNTO0) return count(0);
    if (offset == TCNTO1) return count(1);
    if (offset == TCNTO2) return count(2);
    return value;
}

void PwmTimers::on_write(std::uint32_t offset, std::uint32_t before, std::uint32_t written) {
    switch (offset) {
        case TCFG0:
            if ((before ^ written) & kKernelTcfg0)
                fail("TCFG0 prescaler 1 changed: it belongs to the kernel's timers");
            update_count_periods();
            break;
        case TCFG1:
            if ((before ^ written) & kKernelTcfg1)
                fail("TCFG1 fields of timers 3 and 4 changed: they belong to the kernel");
            update_count_periods();
            break;
        case TCON:
            if ((before ^ written) & kKernelTcon)
                fail("TCON bits of timers 3 and 4 changed: they belong to the kernel");
            // `written` can stand for the new stored value, as TCON's row makes every bit
            // writable.
            tcon_written(before, written);
            break;
        case TCNTB3:
        case TCMPB3:
        case TCNTB4:
            fail(std::string("write to ") + register_name(offset) +
                 ": timers 3 and 4 belong to the kernel");
            break;
        default:
            break;
    }
}

void PwmTimers::reset() {
    for (unsigned n = 0; n < kTimers; ++n) cancel_events(n);
    timers_ = {};
    // This bypasses on_write, so events, live state and cached periods are reset by hand; pins
    // come last because tout() reads the fresh TCON and timer state.
    reset_registers();
    update_count_periods();
    for (unsigned n = 0; n < kTimers; ++n) refresh_pin(n);
}

}  // namespace sim
