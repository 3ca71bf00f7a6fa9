/*
 * Models the GPIO registers and the level of each pin, and turns level changes into external
 * interrupts. Register writes, drive() and set_alternate_source() lead to update_pin(), which
 * recomputes the level and, if it differs, updates the cached bits, records it in the history,
 * calls the listeners and passes the change to edge(). edge() compares it with the pin's trigger
 * and may latch an interrupt. The output masks and the level-trigger masks are derived from the
 * registers, so code that changes a function or a trigger must rebuild them before they are used.
 */
#include "gpio.h"

#include <bit>
#include <cstdio>

namespace sim {

namespace {
// Each port takes 0x10 bytes: for port 5 (F) these give 0x50, 0x54 and 0x58.
constexpr std::uint32_t con(unsigned port) { return 0x10 * port; }
constexpr std::uint32_t dat(unsigned port) { return 0x10 * port + 4; }
constexpr std::uint32_t up(unsigned port) { return 0x10 * port + 8; }

std::vector<RegisterBlock::Def> gpio_defs() {
    using B = RegisterBlock;
    static const char *names[8][3] = {{"GPACON", "GPADAT", "GPAUP"}, {"GPBCON", "GPBDAT", "GPBUP"},
                                      {"GPCCON", "GPCDAT", "GPCUP"}, {"GPDCON", "GPDDAT", "GPDUP"},
                                      {"GPECON", "GPEDAT", "GPEUP"}, {"GPFCON", "GPFDAT", "GPFUP"},
                                      {"GPGCON", "GPGDAT", "GPGUP"}, {"GPHCON", "GPHDAT", "GPHUP"}};
    std::vector<RegisterBlock::Def> d;
    for (unsigned p = 0; p < 8; ++p) {
        // Port A's reset value has one bit set for each of its 23 pins; the other ports start with
        // every field 0.
        d.push_back(B::read_write(con(p), names[p][0], p == 0 ? 0x7FFFFFu : 0u));
        d.push_back(B::read_write(dat(p), names[p][1], 0));
        // Port A gets no pull-up register, so pullup_enabled() has to rule it out before reading
        // one.
        if (p != 0) d.push_back(B::read_write(up(p), names[p][2], 0));
    }
    d.push_back(B::read_write(0x80, "MISCCR", 0x10330));
    d.push_back(B::read_write(0x84, "DCLKCON", 0));
    d.push_back(B::read_write(Gpio::EXTINT0, "EXTINT0", 0));
    d.push_back(B::read_write(Gpio::EXTINT1, "EXTINT1", 0));
    d.push_back(B::read_write(Gpio::EXTINT2, "EXTINT2", 0));
    d.push_back(B::read_write(0x94, "EINTFLT0", 0));
    d.push_back(B::read_write(0x98, "EINTFLT1", 0));
    d.push_back(B::read_write(0x9C, "EINTFLT2", 0));
    d.push_back(B::read_write(0xA0, "EINTFLT3", 0));
    d.push_back(B::read_write(Gpio::EINTMASK, "EINTMASK", 0x00FFFFF0));
    d.push_back(B::write_one_to_clear(Gpio::EINTPEND, "EINTPEND", 0));
    d.push_back(B::read_only(0xAC, "GSTATUS0", 0));
    d.push_back(B::read_only(0xB0, "GSTATUS1", 0x32410000));
    return d;
}
}  // namespace

std::string pin_name(PinId pin) {
    char buf[16];
    // Port 5, bit 3 gives "GPF3".
    std::snprintf(buf, sizeof buf, "GP%c%u", static_cast<char>('A' + pin.port), pin.bit);
    return buf;
}

std::optional<PinId> parse_pin(const std::string &name) {
    if (name.size() < 4 || name[0] != 'G' || name[1] != 'P') return std::nullopt;
    const char p = name[2];
    if (p < 'A' || p > 'H') return std::nullopt;
    unsigned bit = 0;
    for (std::size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return std::nullopt;
        // "GPG12" gives port 6 and bit 1, then 1 * 10 + 2 = 12.
        bit = bit * 10 + static_cast<unsigned>(name[i] - '0');
    }
    if (bit > 31) return std::nullopt;
    return PinId{static_cast<unsigned>(p - 'A'), bit};
}

Gpio::Gpio(const EventQueue &clock, Intc &intc, const RetentionPolicy *retention)
    : RegisterBlock("GPIO", gpio_defs()), clock_(clock), intc_(intc), retention_(retention) {
    // The register indexes are looked up once here; compute() and the change handlers then read by
    // index.
    for (unsigned p = 0; p < kPorts; ++p) {
        dat_index_[p] = register_index(dat(p));
        con_index_[p] = register_index(con(p));
    }
    for (unsigned p = 0; p < kPorts; ++p)
        for (unsigned b = 0; b < pins_in(p); ++b) {
            Pin &pin = pins_[p][b];
            LevelHistory &h = histories_[p][b];
            h = LevelHistory(pin_name({p, b}) + "'s level history", retention_);
            // The first level is stored directly, not through update_pin(), so the history starts
            // with it but no edge is raised.
            pin.level = compute(p, b);
            h.push_back({clock_.now(), pin.level});
            level_bits_[p] |= static_cast<std::uint32_t>(pin.level) << b;
        }
    // The levels already agree with the registers, so this pass just fills the output masks and
    // the data reads.
    for (unsigned p = 0; p < kPorts; ++p) update_port(p);
    triggers_changed();
}

unsigned Gpio::pins_in(unsigned port) {
    static const unsigned n[8] = {23, 11, 16, 16, 16, 8, 16, 11};
    return n[port];
}

bool Gpio::pullup_enabled(PinId pin) const {
    // A clear bit means the pull-up is on.
    return pin.port != 0 && ((stored(up(pin.port)) >> pin.bit) & 1u) == 0;
}

int Gpio::compute(unsigned port, unsigned bit) const {
    const PinId id{port, bit};
    const Pin &pin = pins_[port][bit];
    const unsigned f = function(id);
    // The order sets the precedence: an output shows its latch whatever drives it from outside,
    // and an alternate source counts only while the pin has that function. A pin driven to 0 reads
    // 1 as an output with its latch set, and 0 again once it is an input.
    if (f == kOutput) return static_cast<int>((stored_at(dat_index_[port]) >> bit) & 1u);
    if (f == kFunction && pin.alternate) return pin.alternate();
    if (pin.driven) return *pin.driven;
    return 1;  // pull-up, or a floating line (choice: reads 1)
}

int Gpio::level(PinId pin) const { return pins_[pin.port][pin.bit].level; }

void Gpio::on_change(PinId pin, std::function<void(Time, int)> listener) {
    // A listener hears of later changes only, not of the present level.
    pins_[pin.port][pin.bit].listeners.push_back(std::move(listener));
}

void Gpio::drive(PinId pin, std::optional<int> level) {
    // An empty level releases the pin. A level set while the pin is an output is kept and shows
    // once the pin becomes an input.
    pins_[pin.port][pin.bit].driven = level;
    update_pin(pin.port, pin.bit);
}

void Gpio::set_alternate_source(PinId pin, std::function<int()> level) {
    pins_[pin.port][pin.bit].alternate = std::move(level);
    update_pin(pin.port, pin.bit);
}

void Gpio::reset() {
    // The registers come first because triggers and levels are derived from them, and the triggers
    // come before the ports so that level changes caused by the reset are judged by the reset
    // triggers. Outside drives, alternate sources and listeners are kept.
    reset_registers();
    triggers_changed();
    for (unsigned p = 0; p < kPorts; ++p) update_port(p);
}

void Gpio::update_outputs(unsigned port) {
    std::uint32_t outputs = 0;
    for (unsigned b = 0; b < pins_in(port); ++b)
        if (function({port, b}) == kOutput) outputs |= 1u << b;
    output_mask_[port] = outputs;
}

void Gpio::update_port(unsigned port) {
    update_outputs(port);
    refresh_data_read(port);
    for (unsigned b = 0; b < pins_in(port); ++b) update_pin(port, b);
}

void Gpio::function_changed(unsigned port, std::uint32_t before) {
    update_outputs(port);
    // update_pin() refreshes the data read only when a level changes; this covers a pin whose
    // function changed while its level did not.
    refresh_data_read(port);
    const std::uint32_t diff = before ^ stored_at(con_index_[port]);
    const unsigned width = port == 0 ? 1 : 2;  // GPACON has one bit a pin
    // With two bits a pin, a difference of 0x40 is in bits 6 and 7, so only pin 3 is updated; on
    // port A pin 3 is 0x08.
    const std::uint32_t field = (1u << width) - 1;
    for (unsigned b = 0; b < pins_in(port); ++b)
        if ((diff >> (width * b)) & field) update_pin(port, b);
}

void Gpio::latch_changed(unsigned port, std::uint32_t before) {
    refresh_data_read(port);
    // Only outputs show their latch.
    for (std::uint32_t rest =
             (before ^ stored_at(dat_index_[port])) & output_mask_[port] & kPinMask[port];
         rest != 0; rest &= rest - 1)
        update_pin(port, static_cast<unsigned>(std::countr_zero(rest)));
}

void Gpio::update_pin(unsigned port, unsigned bit) {
    Pin &pin = pins_[port][bit];
    const int now = compute(port, bit);
    // An unchanged level stops here, with no history entry, listener call or edge.
    if (now == pin.level) return;
    const int before = pin.level;
    pin.level = now;
    // Flipping is right because the cached bit held the old level and the level has just changed;
    // levels must be 0 or 1.
    level_bits_[port] ^= 1u << bit;
    refresh_data_read(port);
    // The EINT pins: GPF0-7 and GPG0-15.
    if (port == 5 || port == 6) update_holding();
    histories_[port][bit].push_back({clock_.now(), now});
    // The new level is stored before the listeners run, so one that calls level() sees it. The
    // interrupt comes after them.
    for (auto &l : pin.listeners) l(clock_.now(), now);
    if (auto e = eint_of(port, bit)) edge(*e, before, now);
}

std::optional<unsigned> Gpio::eint_of(unsigned port, unsigned bit) {
    if (port == 5) return bit;      // GPF0-7: EINT0-7
    if (port == 6) return 8 + bit;  // GPG0-15: EINT8-23
    return std::nullopt;
}

std::uint32_t Gpio::on_read(std::uint32_t offset, std::uint32_t value) {
    if (is_data(offset)) return data_value(offset / 0x10, value);
    return value;
}

void Gpio::on_write(std::uint32_t offset, std::uint32_t before, std::uint32_t) {
    if (offset < 0x80) {
        // A pin's level depends on its function, its latch (as an output),
        // its drive and its alternate source, not on its pull-up: a floating
        // input reads 1 either way.
        const unsigned port = offset / 0x10;
        if ((offset & 0xF) == 0) function_changed(port, before);
        if ((offset & 0xF) == 4) latch_changed(port, before);
    } else if (offset == EINTPEND || (offset >= EXTINT0 && offset <= EXTINT2)) {
        // A write to EINTPEND changes no trigger, so the level masks are rebuilt for the EXTINT
        // registers alone; both kinds of write go on to relatch_levels().
        if (offset != EINTPEND) triggers_changed();
        relatch_levels();
    }
}

unsigned Gpio::trigger(unsigned eint) const {
    const std::uint32_t r = eint < 8 ? EXTINT0 : eint < 16 ? EXTINT1 : EXTINT2;
    // Eight interrupts share a register, four bits apart. EINT13 is in EXTINT1 at shift 4 * 5 =
    // 20, so its code is bits 20 to 22.
    return (stored(r) >> (4 * (eint % 8))) & 7u;
}

void Gpio::set_trigger(unsigned eint, unsigned code) {
    const std::uint32_t r = eint < 8 ? EXTINT0 : eint < 16 ? EXTINT1 : EXTINT2;
    const unsigned shift = 4 * (eint % 8);
    // Only the three code bits are replaced; the fourth bit of the field and the other interrupts
    // stay. Storing through reg() does not pass through on_write(), so its two follow-up calls are
    // made here.
    reg(r) = (reg(r) & ~(7u << shift)) | ((code & 7u) << shift);
    triggers_changed();
    relatch_levels();
}

void Gpio::edge(unsigned eint, int before, int after) {
    bool fire = false;
    // The level triggers look at the new level alone, the edge triggers at both. update_pin()
    // calls this on a change, so a level that is merely held does not come through here.
    switch (trigger_of(trigger(eint))) {
        case Trigger::LowLevel:
            fire = after == 0;
            break;
        case Trigger::HighLevel:
            fire = after == 1;
            break;
        case Trigger::FallingEdge:
            fire = before == 1 && after == 0;
            break;
        case Trigger::RisingEdge:
            fire = before == 0 && after == 1;
            break;
        case Trigger::BothEdges:
            fire = before != after;
            break;
    }
    if (fire) latch(eint);
}

void Gpio::latch(unsigned eint) {
    if (eint < 4) {
        // EINT0 to 3 have their own controller sources and no bit in EINTPEND; one already pending
        // is not requested again.
        if (!intc_.pending(eint)) intc_.request(eint);
        return;
    }
    // The others share two sources, and EINTPEND tells which one fired: EINT13 sets bit 13
    // (0x2000) and requests source 5, while EINT6 sets 0x40 and requests source 4.
    reg_at(eintpend_index_) |= 1u << eint;
    intc_.request(eint < 8 ? 4 : 5);
}

void Gpio::triggers_changed() {
    // Both masks are rebuilt from nothing, one bit an interrupt; an edge-triggered one is in
    // neither.
    level_low_ = level_high_ = 0;
    for (unsigned e = 0; e < 24; ++e) {
        const Trigger kind = trigger_of(trigger(e));
        if (kind == Trigger::LowLevel) level_low_ |= 1u << e;
        if (kind == Trigger::HighLevel) level_high_ |= 1u << e;
    }
    update_holding();
}

void Gpio::latch_all(std::uint32_t eints) {
    // The lowest number goes first: 0x2010 latches EINT4, then EINT13.
    for (std::uint32_t rest = eints; rest != 0; rest &= rest - 1)
        latch(static_cast<unsigned>(std::countr_zero(rest)));
}

}  // namespace sim
