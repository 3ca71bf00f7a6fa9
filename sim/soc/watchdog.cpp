#include "watchdog.h"

namespace sim {

Watchdog::Watchdog(EventQueue &events, Intc &intc)
    : RegisterBlock("WDT", {read_write(WTCON, "WTCON", kBootWtcon),
                            read_write(WTDAT, "WTDAT", 0x8000, 0xFFFFu),
                            read_write(WTCNT, "WTCNT", 0x8000, 0xFFFFu)}),
      events_(events),
      intc_(intc) {}

Time Watchdog::count_period_of(std::uint32_t wtcon) {
    const std::uint32_t prescaler = (wtcon >> 8) & 0xFFu;
    const std::uint32_t division = 16u << ((wtcon >> 3) & 3u);
    return kPclkPeriod * static_cast<Time>(prescaler + 1) * static_cast<Time>(division);
}

std::uint32_t Watchdog::count() const {
    if (!counting_) return held_;
    const Time k = (events_.now() - t0_) / tick_;
    return k >= static_cast<Time>(from_) ? 0u : from_ - static_cast<std::uint32_t>(k);
}

Time Watchdog::expiry() const {
    if (!counting_) return kNever;
    // A counter loaded with 0 expires after one count.
    return t0_ + static_cast<Time>(from_ == 0 ? 1 : from_) * tick_;
}

void Watchdog::start(std::uint32_t from, Time tick) {
    if (expiry_ev_ != 0) events_.cancel(expiry_ev_);
    counting_ = true;
    from_ = from;
    tick_ = tick;
    t0_ = events_.now();
    expiry_ev_ = events_.schedule_at(expiry(), [this] {
        expiry_ev_ = 0;
        expire();
    });
}

void Watchdog::expire() {
    const std::uint32_t con = stored(WTCON);
    if (con & kInterruptEnable) intc_.request(9);
    if (con & kResetEnable) {
        counting_ = false;
        held_ = 0;
        resets_.push_back(events_.now());
        if (on_reset) on_reset(events_.now());
        return;
    }
    start(stored(WTDAT), tick_);
}

std::uint32_t Watchdog::on_read(std::uint32_t offset, std::uint32_t value) {
    return offset == WTCNT ? count() : value;
}

void Watchdog::on_write(std::uint32_t offset, std::uint32_t, std::uint32_t) {
    switch (offset) {
        case WTCNT:
            if (counting_)
                start(stored(WTCNT), tick_);
            else
                held_ = stored(WTCNT);
            break;
        case WTCON: {
            // Any change of the rate or the enable takes effect from the count
            // the counter holds now.
            const std::uint32_t current = count();
            if (expiry_ev_ != 0) events_.cancel(expiry_ev_);
            expiry_ev_ = 0;
            counting_ = false;
            held_ = current;
            if (enabled()) start(held_, count_period());
            break;
        }
        default:
            break;
    }
}

void Watchdog::reset() {
    if (expiry_ev_ != 0) events_.cancel(expiry_ev_);
    expiry_ev_ = 0;
    counting_ = false;
    reset_registers();
    held_ = stored(WTCNT);
}

}  // namespace sim
