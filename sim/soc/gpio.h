// S3C2410 GPIO ports A to H and the external-interrupt logic.
//
// A pin's level: an output (function 01) shows its data latch; an alternate
// function with a model behind it (the timer outputs) shows that model's
// level; otherwise whatever the board drives, else the pull-up (UP bit 0)
// gives 1, and a floating pin with no pull-up reads 1 too. GPnDAT reads the
// latch for outputs and the level for every other pin.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "intc.h"
#include "regbus.h"
#include "retention.h"

namespace sim {

struct PinId {
    unsigned port;  // A = 0 ... H = 7
    unsigned bit;
    bool operator==(const PinId &) const = default;
    bool operator<(const PinId &o) const { return port != o.port ? port < o.port : bit < o.bit; }
};

// "GPB0" and the like.
std::string pin_name(PinId pin);
std::optional<PinId> parse_pin(const std::string &name);

struct LevelChange {
    Time time;
    int level;
};

// A line's level changes, the first entry its power-on level.
using LevelHistory = Record<LevelChange, &LevelChange::time, RecordKind::Levels>;
// The level at t; NotRetained when the history no longer reaches back to t.
inline int level_at(const LevelHistory &h, Time t) {
    h.require(t);
    const std::size_t after = h.upper_bound(t);
    return h.entries()[after > 0 ? after - 1 : 0].level;
}

class Gpio : public RegisterBlock {
  public:
    static constexpr unsigned kPorts = 8;
    // A pin's function: its two bits of GPnCON (GPACON has one bit a pin,
    // output or its function).
    enum PinFunction : unsigned { kInput = 0, kOutput = 1, kFunction = 2, kFunction2 = 3 };
    // What an external interrupt's three-bit code in EXTINTn asks for: 000
    // low level, 001 high level, 01x falling edge, 10x rising edge, 11x both.
    enum class Trigger { LowLevel, HighLevel, FallingEdge, RisingEdge, BothEdges };
    static constexpr Trigger trigger_of(unsigned code) {
        switch (code & 7u) {
            case 0:
                return Trigger::LowLevel;
            case 1:
                return Trigger::HighLevel;
            case 2:
            case 3:
                return Trigger::FallingEdge;
            case 4:
            case 5:
                return Trigger::RisingEdge;
            default:
                return Trigger::BothEdges;
        }
    }
    // Port n's (A = 0 ... H = 7) GPnCON, GPnDAT and GPnUP.
    static constexpr std::uint32_t con_offset(unsigned port) { return 0x10 * port; }
    static constexpr std::uint32_t dat_offset(unsigned port) { return 0x10 * port + 4; }
    static constexpr std::uint32_t up_offset(unsigned port) { return 0x10 * port + 8; }
    enum : std::uint32_t {
        EXTINT0 = 0x88,
        EXTINT1 = 0x8C,
        EXTINT2 = 0x90,
        EINTMASK = 0xA4,
        EINTPEND = 0xA8
    };

    // The pins' histories keep what `retention` says (everything without one).
    Gpio(const EventQueue &clock, Intc &intc, const RetentionPolicy *retention = nullptr);
    const RetentionPolicy *retention() const { return retention_; }

    // ---- backend: the board's side ----
    // Drive the pin from outside (a switch, a reader, an open-drain output) or
    // release it (std::nullopt).
    void drive(PinId pin, std::optional<int> level);
    // An alternate-function source (a timer output) for a pin.
    void set_alternate_source(PinId pin, std::function<int()> level);
    // Re-evaluate a pin whose alternate source changed. Only a pin showing
    // its alternate function can follow that source.
    void refresh(PinId pin) {
        if (function(pin) == kFunction) update_pin(pin.port, pin.bit);
    }
    int level(PinId pin) const;
    PinFunction function(PinId pin) const {
        const std::uint32_t c = stored_at(con_index_[pin.port]);
        if (pin.port == 0) return ((c >> pin.bit) & 1u) ? kFunction : kOutput;
        return static_cast<PinFunction>((c >> (2 * pin.bit)) & 3u);
    }
    bool pullup_enabled(PinId pin) const;
    // The pin's level changes kept (the first entry since power-on is the
    // power-on level); levels() has the times they cover.
    const std::vector<LevelChange> &history(PinId pin) const { return levels(pin).entries(); }
    const LevelHistory &levels(PinId pin) const { return histories_[pin.port][pin.bit]; }
    void on_change(PinId pin, std::function<void(Time, int)> listener);

    // A stimulus: EINTn requests (its pending bit, and its main source)
    // whatever its pin and trigger.
    void request_eint(unsigned eint) { latch(eint); }

    // ---- the board kernel's set_external_irq: only the trigger code ----
    void set_trigger(unsigned eint, unsigned code);
    // The code EXTINTn holds for EINTn.
    unsigned trigger(unsigned eint) const;
    std::uint32_t eint_pending() const { return stored_at(eintpend_index_); }
    const std::uint32_t *eint_pending_word() const { return stored_word(eintpend_index_); }
    // The kernel's view: after it acknowledged a main source, level-triggered
    // external interrupts whose condition still holds request again. Inline:
    // every acknowledge asks, and mostly no level trigger holds.
    void relatch_levels() {
        if (holding_ == 0) return;
        // Only those not latched yet; a latch changes no other line's condition.
        const std::uint32_t fresh = (holding_ & 0xFu & ~intc_.source_pending()) |
                                    (holding_ & 0xFFFFF0u & ~stored_at(eintpend_index_));
        if (fresh != 0) [[unlikely]]
            latch_all(fresh);
    }
    // The SoC's reset: every register back to its reset value, pins re-evaluated.
    void reset();

    // The bus reads the data registers from their kept words (the I/O tick
    // reads them many times a tick); on_read computes the same value.
    const std::uint32_t *read_word(std::uint32_t offset) const override {
        return is_data(offset) ? &data_read_[offset / 0x10] : RegisterBlock::read_word(offset);
    }

  protected:
    bool computed_read(std::uint32_t offset) const override { return is_data(offset); }
    std::uint32_t on_read(std::uint32_t offset, std::uint32_t value) override;
    void on_write(std::uint32_t offset, std::uint32_t before, std::uint32_t written) override;

  private:
    struct Pin {
        std::optional<int> driven;
        std::function<int()> alternate;
        int level = 1;
        std::vector<std::function<void(Time, int)>> listeners;
    };
    static unsigned pins_in(unsigned port);
    static constexpr std::uint32_t kPinMask[kPorts] = {0x7FFFFF, 0x7FF, 0xFFFF, 0xFFFF,
                                                       0xFFFF,   0xFF,  0xFFFF, 0x7FF};
    // Outputs read their latch, every other pin its level.
    std::uint32_t data_value(unsigned port, std::uint32_t latch) const {
        const std::uint32_t out = output_mask_[port];
        return ((latch & out) | (level_bits_[port] & ~out)) & kPinMask[port];
    }
    static bool is_data(std::uint32_t offset) { return offset < 0x80 && (offset & 0xF) == 4; }
    // What GPnDAT reads, kept up to date whenever the latch, the outputs or a level changes.
    void refresh_data_read(unsigned port) {
        data_read_[port] = data_value(port, stored_at(dat_index_[port]));
    }
    int compute(unsigned port, unsigned bit) const;
    void update_port(unsigned port);
    void update_pin(unsigned port, unsigned bit);
    // A write changed GPnCON or GPnDAT from `before`: only the pins whose
    // function or (as outputs) latch changed are looked at again.
    void function_changed(unsigned port, std::uint32_t before);
    void latch_changed(unsigned port, std::uint32_t before);
    void update_outputs(unsigned port);
    static std::optional<unsigned> eint_of(unsigned port, unsigned bit);
    void edge(unsigned eint, int before, int after);
    void latch(unsigned eint);
    void triggers_changed();
    // The level-triggered lines whose condition holds, kept whenever an EINT
    // pin's level or a trigger changes.
    void update_holding() {
        const std::uint32_t levels = (level_bits_[5] & 0xFFu) | ((level_bits_[6] & 0xFFFFu) << 8);
        holding_ = (level_low_ & ~levels) | (level_high_ & levels);
    }
    void latch_all(std::uint32_t eints);

    const EventQueue &clock_;
    Intc &intc_;
    const RetentionPolicy *retention_;
    std::array<std::array<Pin, 32>, kPorts> pins_;
    // Kept apart from the pins, which every register write looks at.
    std::array<std::array<LevelHistory, 32>, kPorts> histories_;
    // Kept alongside the registers and pins, so that the re-latch after every
    // acknowledge and the data register reads need no walk over the pins.
    std::array<std::uint32_t, kPorts> level_bits_{};   // bit b: pin b's level
    std::array<std::uint32_t, kPorts> output_mask_{};  // bit b: pin b is an output (function 01)
    std::array<std::uint32_t, kPorts> data_read_{};    // what each GPnDAT reads
    std::array<int, kPorts> dat_index_{};              // register index of each GPnDAT
    std::array<int, kPorts> con_index_{};              // and of each GPnCON
    int eintpend_index_ = register_index(EINTPEND);
    std::uint32_t level_low_ = 0;   // EINTn triggered by a low level
    std::uint32_t level_high_ = 0;  // EINTn triggered by a high level
    std::uint32_t holding_ = 0;     // see update_holding
};

}  // namespace sim
