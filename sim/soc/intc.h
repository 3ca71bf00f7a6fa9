// S3C2410 interrupt controller: the source and interrupt pending registers.
// Masking and priorities are the kernel's business here (disable_irq and
// enable_irq are kernel-level), so INTMSK and PRIORITY are plain storage.
#pragma once

#include <cstdint>
#include <functional>

#include "regbus.h"

namespace sim {

class Intc : public RegisterBlock {
  public:
    enum : std::uint32_t {
        SRCPND = 0x00,
        INTMOD = 0x04,
        INTMSK = 0x08,
        PRIORITY = 0x0C,
        INTPND = 0x10,
        INTOFFSET = 0x14,
        SUBSRCPND = 0x18,
        INTSUBMSK = 0x1C
    };
    Intc();

    // A source requests: latches its SRCPND (and INTPND) bit.
    void request(unsigned bit) {
        reg_at(srcpnd_index_) |= 1u << bit;
        reg_at(intpnd_index_) |= 1u << bit;
    }
    // The kernel's acknowledge of a main source (the SoC then re-latches
    // level-triggered sources itself).
    void clear(unsigned bit) {
        reg_at(srcpnd_index_) &= ~(1u << bit);
        reg_at(intpnd_index_) &= ~(1u << bit);
    }
    // By kept index: the kernel asks at every preemption point.
    bool pending(unsigned bit) const { return (source_pending() >> bit) & 1u; }
    std::uint32_t source_pending() const { return stored_at(srcpnd_index_); }
    const std::uint32_t *source_pending_word() const { return stored_word(srcpnd_index_); }

    // Called after the module cleared pending bits, so level-triggered
    // sources can request again.
    std::function<void()> on_cleared;

  protected:
    void on_write(std::uint32_t offset, std::uint32_t before, std::uint32_t written) override;

  private:
    int srcpnd_index_ = register_index(SRCPND);
    int intpnd_index_ = register_index(INTPND);
};

}  // namespace sim
